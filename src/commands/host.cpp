// Window-group and clipboard commands: they only reach the host's windows and
// clipboard through the Host seam.
#include "commands/register.hpp"
#include "host/window_commands.hpp"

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
}

}  // namespace vornik::commands
