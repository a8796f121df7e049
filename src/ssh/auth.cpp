#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "ssh/agent.hpp"
#include "ssh/connect.hpp"
#include "core/text.hpp"
#include "store/paths.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>


namespace vornik::ssh {

using namespace std::chrono_literals;

bool private_key_is_encrypted(const std::string& text) {
    if (text.find("ENCRYPTED") != std::string::npos) return true;  // PEM and PKCS#8 forms
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    auto b = text.find(begin);
    if (b == std::string::npos) return false;
    auto e = text.find("-----END", b + begin.size());
    std::string body;
    for (char c : text.substr(b + begin.size(), e == std::string::npos ? std::string::npos : e - b - begin.size()))
        if (!std::isspace(static_cast<unsigned char>(c))) body += c;
    auto raw = base64_decode(body);
    if (!raw) return false;
    // PROTOCOL.key: "openssh-key-v1\0", then the cipher name as an SSH string.
    const std::size_t magic = 15;
    if (raw->size() < magic + 4) return false;
    auto* p = raw->data() + magic;
    std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    if (raw->size() < magic + 4 + n) return false;
    std::string cipher(reinterpret_cast<const char*>(p + 4), n);
    return cipher != "none";
}

namespace {


void put_u32(std::string& out, std::uint32_t n) {
    char b[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.append(b, 4);
}

// A filtering agent: libssh talks to it through `libssh_end`; a thread of ours serves
// the other end until that end closes or `stop` is called.
struct FilteringAgent {
    Fd libssh_end;
    std::shared_ptr<Fd> served_end;  // shared with the serving thread; shut down to end it
};

Result<FilteringAgent> start_filtering_agent(const std::vector<AgentIdentity>& kept, std::chrono::milliseconds reply_time) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(kAgentUnavailable);
    FilteringAgent agent{Fd(sv[0]), std::make_shared<Fd>(sv[1])};
    std::string listing;
    listing.push_back(12);
    put_u32(listing, static_cast<std::uint32_t>(kept.size()));
    for (auto& id : kept) {
        put_u32(listing, static_cast<std::uint32_t>(id.blob.size()));
        listing += id.blob;
        put_u32(listing, static_cast<std::uint32_t>(id.comment.size()));
        listing += id.comment;
    }
    std::string answer;
    put_u32(answer, static_cast<std::uint32_t>(listing.size()));
    answer += listing;
    std::thread([served = agent.served_end, answer, reply_time]() {
        const int fd = served->get();
        timeval tv{};
        tv.tv_sec = 60;  // libssh asks right after it connects; a silent peer ends us
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto read_all = [&](char* p, std::size_t n) {
            std::size_t off = 0;
            while (off < n) {
                ssize_t r = ::recv(fd, p + off, n - off, 0);
                if (r <= 0) return false;
                off += static_cast<std::size_t>(r);
            }
            return true;
        };
        while (true) {
            char len[4];
            if (!read_all(len, 4)) return;
            auto n = (std::uint32_t(std::uint8_t(len[0])) << 24) | (std::uint32_t(std::uint8_t(len[1])) << 16) |
                     (std::uint32_t(std::uint8_t(len[2])) << 8) | std::uint8_t(len[3]);
            if (n == 0 || n > kAgentReplyLimit) return;
            std::string frame(len, 4);
            frame.resize(4 + n);
            if (!read_all(frame.data() + 4, n)) return;
            std::string reply;
            if (static_cast<unsigned char>(frame[4]) == 11) {
                reply = answer;
            } else {
                auto r = agent_request(frame, reply_time);
                if (!r) return;  // libssh sees the close as an agent error
                reply = std::move(*r);
            }
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
        }
    }).detach();
    return agent;
}

enum class Outcome { Success, Denied, Partial, Info, Error, TimedOut };

struct Step {
    Outcome outcome = Outcome::Error;
    std::string error;
    int methods = 0;
    std::vector<Prompt> prompts;
};

Step classify(SshLoop& l, int rc) {
    Step s;
    switch (rc) {
        case SSH_AUTH_SUCCESS: s.outcome = Outcome::Success; break;
        case SSH_AUTH_DENIED: s.outcome = Outcome::Denied; break;
        case SSH_AUTH_PARTIAL: s.outcome = Outcome::Partial; break;
        case SSH_AUTH_INFO: s.outcome = Outcome::Info; break;
        default: s.outcome = Outcome::Error; s.error = ssh_get_error(l.session()); break;
    }
    if (s.outcome == Outcome::Denied || s.outcome == Outcome::Partial) s.methods = ssh_userauth_list(l.session(), nullptr);
    if (s.outcome == Outcome::Info) {
        int n = ssh_userauth_kbdint_getnprompts(l.session());
        for (int i = 0; i < n; ++i) {
            char echo = 0;
            const char* p = ssh_userauth_kbdint_getprompt(l.session(), static_cast<unsigned>(i), &echo);
            s.prompts.push_back({p ? p : "", echo != 0});
        }
    }
    return s;
}

// One login exchange on the loop, repeated while libssh answers "again".
template <typename Fn>
asio::awaitable<Step> auth_step(SshClient& client, const std::shared_ptr<PausedDeadline>& deadline_ref, Fn&& fn_in) {
    auto deadline = deadline_ref;
    std::function<int(SshLoop&)> fn(std::forward<Fn>(fn_in));
    return client.loop()->call<Step>([=](SshLoop& l, bool cancelled) -> std::optional<Step> {
        if (cancelled || l.dead()) return Step{Outcome::Error, l.dead() ? l.death_reason() : "отменено"};
        int rc = fn(l);
        if (rc == SSH_AUTH_AGAIN) {
            if (deadline->expired()) return Step{Outcome::TimedOut};
            return std::nullopt;
        }
        return classify(l, rc);
    });
}

struct Login {
    SshClient& client;
    const ConnectParams& hop;
    ConnectContext& ctx;
    bool may_prompt;
    std::shared_ptr<PausedDeadline> deadline;

