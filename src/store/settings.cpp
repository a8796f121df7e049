#include "store/settings.hpp"

#include <algorithm>

#include "app/setup.hpp"
#include "store/hooks.hpp"

namespace vornik::store {

namespace {

constexpr const char* kFile = "settings.json";
constexpr const char* kFontFamily =
    "Cascadia Code, Consolas, \"DejaVu Sans Mono\", \"Noto Sans Mono\", \"Liberation Mono\", monospace";
// Older builds stored this list; it lacks the Linux fonts and is upgraded on reading.
constexpr const char* kOldFontFamily = "Cascadia Code, Consolas, \"Courier New\", monospace";

Json forced_settings() {
    const auto& forced = hooks().forced_settings;
    if (!forced) return Json::object();
    Json f = forced();
    return f.is_object() ? f : Json::object();
}

// Only a non-negative integer is clamped, to the 1..8 transfers the queue supports.
std::optional<std::uint64_t> clamped_concurrency(const Json& settings) {
    const Json* v = find_member(settings, "sftpConcurrency");
    if (!v) return std::nullopt;
    auto n = as_unsigned_integer(*v);
    if (!n) return std::nullopt;
    return std::clamp<std::uint64_t>(*n, 1, 8);
}

}  // namespace

Json default_settings() {
    return Json{
        {"theme", "GitHub Dark"},
        {"fontSize", 14},
        {"fontFamily", kFontFamily},
        {"openLocalOnStart", false},
        {"autoReconnect", false},
        {"rdpNetworkProfile", "vpn"},
        {"rdpColorDepth", 16},
        {"rdpEconomy", true},
        {"rdpCaptureShortcuts", true},
        {"sidebarWidth", 270},
        {"sftpWidth", 380},
        {"keybindings", Json::object()},
        {"restoreTabsOnStart", false},
        {"localShell", "auto"},
        {"density", "comfortable"},
        {"auxInTaskbar", false},
        {"sftpConcurrency", 4},
        {"restoreAuxOnStart", false},
        {"sftpShowHidden", false},
        {"sftpColOn", {{"name", true}, {"ext", true}, {"mode", true}, {"size", true}, {"mtime", true}}},
        {"sftpColWidths", {{"name", 200}, {"ext", 64}, {"mode", 52}, {"size", 84}, {"mtime", 136}}},
        {"sftpSortCol", "name"},
        {"sftpSortDir", "asc"},
        {"externalEditor", ""},
        {"actionLog", true},
    };
}

Json settings_with_defaults(const JsonFileLoad& stored) {
    Json s = default_settings();
    if (stored.is_value() && stored.value().is_object()) {
        for (const auto& [k, v] : stored.value().items()) s[k] = v;
    } else if (stored.is_error()) {
        s["offline"] = true;
    }
    if (auto font = member_string(s, "fontFamily"); font && *font == kOldFontFamily) s["fontFamily"] = kFontFamily;
    return s;
}

void apply_policy_settings(Json& settings) {
    if (!settings.is_object()) return;
    Json forced = forced_settings();  // items() must not outlive the object it walks
    for (const auto& [k, v] : forced.items()) settings[k] = v;
}

Json load_effective_settings() {
    Json s = settings_with_defaults(load_json_file(kFile));
    apply_policy_settings(s);
    return s;
}

Result<Json> apply_settings_patch(Json patch) {
    Json forced = forced_settings();
    if (patch.is_object()) {
        for (const auto& [k, v] : forced.items()) patch.erase(k);
    }
    FileLock lock(kFile);
    auto stored = load_json_file(kFile);
    if (stored.is_error()) return fail(stored.error());
    Json current = settings_with_defaults(stored);
    if (patch.is_object()) {
        for (auto& [k, v] : patch.items()) current[k] = v;
    }
    if (auto n = clamped_concurrency(current)) current["sftpConcurrency"] = *n;
    VORNIK_TRY(save_json_file(kFile, current));
    for (const auto& [k, v] : forced.items()) current[k] = v;
    return current;
}

Result<Json> settings_set(app::AppState& state, Json patch) {
    Json effective = VORNIK_TRY(apply_settings_patch(std::move(patch)));
    if (const auto& saved = hooks().on_settings_saved) saved(effective);
    if (auto n = clamped_concurrency(effective)) {
        state.transfers.limit->store(*n);
        state.transfers.wake->notify_all();
    }
    return effective;
}

StoreHooks& hooks() {
    static StoreHooks h;
    return h;
}

void install_setup_hooks() { app::setup_hooks().effective_settings = [] { return load_effective_settings(); }; }

}  // namespace vornik::store
