// Administrator policy and action-log commands; a session's host metrics and hardware.
#include "commands/register.hpp"
#include "core/runtime.hpp"
#include "monitor/sampler.hpp"
#include "monitor/sysinfo.hpp"
#include "policy/log_commands.hpp"
#include "policy/policy.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

// The blocking jobs are named before they are awaited: GCC 12 destroys a temporary
// closure that lives inside a co_await expression twice, which frees its captures
// twice.
void register_observability_commands(CommandTable& t) {
    t.sync("policy_status", params(), []() -> Result<Json> { return policy::policy_to_json(); });
    t.sync("action_log_status", params(), []() -> Result<Json> { return policy::action_log_status(); });
    t.async("action_log_list", params(p::OptU64{"limit"}),
            [](std::optional<std::uint64_t> limit) -> asio::awaitable<Result<Json>> {
                auto job = [limit]() -> Result<Json> { return policy::action_log_list(limit); };
                co_return co_await run_blocking(std::move(job));
            });
    t.async("action_log_verify", params(), []() -> asio::awaitable<Result<Json>> {
        auto job = []() -> Result<Json> { return policy::action_log_verify(); };
        co_return co_await run_blocking(std::move(job));
    });
    t.async("action_log_export", params(p::Text{"path"}), [](std::string path) -> asio::awaitable<Result<Json>> {
        auto job = [path = std::move(path)]() { return policy::action_log_export(path); };
        co_return co_await run_blocking(std::move(job));
    });

    t.sync("session_metrics_history", params(p::Text{"id"}),
           [](std::string id) -> Result<Json> { return monitor::session_metrics_history(id); });
    t.sync("session_health_thresholds", params(p::State{}, p::Text{"id"}),
           [](std::shared_ptr<AppState> state, std::string id) -> Result<Json> {
               return monitor::session_health_thresholds(*state, id);
           });
    t.async("session_monitor", params(p::State{}, p::Text{"id"}),
            [](std::shared_ptr<AppState> state, std::string id) -> asio::awaitable<Result<Json>> {
                co_return co_await monitor::session_monitor(state, id);
            });
    t.async("session_sysinfo", params(p::State{}, p::Text{"id"}),
            [](std::shared_ptr<AppState> state, std::string id) -> asio::awaitable<Result<Json>> {
                co_return co_await monitor::session_sysinfo(state, id);
            });
}

}  // namespace vornik::commands