    SshError timed_out() const {
        return SshError::connect(hop_label(hop), fmt::format("сервер не ответил на вход за {} с",
                                                             std::chrono::duration_cast<std::chrono::seconds>(ctx.login_limit).count()),
                                 ConnectStage::Auth);
    }

    asio::awaitable<std::vector<std::string>> ask(const std::vector<Prompt>& prompts_ref) {
        std::vector<Prompt> prompts = prompts_ref;
        auto guard = ctx.clock->pause();
        co_return co_await (*ctx.prompt)(std::move(prompts));
    }

    asio::awaitable<SshResult<bool>> password(const std::string& pw) {
        auto op2_ = [pw](SshLoop& l) { return ssh_userauth_password(l.session(), nullptr, pw.c_str()); };
        auto s = co_await auth_step(client, deadline, std::move(op2_));
        if (s.outcome == Outcome::TimedOut) co_return std::unexpected(timed_out());
        if (s.outcome == Outcome::Error) co_return std::unexpected(SshError::key(s.error));
        co_return s.outcome == Outcome::Success;
    }

    asio::awaitable<SshResult<bool>> key() {
        if (!hop.has_key_path) co_return std::unexpected(SshError::config("Не задан путь к ключу"));
        std::string path = store::resolve_key_path(hop.key_path);
        std::error_code ec;
        (void)std::filesystem::status(path, ec);
        if (ec) {
            auto msg = fmt::format("Файл ключа не найден: {}", path);
            auto written = [&] {
                std::string t = hop.key_path;
                auto b = t.find_first_not_of(" \t\r\n");
                auto e = t.find_last_not_of(" \t\r\n");
                return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
            }();
            if (written != path) msg += fmt::format(" (в профиле записан {})", written);
            // Foreign paths here are Windows ones: a drive letter and ":" or "\\".
            bool foreign = (written.size() >= 3 && std::isalpha(static_cast<unsigned char>(written[0])) && written[1] == ':' &&
                            (written[2] == '\\' || written[2] == '/')) ||
                           written.starts_with("\\");
            if (foreign)
                msg += ". Путь записан для другой системы - так бывает после восстановления бэкапа: скопируйте ключ в ~/.ssh и укажите путь в настройках сервера";
            co_return std::unexpected(SshError::config(msg));
        }
        // The runtime has few threads; a key on a slow or network file system must
        // not stall every other session's work, so the read runs on the blocking pool.
        auto read_key = [path]() -> std::optional<std::string> {
            std::ifstream in(path, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            if (!in && !in.eof()) return std::nullopt;
            return ss.str();
        };
        auto read = co_await run_blocking(std::move(read_key));
        if (!read) co_return std::unexpected(SshError::key(fmt::format("Не удалось прочитать ключ {}", path)));
        std::string text = std::move(*read);
        Secret passphrase = hop.passphrase;
        if (passphrase.empty() && private_key_is_encrypted(text) && may_prompt && ctx.prompt) {
            // The passphrase is asked once; a cancel decodes without one and fails.
            std::vector<Prompt> q;
            q.push_back(Prompt{fmt::format("Парольная фраза ключа {}: ", hop.key_path), false});
            auto answers = co_await ask(std::move(q));
            if (!answers.empty()) passphrase = Secret(answers.front());
            for (auto& a : answers) std::fill(a.begin(), a.end(), '\0');
        }
        ssh_key key = nullptr;
        int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase.empty() ? nullptr : passphrase.reveal().c_str(), nullptr,
                                               nullptr, &key);
        std::fill(text.begin(), text.end(), '\0');
        if (rc != SSH_OK || !key)
            co_return std::unexpected(SshError::key(fmt::format("Не удалось загрузить ключ {}: неверная парольная фраза или неподдерживаемый формат", path)));
        auto shared_key = std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
        auto op4_ = [shared_key](SshLoop& l) { return ssh_userauth_publickey(l.session(), nullptr, shared_key.get()); };
        auto s = co_await auth_step(client, deadline, std::move(op4_));
        if (s.outcome == Outcome::TimedOut) co_return std::unexpected(timed_out());
        if (s.outcome == Outcome::Error) co_return std::unexpected(SshError::key(s.error));
        co_return s.outcome == Outcome::Success;
    }

