// The permission catalog, the set granted to the interface's windows and the check
// made before every framework command.
#include <gtest/gtest.h>

#include "host/permissions.hpp"

using namespace vornik::host;

namespace {

const PermissionCatalog& catalog() {
    static const PermissionCatalog c = build_permission_catalog();
    return c;
}
const ResolvedPermissions& acl() {
    static const ResolvedPermissions r = resolve_window_permissions(catalog());
    return r;
}

TEST(PermissionCatalog, ManifestsInKeyOrderWithTheirCounts) {
    std::vector<std::string> keys;
    for (const auto& [k, m] : catalog()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                              "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                                              "process", "updater"}));
    const std::pair<const char*, std::size_t> counts[] = {
        {"core", 0},        {"core:app", 32},     {"core:event", 8}, {"core:image", 10}, {"core:menu", 44},
        {"core:path", 16},  {"core:resources", 2}, {"core:tray", 24}, {"core:webview", 36}, {"core:window", 158},
        {"dialog", 10},     {"process", 4},        {"updater", 8},
    };
    for (const auto& [k, n] : counts) EXPECT_EQ(catalog().at(k).permissions.size(), n) << k;
    for (const auto& [k, m] : catalog()) {
        ASSERT_TRUE(m.default_set) << k;
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");
        EXPECT_TRUE(m.permission_sets.empty()) << k;
        EXPECT_FALSE(m.global_scope) << k;
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            EXPECT_FALSE(p.description);
            EXPECT_EQ(p.commands_allowed.size() + p.commands_denied.size(), 1u) << id;
            EXPECT_EQ(id.starts_with("allow-"), p.commands_allowed.size() == 1) << id;
        }
    }
}

TEST(PermissionCatalog, NamingRuleAndItsDialogExceptions) {
    const auto& app = catalog().at("core:app");
    EXPECT_EQ(app.permissions.begin()->first, "allow-app-hide");
    EXPECT_EQ(app.permissions.at("allow-exit").commands_allowed, std::vector<std::string>{"exit"});
    EXPECT_EQ(app.permissions.at("deny-exit").commands_denied, std::vector<std::string>{"exit"});
    EXPECT_EQ(app.default_set->permissions.size(), 8u);
    const auto& menu = catalog().at("core:menu");
    EXPECT_EQ(menu.permissions.at("allow-set-as-windows-menu-for-nsapp").commands_allowed,
              std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
    const auto& window = catalog().at("core:window");
    EXPECT_EQ(window.default_set->permissions.front(), "allow-get-all-windows");
    EXPECT_EQ(window.default_set->permissions.back(), "allow-internal-toggle-maximize");
    EXPECT_FALSE(window.permissions.contains("allow-set_title"));  // underscores are not identifiers
    const auto& dialog = catalog().at("dialog");
    for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
        EXPECT_EQ(dialog.permissions.at(id).commands_allowed, std::vector<std::string>{"message"}) << id;
    for (const char* id : {"deny-ask", "deny-confirm"})
        EXPECT_EQ(dialog.permissions.at(id).commands_denied, std::vector<std::string>{"message"}) << id;
    EXPECT_EQ(dialog.default_set->permissions, (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
    const auto& updater = catalog().at("updater");
    EXPECT_EQ(updater.default_set->permissions,
              (std::vector<std::string>{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
    EXPECT_FALSE(catalog().contains("Core:app"));
    EXPECT_FALSE(catalog().contains("core:app "));
}

TEST(WindowPermissions, GrantResolvesTo110KeysAnd142Entries) {
    const auto& a = acl().allowed;
    EXPECT_EQ(a.size(), 110u);
    std::size_t entries = 0;
    for (const auto& [k, list] : a) entries += list.size();
    EXPECT_EQ(entries, 142u);
    EXPECT_EQ(a.begin()->first, "plugin:app|bundle_type");
    EXPECT_EQ(a.rbegin()->first, "plugin:window|toggle_maximize");
    EXPECT_EQ(a.at("plugin:event|listen").size(), 2u);
    EXPECT_EQ(a.at("plugin:window|inner_size").size(), 2u);
    EXPECT_EQ(a.at("plugin:window|close").size(), 1u);
    EXPECT_EQ(a.at("plugin:webview|create_webview_window").size(), 1u);
    EXPECT_TRUE(acl().denied.empty());
    // The framework-version command sits between these two, as the key order says.
    auto it = a.find(std::string("plugin:app|") + kToolkitVersionCommand);
    ASSERT_NE(it, a.end());
    EXPECT_EQ(std::prev(it)->first, "plugin:app|supports_multiple_windows");
    EXPECT_EQ(std::next(it)->first, "plugin:app|version");
    for (const auto& [k, list] : a)
        for (const auto& e : list) {
            ASSERT_EQ(e.windows.size(), 5u);
            EXPECT_EQ(e.windows[0].text(), "docker-logs-*");
            EXPECT_TRUE(e.local);
            EXPECT_FALSE(e.scope);
        }
}

TEST(WindowPermissions, CheckTable) {
    struct Case {
        const char* key;
        const char* window;
        bool local;
        bool runs;
    };
    const Case cases[] = {
        {"plugin:window|start_dragging", "main", true, true},
        {"plugin:window|set_title", "main", true, false},
        {"plugin:window|maximize", "main", true, false},
        {"plugin:window|unmaximize", "main", true, false},
        {"plugin:window|show", "main", true, false},
        {"plugin:window|hide", "main", true, false},
        {"plugin:window|toggle_maximize", "main", true, true},
        {"plugin:window|minimize", "main", true, true},
        {"plugin:app|exit", "main", true, false},
        {"plugin:app|app_hide", "main", true, false},
        {"plugin:app|version", "main", true, true},
        {"plugin:dialog|open", "sftp-abc", true, true},
        {"plugin:event|listen", "tab-", true, true},            // "tab-*" matches the empty rest
        {"plugin:event|listen", "tab", true, false},
        {"plugin:event|listen", "Main", true, false},
        {"plugin:event|listen", "main2", true, false},
        {"plugin:event|listen", "docker-logs-a-b-c-d", true, true},
        {"plugin:event|listen", "ws-overview-s1", true, true},
        {"plugin:event|listen", "stranger", true, false},
        {"plugin:Window|close", "main", true, false},             // keys match byte for byte
        {"plugin:window|close", "main", false, false},            // a foreign page
        {kChannelFetchCommand, "stranger", false, true},         // never refused
        {"app_paths", "stranger", false, true},                  // own commands are not gated
    };
    for (const auto& c : cases) {
        auto r = check_command(acl(), c.key, CallOrigin{c.window, c.window, c.local});
        EXPECT_EQ(r.has_value(), c.runs) << c.key << " from " << c.window;
        if (!r) {
            EXPECT_EQ(r.error().message(), std::string("Command ") + c.key + " not allowed by ACL");
        }
    }
    auto listen = check_command(acl(), "plugin:event|listen", CallOrigin{"ws-x", "ws-x", true});
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->size(), 2u);
    auto close = check_command(acl(), "plugin:window|close", CallOrigin{"ws-x", "ws-x", true});
    EXPECT_EQ(close->size(), 1u);
}

TEST(LabelPattern, GlobTable) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},   {"main", "mai", false},   {"main", "mainx", false}, {"tab-*", "tab-", true},
        {"tab-*", "tab-1", true}, {"tab-*", "xtab-1", false}, {"*", "", true},         {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false}, {"*-logs-*", "docker-logs-", true}, {"**", "x", true},
    };
    for (const auto& c : cases) {
        auto p = LabelPattern::compile(c.pattern);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " ~ " << c.label;
    }
    EXPECT_FALSE(LabelPattern::compile("tab-[0-9]"));
}

}  // namespace
