// A small SSH server on libssh's server side, for what stock sshd without PAM cannot
// show: keyboard-interactive rounds of our choosing, channel opens that are refused
// or never answered. Listens on 127.0.0.1 with an ephemeral port and a fresh host key.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vornik::test {

struct KbdRound {
    std::vector<std::pair<std::string, bool>> prompts;  // text, echo
    std::vector<std::string> expect;                    // the answers that pass the round
};

struct ScriptOptions {
    std::vector<KbdRound> rounds;  // every round must pass for the login to succeed
    std::string password;          // non-empty: the password method is offered and takes it
    enum class Channels { Accept, Refuse, Ignore } channels = Channels::Accept;
    // With it, the "sftp" subsystem is accepted and every whole packet the client sends
    // (length field included) is handed to it; each text it answers goes out as one
    // channel message, in order.
    std::function<std::vector<std::string>(const std::string& packet)> sftp;
};

class ScriptServer {
public:
    static std::unique_ptr<ScriptServer> start(ScriptOptions opts);
    ~ScriptServer();
    int port() const { return m_port; }
    // Every keyboard-interactive answer list the server received, in order.
    std::vector<std::vector<std::string>> answers() const;

private:
    ScriptServer() = default;
    void serve(void* session);
    void serve_sftp(void* channel);
    ScriptOptions m_opts;
    int m_port = 0;
    void* m_bind = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
    mutable std::mutex m_mutex;  // guards m_sessions and m_answers
    std::vector<std::thread> m_sessions;
    std::vector<std::vector<std::string>> m_answers;
};

}  // namespace vornik::test
