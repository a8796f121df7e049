// Connections for work with nobody at the keyboard (tasks, commands on many servers):
// every hop's key must already be accepted, new or changed keys are refused without a
// question, and nothing can be asked during the login.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "ssh/chain.hpp"
#include "ssh/connect.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::ssh {

// Nothing when the known-hosts store lists every hop's key; else the refusal naming
// the first hop (target first) whose key is missing.
Result<Unit> prepare_batch_connection(const HopChain& chain);
Result<Unit> prepare_batch_connection(const HopChain& chain, const KnownHostsStorage& storage);

// The batch context: a fresh clock, no host-key question, no prompt, the diagnostic
// log, an empty remote-forward table and agent forwarding off.
ConnectContext batch_connect_context();

// Walks the chain (the last element first) and answers the target's client; the jump
// hosts stay open through the channels that carry the next hop and close with it.
boost::asio::awaitable<SshResult<std::shared_ptr<SshClient>>> connect_batch(const HopChain& chain);
boost::asio::awaitable<SshResult<std::shared_ptr<SshClient>>> connect_batch(const HopChain& chain, ConnectContext& ctx);

}  // namespace vornik::ssh
