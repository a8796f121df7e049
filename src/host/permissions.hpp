// The permission data of the framework commands ("plugin:<plugin>|<command>"): the
// catalog of every permission by plug-in, the set granted to the interface's
// windows, and the check made before a framework command runs. The program's own
// named commands are gated by window only (app_command_allowed).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::host {

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
};

struct PermissionSet {
    std::string identifier;
    std::string description;  // present, possibly empty
    std::vector<std::string> permissions;  // references in their stored order
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;  // by identifier, byte order
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<Json> global_scope;
};

// Plug-in key ("core:window", "dialog") → manifest, byte order.
using PermissionCatalog = std::map<std::string, PermissionManifest>;

// The catalog of the framework's plug-ins, built from the constant tables.
PermissionCatalog build_permission_catalog();

// The name under which the app plug-in reports the framework's own version.
inline constexpr char kToolkitVersionCommand[] = "toolkit_version";
// The channel-data fetch of frame channels; never refused.
inline constexpr char kChannelFetchCommand[] = "plugin:__channel|fetch";

// A window label glob: "*" is any run of characters (the empty run included),
// every other character only itself, case significant, whole label.
class LabelPattern {
public:
    static Result<LabelPattern> compile(std::string_view text);
    bool matches(std::string_view label) const;
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

struct ResolvedEntry {
    bool local = true;  // the calling page must be one of the program's own pages
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<std::uint64_t> scope;
};

struct ResolvedPermissions {
    std::map<std::string, std::vector<ResolvedEntry>> allowed;  // command key → entries
    std::map<std::string, std::vector<ResolvedEntry>> denied;
    bool app_command_check = false;
};

// The window label patterns every grant of the interface carries.
inline constexpr const char* kWindowLabelPatterns[] = {"docker-logs-*", "main", "sftp-*", "tab-*", "ws-*"};

// Resolves the interface's grant through `catalog`. Throws std::runtime_error with
// the parser's text when a fixed pattern or reference does not resolve (the start-up
// then ends with exit code 101; the values of this build always resolve).
ResolvedPermissions resolve_window_permissions(const PermissionCatalog& catalog);

// "plugin:" + plug-in key without "core:" + "|" + command.
std::string command_key(std::string_view plugin_key, std::string_view command);

struct CallOrigin {
    std::string window;   // label of the calling window
    std::string webview;  // label of the calling web view (the window's own here)
    bool local_page = true;
};

// The entries that let `key` run from `origin`, or "Command {key} not allowed by ACL".
// Only framework commands ("plugin:" names) are refused; the channel fetch never is.
Result<std::vector<const ResolvedEntry*>> check_command(const ResolvedPermissions& set, std::string_view key,
                                                        const CallOrigin& origin);

// Whether `origin` may call the program's own (not "plugin:") commands: a local page
// in a window whose label one of kWindowLabelPatterns matches, the windows every
// grant of the interface names. A refusal is "Command {name} not allowed by ACL".
bool app_command_allowed(const CallOrigin& origin);

}  // namespace vornik::host
