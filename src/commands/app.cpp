// Application commands: files the user exports, platform facts, paths, quit, and the
// commands the shell answers itself.
#include "app/app_commands.hpp"
#include "commands/register.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

void register_app_commands(CommandTable& t) {
    // An export may be tens of megabytes, to a folder on a slow or network disk.
    t.blocking("export_text_file", params(p::Text{"path"}, p::Text{"content"}),
               [](std::string path, std::string content) { return export_text_file(path, content); });
    t.sync("app_platform", params(), []() -> Result<Json> { return Json("linux"); });
    t.sync("app_paths", params(), []() -> Result<Json> { return app_paths(); });
    t.sync("app_install_kind", params(), []() -> Result<Json> { return Json("installer"); });
    t.sync("app_quit", params(p::AppHandle{}), [](App& app) -> Result<Json> {
        app.exit(0);
        return Json(nullptr);
    });
    t.sync("keygen_save", params(p::Text{"path"}, p::JsonValue{"key"}),
           [](std::string path, Json key) { return keygen_save(path, key); });
}

}  // namespace vornik::commands
