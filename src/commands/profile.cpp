// Profile commands: settings, server profiles, snippets, workspaces, layouts and the
// session importers. Each handler decodes and calls the store.
#include "commands/register.hpp"
#include "store/importers.hpp"
#include "store/json_store.hpp"
#include "store/library.hpp"
#include "store/servers.hpp"
#include "store/settings.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

namespace {

Result<Json> null_or(Result<Unit> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return Json(nullptr);
}

Result<Json> list_of(std::vector<Json> items) { return Json(std::move(items)); }

// The list commands of the plain record files share one shape.
// A saved record must be an object: the interface lists and opens records by their
// members, and a bare text or number stored here would be a row nothing can open.
void register_list_file(CommandTable& t, const std::string& area, const char* file, const char* save_key,
                        const char* record) {
    t.sync(area + "_list", params(), [file]() { return list_of(store::read_json_list(file)); });
    t.sync(area + "_save", params(p::JsonValue{save_key}), [file, record](Json value) -> Result<Json> {
        if (auto refusal = store::record_refusal(value, record)) return fail(*refusal);
        return store::upsert_list_entry(file, std::move(value));
    });
    t.sync(area + "_delete", params(p::Text{"id"}),
           [file](std::string id) { return null_or(store::delete_list_entry(file, id)); });
}

}  // namespace

void register_profile_commands(CommandTable& t) {
    t.sync("settings_get", params(), []() -> Result<Json> { return store::load_effective_settings(); });
    t.sync("settings_set", params(p::State{}, p::JsonValue{"patch"}),
           [](std::shared_ptr<AppState> state, Json patch) { return store::settings_set(*state, std::move(patch)); });

    t.sync("servers_list", params(), []() { return list_of(store::list_servers()); });
    t.sync("servers_save", params(p::JsonValue{"cfg"}), [](Json cfg) { return store::servers_save(std::move(cfg)); });
    t.sync("servers_delete", params(p::Text{"id"}),
           [](std::string id) { return null_or(store::servers_delete(id)); });
    t.sync("servers_reorder", params(p::JsonList{"items"}),
           [](std::vector<Json> items) { return null_or(store::servers_reorder(items)); });

    register_list_file(t, "snippets", store::kSnippetsFile, "s", "Сниппет");
    register_list_file(t, "workspaces", store::kWorkspacesFile, "p", "Профиль рабочего пространства");

    t.sync("layout_get", params(), []() -> Result<Json> { return store::layout_get(); });
    t.blocking("layout_set", params(p::JsonValue{"tabs"}), [](Json tabs) { return null_or(store::layout_set(tabs)); });
    t.sync("aux_layout_get", params(), []() -> Result<Json> { return store::aux_layout_get(); });
    t.blocking("aux_layout_set", params(p::JsonValue{"layout"}),
           [](Json layout) { return null_or(store::aux_layout_set(layout)); });

    t.blocking("servers_import_ssh_config", params(), [] { return store::servers_import_ssh_config(); });
    t.blocking("servers_import_putty", params(), [] { return store::servers_import_putty(); });
    t.blocking("servers_import_xshell", params(), [] { return store::servers_import_xshell(); });
    t.blocking("servers_import_mobaxterm", params(), [] { return store::servers_import_mobaxterm(); });
    t.blocking("servers_import_securecrt", params(), [] { return store::servers_import_securecrt(); });
}

}  // namespace vornik::commands
