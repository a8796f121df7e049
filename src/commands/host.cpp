// Window-group and clipboard commands: they only reach the host's windows and
// clipboard through the Host seam. The workspace commands of a session's server.
#include "commands/register.hpp"
#include "host/window_commands.hpp"
#include "monitor/workspace.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

void register_host_commands(CommandTable& t) {
    t.sync("windows_nudge_group", params(p::AppHandle{}, p::Texts{"members"}, p::I32{"dx"}, p::I32{"dy"}),
           [](App& app, std::vector<std::string> members, std::int32_t dx, std::int32_t dy) -> Result<Json> {
               host::nudge_group(app.host(), members, dx, dy);
               return Json(nullptr);
           });
    t.sync("windows_raise_group", params(p::AppHandle{}, p::Text{"focused"}), [](App& app, std::string focused) -> Result<Json> {
        host::raise_group(app.host(), focused);
        return Json(nullptr);
    });
    t.sync("windows_count_minimized", params(p::AppHandle{}),
           [](App& app) -> Result<Json> { return Json(host::count_minimized(app.host())); });
    t.sync("windows_restore_minimized", params(p::AppHandle{}),
           [](App& app) -> Result<Json> { return Json(host::restore_minimized(app.host())); });
    t.sync("clipboard_read", params(), []() -> Result<Json> {
        return Json(VORNIK_TRY(host::read_clipboard_text(host::active_host())));
    });
    t.sync("clipboard_write", params(p::Text{"text"}), [](std::string text) -> Result<Json> {
        VORNIK_TRY(host::write_clipboard_text(host::active_host(), text));
        return Json(nullptr);
    });

    t.async("workspace_processes", params(p::State{}, p::Text{"sessionId"}),
            [](std::shared_ptr<AppState> state, std::string session_id) -> asio::awaitable<Result<Json>> {
                co_return co_await monitor::workspace_processes(state, session_id);
            });
    t.async("workspace_kill", params(p::State{}, p::Text{"sessionId"}, p::U32{"pid"}),
            [](std::shared_ptr<AppState> state, std::string session_id, std::uint32_t pid) -> asio::awaitable<Result<Json>> {
                co_return co_await monitor::workspace_kill(state, session_id, pid);
            });
    t.async("workspace_services", params(p::State{}, p::Text{"sessionId"}),
            [](std::shared_ptr<AppState> state, std::string session_id) -> asio::awaitable<Result<Json>> {
                co_return co_await monitor::workspace_services(state, session_id);
            });
    t.async("workspace_service_action",
            params(p::State{}, p::Text{"sessionId"}, p::Text{"name"}, p::Text{"action"}, p::OptText{"sudoPassword"}),
            [](std::shared_ptr<AppState> state, std::string session_id, std::string name, std::string action,
               std::optional<std::string> sudo_password) -> asio::awaitable<Result<Json>> {
                co_return co_await monitor::workspace_service_action(state, session_id, name, action, sudo_password);
            });
    t.async("workspace_logs", params(p::State{}, p::Text{"sessionId"}),
            [](std::shared_ptr<AppState> state, std::string session_id) -> asio::awaitable<Result<Json>> {
                co_return co_await monitor::workspace_logs(state, session_id);
            });
    t.async("workspace_platform", params(p::State{}, p::Text{"sessionId"}),
            [](std::shared_ptr<AppState> state, std::string session_id) -> asio::awaitable<Result<Json>> {
                co_return co_await monitor::workspace_platform(state, session_id);
            });
}

}  // namespace vornik::commands
