#include "harness/script_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <libssh/libssh.h>
#include <libssh/server.h>

namespace vornik::test {

std::unique_ptr<ScriptServer> ScriptServer::start(ScriptOptions opts) {
    std::unique_ptr<ScriptServer> s(new ScriptServer());
    s->m_opts = std::move(opts);
    ssh_init();
    ssh_bind bind = ssh_bind_new();
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return nullptr;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns it now
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    int port = 0;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &port);
    if (ssh_bind_listen(bind) != SSH_OK) {
        ssh_bind_free(bind);
        return nullptr;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&addr), &len);
    s->m_port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    s->m_bind = bind;
    auto* self = s.get();
    s->m_accept = std::thread([self, bind] {
        while (!self->m_stop) {
            pollfd p{ssh_bind_get_fd(bind), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssh_session session = ssh_new();
            if (ssh_bind_accept(bind, session) != SSH_OK) {
                ssh_free(session);
                continue;
            }
            std::lock_guard l(self->m_mutex);
            self->m_sessions.emplace_back([self, session] { self->serve(session); });
        }
    });
    return s;
}

ScriptServer::~ScriptServer() {
    m_stop = true;
    if (m_accept.joinable()) m_accept.join();
    std::vector<std::thread> sessions;
    {
        std::lock_guard l(m_mutex);
        sessions = std::move(m_sessions);
    }
    // A session ends when its client goes; the tests drop their clients first.
    for (auto& t : sessions)
        if (t.joinable()) t.join();
    if (m_bind) ssh_bind_free(static_cast<ssh_bind>(m_bind));
}

// Feeds whole packets to the script until the client closes the channel.
void ScriptServer::serve_sftp(void* raw) {
    auto ch = static_cast<ssh_channel>(raw);
    std::string buf;
    char chunk[16384];
    while (!m_stop) {
        int n = ssh_channel_read_timeout(ch, chunk, sizeof chunk, 0, 20000);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        while (buf.size() >= 4) {
            auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buf[i])); };
            std::size_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
            if (buf.size() < 4 + len) break;
            std::string packet = buf.substr(0, 4 + len);
            buf.erase(0, 4 + len);
            for (auto& out : m_opts.sftp(packet)) ssh_channel_write(ch, out.data(), static_cast<std::uint32_t>(out.size()));
        }
    }
    ssh_channel_send_eof(ch);
    ssh_channel_close(ch);
}

std::vector<std::vector<std::string>> ScriptServer::answers() const {
    std::lock_guard l(m_mutex);
    return m_answers;
}

void ScriptServer::serve(void* raw) {
    auto session = static_cast<ssh_session>(raw);
    // Bounded: a client that stops talking ends the session within the timeout.
    long timeout = 20;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
    if (ssh_handle_key_exchange(session) != SSH_OK) {
        ssh_free(session);
        return;
    }
    int methods = SSH_AUTH_METHOD_INTERACTIVE | (m_opts.password.empty() ? 0 : SSH_AUTH_METHOD_PASSWORD);
    std::size_t round = 0;
    std::vector<ssh_channel> channels;
    auto ask_round = [&](ssh_message msg) {
        const auto& r = m_opts.rounds[round];
        std::vector<const char*> texts;
        std::vector<char> echo;
        for (auto& [t, e] : r.prompts) {
            texts.push_back(t.c_str());
            echo.push_back(e ? 1 : 0);
        }
        ssh_message_auth_interactive_request(msg, "", "", static_cast<unsigned>(texts.size()), texts.data(), echo.data());
    };
    auto refuse = [&](ssh_message msg) {
        ssh_message_auth_set_methods(msg, methods);
        ssh_message_reply_default(msg);
    };
    while (ssh_message msg = ssh_message_get(session)) {
        int type = ssh_message_type(msg);
        int sub = ssh_message_subtype(msg);
        if (type == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_INTERACTIVE) {
            if (!ssh_message_auth_kbdint_is_response(msg)) {
                round = 0;
                if (m_opts.rounds.empty()) refuse(msg);
                else ask_round(msg);
            } else {
                std::vector<std::string> got;
                int n = ssh_userauth_kbdint_getnanswers(session);
                for (int i = 0; i < n; ++i) {
                    const char* a = ssh_userauth_kbdint_getanswer(session, static_cast<unsigned>(i));
                    got.emplace_back(a ? a : "");
                }
                {
                    std::lock_guard l(m_mutex);
                    m_answers.push_back(got);
                }
                if (round < m_opts.rounds.size() && got == m_opts.rounds[round].expect) {
                    if (++round == m_opts.rounds.size()) ssh_message_auth_reply_success(msg, 0);
                    else ask_round(msg);
                } else {
                    refuse(msg);
                }
            }
        } else if (type == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PASSWORD && !m_opts.password.empty() &&
                   m_opts.password == ssh_message_auth_password(msg)) {
            ssh_message_auth_reply_success(msg, 0);
        } else if (type == SSH_REQUEST_AUTH) {
            refuse(msg);
        } else if (type == SSH_REQUEST_CHANNEL_OPEN) {
            if (m_opts.channels == ScriptOptions::Channels::Accept) {
                if (ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg)) channels.push_back(ch);
            } else if (m_opts.channels == ScriptOptions::Channels::Refuse) {
                ssh_message_reply_default(msg);
            }
            // Ignore: no answer at all, the client's limit has to end the wait.
        } else if (type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_EXEC) {
            ssh_channel ch = ssh_message_channel_request_channel(msg);
            ssh_message_channel_request_reply_success(msg);
            ssh_channel_write(ch, "scripted\n", 9);
            ssh_channel_request_send_exit_status(ch, 0);
            ssh_channel_send_eof(ch);
            ssh_channel_close(ch);
        } else if (type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_SUBSYSTEM && m_opts.sftp &&
                   std::string(ssh_message_channel_request_subsystem(msg)) == "sftp") {
            ssh_channel ch = ssh_message_channel_request_channel(msg);
            ssh_message_channel_request_reply_success(msg);
            ssh_message_free(msg);
            serve_sftp(ch);
            continue;
        } else {
            ssh_message_reply_default(msg);
        }
        ssh_message_free(msg);
    }
    for (auto ch : channels) ssh_channel_free(ch);
    ssh_disconnect(session);
    ssh_free(session);
}

}  // namespace vornik::test
