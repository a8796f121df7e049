// One command on many saved servers at once, and its stop.
#include "app/app.hpp"
#include "app/event_flow.hpp"
#include "commands/register.hpp"
#include "fleet/multi_exec.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

void register_fleet_commands(CommandTable& t) {
    t.async("multi_exec",
            params(p::AppHandle{}, p::State{}, p::Texts{"serverIds"}, p::Text{"command"}, p::OptU64{"concurrency"},
                   p::OptU64{"timeoutSec"}),
            [](App& app, std::shared_ptr<AppState> state, std::vector<std::string> ids, std::string command,
               std::optional<std::uint64_t> concurrency, std::optional<std::uint64_t> timeout) -> asio::awaitable<Result<Json>> {
                // Each host's result may carry its output tails: a window that does not
                // read holds them back here, in order, instead of in its host's queue.
                auto flow = app::EventFlow::create(app::data_emitter(app), fleet::kCancelKey);
                fleet::EmitFn emit = [flow](const Json& payload) { flow->send(fleet::kResultEvent, payload); };
                auto run = fleet::multi_exec(state, emit, ids, command, concurrency, timeout);
                auto r = co_await std::move(run);
                // The answer goes to the window ahead of the results still queued for
                // it: it waits until the window has them all, or the view would take it
                // for the end of the run and miss the last hosts.
                auto drained = flow->wait_drained();
                co_await std::move(drained);
                co_return r;
            });
    t.sync("multi_exec_cancel", params(p::State{}), [](std::shared_ptr<AppState> state) -> Result<Json> {
        fleet::multi_exec_cancel(*state);
        return Json(nullptr);
    });
}

}  // namespace vornik::commands
