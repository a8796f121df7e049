// The configuration compiled into the program: identity, version, the main window,
// the security policy, build and bundle settings, the updater's settings, the
// default window icon, the embedded interface files and the permission data. Built
// once at start, on its own thread, before any window exists; read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "host/assets.hpp"
#include "host/host.hpp"
#include "host/permissions.hpp"
#include "host/semver.hpp"

namespace vornik::host {

// The project's version, set once in the top CMakeLists.txt.
inline constexpr char kAppVersion[] = VORNIK_VERSION;
inline constexpr char kProductName[] = "Vornik";
inline constexpr char kIdentifier[] = "dev.vornik.app";

// The policy text every page starts from (117 bytes); the hosts add the script
// sources when they serve a page (csp.hpp). The page talks to the host by messages
// and through its own origin, so nothing beyond 'self' may be connected to.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:";

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height, max_width, max_height, x, y;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool visible = true, focus = true, focusable = true;
    bool maximized = false, fullscreen = false, transparent = false, always_on_top = false, always_on_bottom = false;
    bool skip_taskbar = false, content_protected = false;
    bool decorations = true, shadow = true;
    bool drag_drop = true;
    std::optional<Rgba> background;
    bool link_preview = true, autofill = true;
};

struct SecurityConfig {
    std::string csp;
    std::optional<std::string> dev_csp;
    bool keep_policy_unchanged = false;  // off: the framework adds the script hashes
    bool asset_protocol = false;
    std::vector<std::string> asset_scope;
    bool freeze_prototype = false;
    std::vector<std::string> capabilities;
};

struct Url {
    std::string scheme, host;
    std::uint16_t port = 0;
    std::string path;
};
// "scheme://host[:port]path"; the forms this build uses and nothing more.
Result<Url> parse_url(std::string_view text);

struct BuildConfig {
    Url dev_url;
    std::string frontend_dist = "../dist";
    std::vector<std::string> watched_folders;
};

struct BundleConfig {
    std::vector<std::string> icons;
    std::string license_file;
    std::vector<std::string> external_bins;
    std::string rpm_release;
    std::string macos_minimum;
    Size dmg_window;
    Point dmg_app_position, dmg_applications_link;
    std::string ios_minimum;
    std::uint32_t android_min_sdk = 0;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    BuildConfig build;
    BundleConfig bundle;
    Json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
};

struct PackageInfo {
    std::string name;
    SemVer version;
    const char* authors = "Kavo";
    const char* description = "Vornik \u2014 desktop SSH/SFTP workstation";
    const char* crate_name = "vornik";
};

struct IconImage {
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
    std::uint32_t width = 0, height = 0;
};

struct AppContext {
    AppConfig config;
    // Kept beside the members that older code reads directly.
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::optional<IconImage> default_window_icon;
    std::span<const unsigned char> icon_png;  // what the icon was decoded from
    const EmbeddedAssets* assets = nullptr;
    PermissionCatalog catalog;
    ResolvedPermissions acl;
};

// What the start-up passes in: the embedded files and the icon's PNG bytes. Either
// may be absent (tests).
struct ContextInputs {
    const EmbeddedAssets* assets = nullptr;
    std::span<const unsigned char> icon_png;
};

// Builds the context. Throws std::runtime_error when a fixed value does not parse
// (which the values of this build never do); the start-up turns that into exit 101.
AppContext build_context(const ContextInputs& inputs = {});

// Runs build_context on a thread with an 8 MiB stack and waits for it. On failure it
// writes one line to standard error and ends the process with exit code 101.
AppContext build_context_on_big_stack(const ContextInputs& inputs = {});

// The default window icon: the PNG decoded to RGBA; nothing when it does not decode.
std::optional<IconImage> decode_icon(std::span<const unsigned char> png);

// The context of this process, once the program has built it.
void set_current_context(const AppContext* ctx);
const AppContext* current_context();

}  // namespace vornik::host
