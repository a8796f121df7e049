#include "ssh/agent.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/base64.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"

namespace vornik::ssh {

const char* const kAgentUnavailable =
    "SSH-агент недоступен. На Windows: служба «OpenSSH Authentication Agent» + ssh-add. На Linux/macOS: eval \"$(ssh-agent)\" и ssh-add.";

namespace {

std::string fingerprint_of(std::string_view blob) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), d);
    auto b = base64_encode(std::span<const unsigned char>(d, sizeof d));
    while (!b.empty() && b.back() == '=') b.pop_back();
    return "SHA256:" + b;
}

std::uint32_t be32(const char* p) {
    auto u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
}

void put_string(std::string& out, std::string_view s) {
    auto n = static_cast<std::uint32_t>(s.size());
    char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.append(len, 4);
    out.append(s);
}

// Reads SSH strings from a blob; nothing once one runs past the end.
struct Reader {
    std::string_view data;
    std::optional<std::string_view> next() {
        if (data.size() < 4) return std::nullopt;
        auto n = be32(data.data());
        if (n > data.size() - 4) return std::nullopt;
        auto s = data.substr(4, n);
        data.remove_prefix(4 + n);
        return s;
    }
};

Result<Unit> io_all(int fd, char* buf, std::size_t n, bool write, bool* early_eof) {
    std::size_t off = 0;
    while (off < n) {
        ssize_t r = write ? ::send(fd, buf + off, n - off, MSG_NOSIGNAL) : ::recv(fd, buf + off, n - off, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // A receive timeout shows as EAGAIN: the agent took too long to answer.
            return fail(errno == EAGAIN || errno == EWOULDBLOCK ? std::string("агент не ответил вовремя") : last_os_error_text());
        }
        if (r == 0) {
            if (early_eof) *early_eof = true;
            return fail("early eof");
        }
        off += static_cast<std::size_t>(r);
    }
    return {};
}

}  // namespace

Result<Fd> agent_connect(std::chrono::milliseconds reply_time) {
    const char* path = std::getenv("SSH_AUTH_SOCK");
    if (!path || !*path) return fail(fmt::format("{} ({})", kAgentUnavailable, "SSH_AUTH_SOCK не задан"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) return fail(fmt::format("{} ({})", kAgentUnavailable, os_error_text(ENAMETOOLONG)));
    std::strcpy(addr.sun_path, path);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(fmt::format("{} ({})", kAgentUnavailable, last_os_error_text()));
    timeval tv{};
    tv.tv_sec = reply_time.count() / 1000;
    tv.tv_usec = (reply_time.count() % 1000) * 1000;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(fmt::format("{} ({})", kAgentUnavailable, last_os_error_text()));
    return fd;
}

Result<std::string> agent_request(const std::string& frame, std::chrono::milliseconds reply_time) {
    if (frame.size() < 4) return fail("Некорректное сообщение SSH-агента");
    auto fd = VORNIK_TRY(agent_connect(reply_time));
    std::string req = frame;
    if (auto w = io_all(fd.get(), req.data(), req.size(), true, nullptr); !w)
        return fail(fmt::format("{} ({})", kAgentUnavailable, w.error().message()));
    char len[4];
    bool early = false;
    if (auto r = io_all(fd.get(), len, 4, false, &early); !r) {
        if (early) return fail(kAgentUnavailable);
        return fail(fmt::format("{} ({})", kAgentUnavailable, r.error().message()));
    }
    auto n = be32(len);
    if (n > kAgentReplyLimit) return fail("Слишком большой ответ SSH-агента");
    std::string reply(len, 4);
    reply.resize(4 + n);
    if (n > 0) {
        if (auto r = io_all(fd.get(), reply.data() + 4, n, false, nullptr); !r)
            return fail(fmt::format("{} ({})", kAgentUnavailable, r.error().message()));
    }
    return reply;
}

Result<std::vector<AgentIdentity>> parse_agent_identities(const std::string& frame) {
    if (frame.size() <= 4) return fail("Пустой ответ SSH-агента");
    if (static_cast<unsigned char>(frame[4]) != 12) return fail("SSH-агент ответил отказом на запрос списка ключей");
    if (frame.size() <= 8) return fail("Обрезанный ответ SSH-агента");
    auto count = be32(frame.data() + 5);
    std::string_view body(frame.data() + 9, frame.size() - 9);
    std::vector<AgentIdentity> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        Reader r{body};
        auto blob = r.next();
        if (!blob) return fail("Обрезанный ключ в ответе SSH-агента");
        auto comment = r.next();
        if (!comment) return fail("Обрезанный комментарий в ответе SSH-агента");
        body = r.data;
        AgentIdentity id;
        Reader br{*blob};
        auto algo = br.next();
        id.algo = algo ? utf8_lossy(*algo) : "неизвестный";
        id.comment = utf8_lossy(*comment);
        id.fingerprint = fingerprint_of(*blob);
        id.blob = std::string(*blob);
        out.push_back(std::move(id));
    }
    return out;
}

Result<std::vector<AgentIdentity>> agent_list_identities(std::chrono::milliseconds reply_time) {
    static const std::string kRequest("\x00\x00\x00\x01\x0b", 5);
    auto reply = VORNIK_TRY(agent_request(kRequest, reply_time));
    return parse_agent_identities(reply);
}

std::string identity_key_fingerprint(const AgentIdentity& id) {
    const std::string suffix = "-cert-v01@openssh.com";
    if (!id.algo.ends_with(suffix)) return id.fingerprint;
    // PROTOCOL.certkeys: type, nonce, then the public key fields of the plain type.
    Reader r{id.blob};
    auto type = r.next();
    auto nonce = r.next();
    if (!type || !nonce) return id.fingerprint;
    std::string plain_type = id.algo.substr(0, id.algo.size() - suffix.size());
    std::string plain;
    put_string(plain, plain_type);
    int fields = plain_type == "ssh-ed25519" ? 1 : plain_type.starts_with("ecdsa-sha2-") ? 2 : 0;
    if (fields == 0) return id.fingerprint;
    for (int i = 0; i < fields; ++i) {
        auto f = r.next();
        if (!f) return id.fingerprint;
        put_string(plain, *f);
    }
    return fingerprint_of(plain);
}

}  // namespace vornik::ssh
