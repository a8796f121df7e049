#include "remotefs/read.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "remotefs/scp.hpp"
#include "ssh/client.hpp"
#include "term/session.hpp"

namespace vornik::remotefs {

namespace {

constexpr std::uint32_t kTextReadChunk = 65536;

std::uint32_t read_attr_mode(const SftpAttrs& a) { return a.permissions ? *a.permissions : 420u; }
std::uint64_t read_attr_mtime(const SftpAttrs& a) { return a.mtime ? static_cast<std::uint64_t>(*a.mtime) * 1000 : 0; }

}  // namespace

asio::awaitable<Result<std::string>> sftp_read_at(SftpSession& s, const std::string& handle, std::uint64_t offset,
                                                  std::uint32_t len) {
    auto body = SftpWriter().str(handle).u64(offset).u32(len).take();
    auto p_r = co_await s.call(fxp::kRead, body);
    if (!p_r) co_return std::unexpected(std::move(p_r).error());
    auto p = std::move(*p_r);
    co_return expect_data(p);
}

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
    auto t = text::trim(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool looks_binary(std::string_view bytes) {
    return bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

RemoteText judge_remote_text(const RemoteBytes& read) {
    RemoteText t;
    t.mode = read.mode;
    t.mtime = read.mtime;
    if (read.too_large) {
        t.too_large = true;
        return t;
    }
    if (looks_binary(read.bytes)) {
        t.binary = true;
        return t;
    }
    auto text = utf8_lossy(read.bytes);
    if (text.find("\r\n") == std::string::npos) {
        t.content = std::move(text);
        return t;
    }
    t.eol = "crlf";
    t.content.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        t.content += text[i];
    }
    return t;
}

Json to_json(const RemoteText& t) {
    Json j{{"content", t.content}, {"eol", t.eol}, {"mode", t.mode}, {"mtime", t.mtime}};
    if (t.binary) j["binary"] = true;
    if (t.too_large) j["tooLarge"] = true;
    return j;
}

asio::awaitable<Result<LimitedRead>> read_sftp_file_limited(SftpSession& session, const std::string& handle,
                                                            std::uint64_t limit) {
    LimitedRead out;
    std::uint64_t offset = 0;
    while (true) {
        auto got_r = co_await sftp_read_at(session, handle, offset, kTextReadChunk);
        if (!got_r) co_return std::unexpected(std::move(got_r).error());
        auto got = std::move(*got_r);
        if (got.empty()) co_return out;
        offset += got.size();
        out.bytes += got;
        if (out.bytes.size() > limit) {
            out.bytes.resize(static_cast<std::size_t>(limit));
            out.over = true;
            co_return out;
        }
    }
}

namespace {

// STAT, size check, OPEN, limited read, CLOSE. `too_large` set when either bound hit.
asio::awaitable<Result<RemoteBytes>> sftp_read_bounded(ssh::SshConnection& connection, const std::string& path,
                                                       std::uint64_t limit, std::uint64_t& size) {
    auto session_r = co_await open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(std::move(session_r).error());
    auto session = std::move(*session_r);
    auto attrs_r = co_await session->stat(path);
    if (!attrs_r) co_return std::unexpected(std::move(attrs_r).error());
    auto attrs = std::move(*attrs_r);
    RemoteBytes r;
    r.mode = read_attr_mode(attrs);
    r.mtime = read_attr_mtime(attrs);
    size = attrs.size.value_or(0);
    if (size > limit) {
        r.too_large = true;
        co_return r;
    }
    auto handle_r = co_await session->open(path, kOpenRead);
    if (!handle_r) co_return std::unexpected(std::move(handle_r).error());
    auto handle = std::move(*handle_r);
    auto read = co_await read_sftp_file_limited(*session, handle, limit);
    (void)co_await session->close(handle);
    if (!read) co_return std::unexpected(std::move(read).error());
    if (read->over) {
        r.too_large = true;
        co_return r;
    }
    r.bytes = std::move(read->bytes);
    co_return r;
}

asio::awaitable<Result<std::string>> scp_receive_limited(ssh::SshConnection& connection, const std::string& path,
                                                         std::uint64_t limit) {
    auto channel_r = co_await scp_exec(connection, fmt::format("scp -f -- {}", shell_quote(path)));
    if (!channel_r) co_return std::unexpected(std::move(channel_r).error());
    ScpStream s(std::move(*channel_r));
    co_return co_await scp_receive_bytes(s, limit);
}

}  // namespace

asio::awaitable<Result<RemoteBytes>> read_remote_bytes(ssh::SshConnection& connection, const std::string& path) {
    auto backend = co_await probe_file_backend(connection);
    if (auto v = validate_remote_path(path); !v) co_return std::unexpected(std::move(v).error());
    if (backend == FileBackend::Sftp) {
        std::uint64_t size = 0;
        co_return co_await sftp_read_bounded(connection, path, kTextReadLimit, size);
    }
    RemoteBytes r;
    auto wc = co_await ssh::run_remote_command(*connection.client, fmt::format("wc -c < {}", shell_quote(path)));
    if (!wc) co_return std::unexpected(std::move(wc).error());
    if (wc->code == 0)
        if (auto n = parse_byte_count(wc->stdout_text); n && *n > kTextReadLimit) {
            r.too_large = true;
            co_return r;
        }
    auto bytes = co_await scp_receive_limited(connection, path, kTextReadLimit);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    r.bytes = std::move(*bytes);
    co_return r;
}

asio::awaitable<Result<RemoteText>> read_remote_text(ssh::SshConnection& connection, const std::string& path) {
    auto r = co_await read_remote_bytes(connection, path);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return judge_remote_text(*r);
}

asio::awaitable<Result<Json>> preview_remote_file(app::AppState& state, const std::string& session_id,
                                                  const std::string& path) {
    auto connection = term::find_ssh_connection(state, session_id);
    if (!connection) co_return fail("Сессия не подключена");
    auto backend = co_await probe_file_backend(*connection);
    if (auto v = validate_remote_path(path); !v) co_return std::unexpected(std::move(v).error());
    if (backend == FileBackend::Sftp) {
        std::uint64_t size = 0;
        auto r = co_await sftp_read_bounded(*connection, path, kPreviewReadLimit, size);
        if (!r) co_return std::unexpected(std::move(r).error());
        if (r->too_large) co_return Json{{"kind", "tooLarge"}, {"size", size > kPreviewReadLimit ? size : kPreviewReadLimit}};
        co_return Json{{"kind", "bytes"}, {"size", size}, {"base64", base64_encode(r->bytes)}};
    }
    auto wc = co_await ssh::run_remote_command(*connection->client, fmt::format("wc -c < {}", shell_quote(path)));
    if (!wc) co_return std::unexpected(std::move(wc).error());
    if (wc->code != 0) {
        // A failed count without a word of why still says that it failed.
        auto why = text::trim(wc->stderr_text);
        if (why.empty()) co_return fail(fmt::format("Команда завершилась с кодом {}", wc->code));
        co_return fail(std::string(why));
    }
    std::uint64_t size = parse_byte_count(wc->stdout_text).value_or(0);
    if (size > kPreviewReadLimit) co_return Json{{"kind", "tooLarge"}, {"size", size}};
    auto bytes = co_await scp_receive_limited(*connection, path, kPreviewReadLimit);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    co_return Json{{"kind", "bytes"}, {"size", size}, {"base64", base64_encode(*bytes)}};
}

}  // namespace vornik::remotefs
