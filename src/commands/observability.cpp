// Administrator policy and action-log commands.
#include "commands/register.hpp"
#include "core/runtime.hpp"
#include "policy/log_commands.hpp"
#include "policy/policy.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

void register_observability_commands(CommandTable& t) {
    t.sync("policy_status", params(), []() -> Result<Json> { return policy::policy_to_json(); });
    t.sync("action_log_status", params(), []() -> Result<Json> { return policy::action_log_status(); });
    // The file work of the other three runs on the blocking pool.
    t.async("action_log_list", params(p::OptU64{"limit"}),
            [](std::optional<std::uint64_t> limit) -> asio::awaitable<Result<Json>> {
                co_return co_await run_blocking([limit]() -> Result<Json> { return policy::action_log_list(limit); });
            });
    t.async("action_log_verify", params(), []() -> asio::awaitable<Result<Json>> {
        co_return co_await run_blocking([]() -> Result<Json> { return policy::action_log_verify(); });
    });
    t.async("action_log_export", params(p::Text{"path"}), [](std::string path) -> asio::awaitable<Result<Json>> {
        co_return co_await run_blocking([path = std::move(path)]() { return policy::action_log_export(path); });
    });
}

}  // namespace vornik::commands
