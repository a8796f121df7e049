#include "ssh/batch.hpp"

#include <set>

#include <fmt/format.h>

#include "policy/policy.hpp"
#include "store/diagnostic_log.hpp"

namespace vornik::ssh {

Result<Unit> prepare_batch_connection(const HopChain& chain) { return prepare_batch_connection(chain, default_known_hosts_storage()); }

Result<Unit> prepare_batch_connection(const HopChain& chain, const KnownHostsStorage& storage) {
    std::set<std::string> accepted;
    for (auto& h : read_known_hosts(storage)) accepted.insert(h.host);
    for (auto& hop : chain) {
        auto key = profile_known_hosts_key(hop);
        if (!accepted.contains(key))
            return fail(fmt::format("ключ хоста {} не подтверждён - подключитесь к нему обычным способом один раз", key));
    }
    return Unit{};
}

ConnectContext batch_connect_context() {
    ConnectContext ctx;
    ctx.host_key_ask.reset();
    ctx.prompt.reset();
    ctx.diagnostic = [](const std::string& line) { store::append_diagnostic_log(line); };
    ctx.policy.legacy_algorithms_forbidden = [] { return policy::admin_policy().forbid_legacy_ssh_algorithms; };
    ctx.handler = std::make_shared<ConnectionHandler>();  // agent forwarding stays off
    return ctx;
}

asio::awaitable<SshResult<std::shared_ptr<SshClient>>> connect_batch(const HopChain& chain) {
    auto ctx = batch_connect_context();
    co_return co_await connect_batch(chain, ctx);
}

asio::awaitable<SshResult<std::shared_ptr<SshClient>>> connect_batch(const HopChain& chain_ref, ConnectContext& ctx) {
    if (chain_ref.empty()) co_return std::unexpected(SshError::empty_chain());
    // Nobody can answer here, whatever the caller's context says.
    ctx.host_key_ask.reset();
    ctx.prompt.reset();
    auto target = chain_params(chain_ref);
    co_return co_await connect_ssh(target, ctx);
}

}  // namespace vornik::ssh
