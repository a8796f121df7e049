// Client of the local SSH agent over the Unix socket named by SSH_AUTH_SOCK. Each
// request uses its own connection, and every reply wait is bounded.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace vornik::ssh {

inline constexpr std::size_t kAgentReplyLimit = 262144;  // 256 KiB
inline constexpr std::chrono::milliseconds kAgentReplyTime{10000};

struct AgentIdentity {
    std::string algo;
    std::string comment;
    std::string fingerprint;
    std::string blob;  // the key blob as the agent sent it
};

// The unavailable text every connection failure starts with.
extern const char* const kAgentUnavailable;

// A connected agent socket with send and receive bounded by `reply_time`.
Result<Fd> agent_connect(std::chrono::milliseconds reply_time = kAgentReplyTime);
// One request frame (length prefix included) and its whole reply frame.
Result<std::string> agent_request(const std::string& frame, std::chrono::milliseconds reply_time = kAgentReplyTime);
// Parses an identities answer frame (the reply of request 11).
Result<std::vector<AgentIdentity>> parse_agent_identities(const std::string& frame);
Result<std::vector<AgentIdentity>> agent_list_identities(std::chrono::milliseconds reply_time = kAgentReplyTime);

// The fingerprint agent login compares with `agentKey`: for a certificate the one of
// the key it certifies.
std::string identity_key_fingerprint(const AgentIdentity& id);

}  // namespace vornik::ssh
