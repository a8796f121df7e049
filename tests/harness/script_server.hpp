// A small SSH server on libssh's server side, for what stock sshd without PAM cannot
// show: keyboard-interactive rounds of our choosing, channel opens that are refused
// or never answered. Listens on 127.0.0.1 with an ephemeral port and a fresh host key.
#pragma once

#include <atomic>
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
