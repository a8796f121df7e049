// The plain parameters of one hop, independent of how profiles are stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vornik::ssh {

// A secret text that never reaches a log or a message: it has no formatter and its
// copies are wiped when released.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : m_value(std::move(value)) {}
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    Secret(Secret&&) noexcept = default;
    Secret& operator=(Secret&&) noexcept = default;
    ~Secret() { wipe(); }

    bool empty() const { return m_value.empty(); }
    const std::string& reveal() const { return m_value; }
    void wipe() {
        volatile char* p = m_value.data();
        for (std::size_t i = 0; i < m_value.size(); ++i) p[i] = 0;
        m_value.clear();
    }

private:
    std::string m_value;
};

enum class AuthType { Password, Key, Agent };

struct ConnectParams {
    std::string name;  // the profile's `name`, naming a jump hop in messages; may be empty
    std::string host;
    bool has_host = true;  // false when the profile's `host` is no text: labelled "?", refused
    std::uint16_t port = 22;
    std::string user = "root";
    AuthType auth = AuthType::Password;
    std::string auth_type_text = "password";  // as the profile names it, for the refusal text
    std::string key_path;                      // as written in the profile
    bool has_key_path = true;                  // false when `privateKeyPath` is no text
    std::string agent_key;                     // a fingerprint; empty picks every identity
    Secret password;
    Secret passphrase;
    std::vector<ConnectParams> jumps;  // the hop reached first comes last, like the chain
    std::string proxy_command;         // trimmed; empty means none
    bool compression = false;
    bool legacy_algorithms = false;
    std::chrono::seconds connect_timeout{15};
};

// The host label of a hop in messages: the host, with ":port" unless it is 22.
std::string hop_label(const ConnectParams& p);
// The name of a jump hop in messages, as its profile gives it: the profile's name, or
// user@host:port when it has none, so hops on one host are told apart.
std::string jump_label(const ConnectParams& p);

// "host:port" whatever the port ("[v6]:port" for a bare IPv6 literal): what a failed
// connection names, so a wrong port shows.
std::string hop_address(const ConnectParams& p);
// "{host}:{port}", the name of the hop in the known-hosts store.
std::string known_hosts_key(const ConnectParams& p);

}  // namespace vornik::ssh