    asio::awaitable<SshResult<bool>> agent() {
        // The agent may take its full reply time (seconds) to answer: off the runtime's threads.
        auto time = ctx.agent_reply_time;
        auto list_job = [time]() { return agent_list_identities(time); };
        auto listed = co_await run_blocking(std::move(list_job));
        if (!listed) co_return std::unexpected(SshError::key(listed.error().message()));
        if (listed->empty()) co_return std::unexpected(SshError::key("В SSH-агенте нет ключей. Добавьте ключ: ssh-add."));
        for (auto& id : *listed) {
            std::string a;
            for (char c : id.algo) a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (a.starts_with("ssh-rsa") || a.starts_with("rsa-sha2-"))
                co_return std::unexpected(SshError::key("RSA-ключи SSH-агента временно отключены до исправления уязвимости. Удалите RSA-идентичности из агента и используйте Ed25519 или ECDSA."));
        }
        std::vector<AgentIdentity> kept;
        for (auto& id : *listed)
            if (hop.agent_key.empty() || identity_key_fingerprint(id) == hop.agent_key) kept.push_back(id);
        if (kept.empty())
            co_return std::unexpected(SshError::key(fmt::format("Выбранного ключа ({}) нет в SSH-агенте. Добавьте его (ssh-add) или выберите другой в настройках сервера.", hop.agent_key)));
        // libssh offers every identity of the agent it is given; to offer only the
        // chosen ones it talks to a small filtering agent of ours, which lists the kept
        // keys and passes every other request to the real agent.
        auto filter = start_filtering_agent(kept, ctx.agent_reply_time);
        if (!filter) co_return std::unexpected(SshError::key(filter.error().message()));
        // The serving thread ends with the login, whichever way the login ends; libssh
        // never asks the agent again after it.
        struct StopServing {
            std::shared_ptr<Fd> served;
            ~StopServing() { ::shutdown(served->get(), SHUT_RDWR); }
        } stop_serving{filter->served_end};
        // A socket given to ssh_set_agent_socket is libssh's: ssh_free closes it. Ours
        // must let go of it then, or its number is closed twice, the second time
        // under whatever another thread has opened with that number meanwhile.
        auto libssh_end = std::make_shared<Fd>(std::move(filter->libssh_end));
        auto set_socket = [libssh_end](SshLoop& l, bool stopping) -> std::optional<bool> {
            if (stopping) return false;  // the session may be gone: the socket stays ours
            if (ssh_set_agent_socket(l.session(), libssh_end->get()) != SSH_OK) return false;
            libssh_end->release();
            return true;
        };
        if (!co_await client.loop()->call<bool>(std::move(set_socket))) co_return std::unexpected(SshError::key(kAgentUnavailable));
        auto op6_ = [](SshLoop& l) { return ssh_userauth_agent(l.session(), nullptr); };
        auto s = co_await auth_step(client, deadline, std::move(op6_));
        if (s.outcome == Outcome::TimedOut) co_return std::unexpected(timed_out());
        if (s.outcome == Outcome::Error) co_return std::unexpected(SshError::key(fmt::format("Ошибка SSH-агента: {}", s.error)));
        co_return s.outcome == Outcome::Success;
    }

    static bool is_password_question(const std::vector<Prompt>& prompts) {
        if (prompts.size() != 1 || prompts[0].echo) return false;
        // Full Unicode lower case: "ПАРОЛЬ" and "Новый" must match like their ASCII kin.
        std::string t = text::to_lower(prompts[0].prompt);
        auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
        bool pw = has("password") || has("пароль");
        bool excluded = has("new") || has("нов") || has("code") || has("код") || has("otp") || has("token");
        return pw && !excluded;
    }

