// The one error type of connecting, logging in and running remote work over SSH.
// Callers match on the kind, never on the text; the text is what the user reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vornik::ssh {

// The step of a connection in which it failed; its name is the phase shown to the
// interface.
enum class ConnectStage : std::uint8_t { Connect = 0, HostKey = 1, Auth = 2, Jump = 3, Shell = 4 };

std::string_view stage_name(ConnectStage stage);

class SshError {
public:
    enum class Kind : std::uint8_t {
        Auth = 0, ConnectTimeout, Connect, ProxyJump, HostKey, Cancelled, Timeout, Config, Other, Key, EmptyChain,
    };

    static SshError auth(std::string host, std::string method);
    static SshError connect_timeout(std::string host, std::uint64_t secs);
    static SshError connect(std::string host, std::string message, ConnectStage stage);
    static SshError proxy_jump(std::string host, std::string message);
    static SshError host_key(std::string text);
    static SshError cancelled();
    static SshError timeout(std::string what);
    static SshError config(std::string text);
    static SshError other(std::string text);
    static SshError key(std::string text);
    static SshError empty_chain();

    Kind kind() const { return m_kind; }
    const std::string& host() const { return m_host; }
    // The free text of the variant: the method, message, what or the whole text.
    const std::string& detail() const { return m_text; }
    std::uint64_t secs() const { return m_secs; }
    ConnectStage stage() const { return m_stage; }

    // The sentence the user reads.
    std::string text() const;
    // The phase name, or nothing for the variants that belong to no phase.
    std::optional<std::string> phase() const;

    Error to_error() const { return Error(text()); }

private:
    SshError(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    std::string m_host;
    std::string m_text;
    std::uint64_t m_secs = 0;
    ConnectStage m_stage = ConnectStage::Connect;
};

template <typename T>
using SshResult = std::expected<T, SshError>;

}  // namespace vornik::ssh
