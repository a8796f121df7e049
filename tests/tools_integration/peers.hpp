// Real peers of the tools' tests on loopback: listeners, a scripted HTTP server,
// openssl s_server with certificates made here, dnsmasq and slapd.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace vornik::test {

bool in_private_network();

// A socket listening on 127.0.0.1 (or ::1) that accepts and never answers.
class Listener {
public:
    explicit Listener(bool v6 = false);
    // On 127.0.0.1:`port`; port() is 0 when that port is taken.
    static std::unique_ptr<Listener> at(std::uint16_t port);
    ~Listener();
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// A port nothing listens on right now.
std::uint16_t closed_port();

// An HTTP server whose reply to each path the test scripts; it records requests.
class ScriptedHttp {
public:
    using Reply = std::function<std::string(const std::string& request)>;
    ScriptedHttp();
    ~ScriptedHttp();
    std::uint16_t port() const { return m_port; }
    void on(const std::string& path, Reply reply);
    // A reply sent, after which the connection is held open until the server ends.
    void hold(const std::string& path, std::string reply);
    std::vector<std::string> requests();

private:
    void serve(int fd);
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::map<std::string, Reply> m_routes;
    std::map<std::string, std::string> m_holds;
    std::vector<std::string> m_requests;
    std::vector<std::thread> m_threads;
    std::thread m_accept;
};

// Waits (bounded) until a TCP connection to 127.0.0.1:port succeeds.
bool wait_port(std::uint16_t port, const char* host = "127.0.0.1");

// A test CA and certificates it signs, made with the openssl program.
class TestCa {
public:
    TestCa();
    const std::filesystem::path& dir() const { return m_dir.path(); }
    std::filesystem::path ca_pem() const { return m_dir / "ca.pem"; }
    // Makes <name>.pem and <name>.key: subject `subj`, extensions `ext` (config lines
    // of the v3 section, may be empty), signed by the CA or self-signed.
    void issue(const std::string& name, const std::string& subj, const std::string& ext, bool self_signed = false);

private:
    TempDir m_dir;
};

// A running peer program, killed and reaped at the end.
struct Peer {
    std::optional<Child> child;
    ~Peer();
};

std::unique_ptr<Peer> start_s_server(const std::vector<std::string>& args, const std::string& cwd = {});

}  // namespace vornik::test