    asio::awaitable<SshResult<bool>> password_and_kbdint() {
        const bool saved = !hop.password.empty();
        bool server_lists_password = false;
        if (saved) {
            auto op8_ = [pw = hop.password](SshLoop& l) { return ssh_userauth_password(l.session(), nullptr, pw.reveal().c_str()); };
            auto s = co_await auth_step(client, deadline, std::move(op8_));
            if (s.outcome == Outcome::TimedOut) co_return std::unexpected(timed_out());
            if (s.outcome == Outcome::Error) co_return std::unexpected(SshError::key(s.error));
            if (s.outcome == Outcome::Success) co_return true;
            server_lists_password = (s.methods & SSH_AUTH_METHOD_PASSWORD) != 0;
        }
        std::optional<Secret> kbd_password;
        if (saved && !server_lists_password) kbd_password = hop.password;
        const bool can_ask = may_prompt && ctx.prompt.has_value();
        if (!can_ask && (!saved || server_lists_password)) co_return false;
        auto op10_ = [](SshLoop& l) { return ssh_userauth_kbdint(l.session(), nullptr, nullptr); };
        auto s = co_await auth_step(client, deadline, std::move(op10_));
        while (true) {
            if (s.outcome == Outcome::TimedOut) co_return std::unexpected(timed_out());
            if (s.outcome == Outcome::Error) co_return std::unexpected(SshError::key(s.error));
            if (s.outcome == Outcome::Success) co_return true;
            if (s.outcome != Outcome::Info) break;
            std::vector<std::string> answers;
            if (kbd_password && is_password_question(s.prompts)) {
                answers.push_back(kbd_password->reveal());
                kbd_password.reset();  // answers one question at most
            } else if (can_ask) {
                answers = co_await ask(s.prompts);
            } else if (!s.prompts.empty()) {
                co_return std::unexpected(SshError::config("сервер спрашивает при входе не только пароль, а ответить некому - подключитесь в обычной вкладке"));
            }
            auto shared = std::make_shared<std::vector<std::string>>(std::move(answers));
            auto set_answers = [shared](SshLoop& l, bool) -> std::optional<bool> {
                for (std::size_t i = 0; i < shared->size(); ++i)
                    ssh_userauth_kbdint_setanswer(l.session(), static_cast<unsigned>(i), (*shared)[i].c_str());
                for (auto& a : *shared) std::fill(a.begin(), a.end(), '\0');
                return true;
            };
            auto set = co_await client.loop()->call<bool>(std::move(set_answers));
            (void)set;
            auto op12_ = [](SshLoop& l) { return ssh_userauth_kbdint(l.session(), nullptr, nullptr); };
            s = co_await auth_step(client, deadline, std::move(op12_));
        }
        // Keyboard-interactive failed: ask for the password once when none is saved.
        if (!saved && can_ask) {
            std::vector<Prompt> q;
            q.push_back(Prompt{fmt::format("Пароль для {}: ", hop.user), false});
            auto answers = co_await ask(std::move(q));
            if (answers.empty() || answers.front().empty()) co_return false;
            Secret pw(std::move(answers.front()));
            co_return co_await password(pw.reveal());
        }
        co_return false;
    }
};

}  // namespace

asio::awaitable<SshResult<bool>> authenticate_with_timeout(SshClient& client, const ConnectParams& hop, ConnectContext& ctx, bool may_prompt) {
    Login login{client, hop, ctx, may_prompt, std::make_shared<PausedDeadline>(ctx.clock, ctx.login_limit)};
    switch (hop.auth) {
        case AuthType::Key: co_return co_await login.key();
        case AuthType::Agent: co_return co_await login.agent();
        case AuthType::Password: co_return co_await login.password_and_kbdint();
    }
    co_return false;
}

asio::awaitable<SshResult<std::shared_ptr<SshClient>>> connect_ssh(const ConnectParams& target, ConnectContext& ctx) {
    auto chain = co_await connect_ssh_with_hops(target, ctx);
    if (!chain) co_return std::unexpected(chain.error());
    co_return chain->client;
}

asio::awaitable<SshResult<ConnectedChain>> connect_ssh_with_hops(const ConnectParams& target, ConnectContext& ctx) {
    ConnectedChain done;
    std::vector<const ConnectParams*> walk;
    for (auto it = target.jumps.rbegin(); it != target.jumps.rend(); ++it) walk.push_back(&*it);
    walk.push_back(&target);
    std::shared_ptr<SshClient> current;
    for (std::size_t i = 0; i < walk.size(); ++i) {
        const auto& hop = *walk[i];
        bool is_target = i + 1 == walk.size();
        SshResult<std::shared_ptr<SshClient>> made = std::unexpected(SshError::empty_chain());
        if (current) made = co_await connect_via_jump(hop, current, ctx);
        else made = co_await connect_first_hop(hop, ctx);
        if (!made) co_return std::unexpected(made.error());
        auto logged = co_await authenticate_with_timeout(**made, hop, ctx, is_target);
        if (!logged) co_return std::unexpected(logged.error());
        if (!*logged) co_return std::unexpected(auth_rejected_error(hop));
        if (current) done.hops.push_back(current);
        current = *made;
    }
    done.client = current;
    co_return done;
}

}  // namespace vornik::ssh
