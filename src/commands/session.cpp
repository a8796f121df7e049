// Terminal session commands: open, input, resize, replay, ownership, logs, ping,
// serial line controls and telnet commands.
#include "commands/register.hpp"
#include "term/input.hpp"
#include "term/local_shell.hpp"
#include "term/serial.hpp"
#include "term/tcp.hpp"
#include "term/output.hpp"
#include "term/session.hpp"
#include "term/session_log.hpp"
#include "term/ssh_terminal.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

namespace {
// The opens that run inside the call: window, app and state first, then `p`.
template <typename F>
void sync_open(CommandTable& t, const char* name, F open) {
    t.sync(name, params(p::Window{}, p::AppHandle{}, p::State{}, p::JsonValue{"p"}),
           [open](WindowRef w, std::reference_wrapper<App> app, std::shared_ptr<AppState> st, Json pv) -> Result<Json> {
               auto id = open(app.get(), *st, w.label, pv);
               if (!id) return std::unexpected(id.error());
               return Json(*id);
           });
}
}  // namespace

void register_session_commands(CommandTable& t) {
    t.async("session_open_ssh", params(p::Window{}, p::AppHandle{}, p::State{}, p::JsonValue{"p"}),
            [](WindowRef w, std::reference_wrapper<App> app, std::shared_ptr<AppState> st, Json pv) -> asio::awaitable<Result<Json>> {
                // Held here for the whole task: coroutine parameters are passed by reference.
                auto label = w.label;
                auto state = st;
                auto payload = pv;
                co_return co_await term::session_open_ssh(app.get(), state, label, payload);
            });
    t.async("session_ping", params(p::State{}, p::Text{"id"}),
            [](std::shared_ptr<AppState> st, std::string id) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto sid = id;
                co_return co_await term::session_ping(state, sid);
            });
    sync_open(t, "session_open_local", term::open_local_session);
    sync_open(t, "session_open_serial", term::open_serial_session);
    // The name lookup and the connection wait on the network: off the window's thread.
    t.blocking("session_open_tcp", params(p::Window{}, p::AppHandle{}, p::State{}, p::JsonValue{"p"}),
               [](WindowRef w, std::reference_wrapper<App> app, std::shared_ptr<AppState> st, Json pv) -> Result<Json> {
                   auto id = term::open_tcp_session(app.get(), *st, w.label, pv);
                   if (!id) return std::unexpected(id.error());
                   return Json(*id);
               });
    t.sync("serial_ports", params(), []() -> Result<Json> { return term::list_serial_ports(); });
    t.sync("serial_send_break", params(p::State{}, p::Text{"id"}),
           [](std::shared_ptr<AppState> st, std::string id) -> Result<Json> { return term::serial_send_break(*st, id); });
    t.sync("serial_set_signal", params(p::State{}, p::Text{"id"}, p::Text{"line"}, p::Bool{"on"}),
           [](std::shared_ptr<AppState> st, std::string id, std::string line, bool on) -> Result<Json> {
               return term::serial_set_signal(*st, id, line, on);
           });
    t.sync("telnet_command", params(p::State{}, p::Text{"id"}, p::Text{"name"}),
           [](std::shared_ptr<AppState> st, std::string id, std::string name) -> Result<Json> {
               return term::telnet_command(*st, id, name);
           });
    t.sync("session_write", params(p::State{}, p::Text{"id"}, p::Text{"data"}),
           [](std::shared_ptr<AppState> st, std::string id, std::string data) -> Result<Json> {
               VORNIK_TRY(term::session_write(*st, id, data));
               return Json(nullptr);
           });
    t.sync("session_resize", params(p::State{}, p::JsonValue{"p"}), [](std::shared_ptr<AppState> st, Json pv) -> Result<Json> {
        term::session_resize(*st, pv);
        return Json(nullptr);
    });
    t.sync("session_close", params(p::Window{}, p::AppHandle{}, p::State{}, p::Text{"id"}),
           [](WindowRef w, std::reference_wrapper<App> app, std::shared_ptr<AppState> st, std::string id) -> Result<Json> {
               term::session_close(app.get(), *st, w.label, id);
               return Json(nullptr);
           });
    t.sync("session_replay", params(p::Text{"id"}), [](std::string id) -> Result<Json> { return Json(term::replay_text(id)); });
    t.sync("session_claim", params(p::State{}, p::Text{"id"}, p::Text{"windowLabel"}),
           [](std::shared_ptr<AppState> st, std::string id, std::string label) -> Result<Json> {
               term::session_claim(*st, id, label);
               return Json(nullptr);
           });
    t.sync("session_log_status", params(p::Text{"id"}), [](std::string id) -> Result<Json> {
        return Json(term::session_log_active(id));
    });
    t.sync("session_log_toggle", params(p::Text{"id"}, p::Text{"title"}), [](std::string id, std::string title) -> Result<Json> {
        return term::session_log_toggle(id, title);
    });
}

}  // namespace vornik::commands
