// The update plug-in: looks for a newer version at the build's update endpoint,
// downloads it, checks its minisign signature against the key compiled in, and puts
// the two programs in place of the running ones. It is on only when the build sets
// both an https endpoint and a key; nothing is ever installed unverified, and a failed
// step leaves the installed programs as they were.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/command.hpp"
#include "host/context.hpp"
#include "host/semver.hpp"

namespace vornik::host {

struct UpdaterSettings {
    std::string endpoint;  // https URL of the manifest; empty = no updates in this build
    std::string pubkey;    // Base64 of the minisign public-key file
    std::string ca_file;   // trusted certificates; empty = the system's store
    std::filesystem::path install_dir;  // empty = the running program's folder
    std::chrono::milliseconds check_limit{15'000};
    std::chrono::milliseconds stall_limit{30'000};
    std::uint64_t manifest_max_bytes = 64 * 1024;
    std::uint64_t package_max_bytes = 256ull << 20;
};

// The settings of this build: the context's "updater" entry, unless a test replaced
// them.
UpdaterSettings updater_settings(const AppContext& ctx);

// The manifest's key for this machine, e.g. "linux-x86_64".
std::string updater_platform_key();

// What the update server's manifest offers this machine.
struct Manifest {
    std::string version, notes, date, url, signature;
};

// Reads the manifest the update server sends: its version and this machine's build
// (an https URL and a signature), or the text that refuses it.
Result<Manifest> parse_manifest(const std::string& body);

// The manifest's version ("v" before it allowed), or the text that refuses it.
Result<SemVer> manifest_version(std::string_view text);

// Runs "plugin:updater|<cmd>" ("check", "download", "install",
// "download_and_install"); answers through `reply`, later, from the runtime.
void handle_updater_command(const AppContext& ctx, app::App& app, std::string_view cmd, app::CommandReply reply);

namespace testing {
// Replaces the build's updater settings (endpoint, key, trusted CA file, install
// folder) for tests and the dev host's test mode; nothing restores the build's.
void set_updater_settings(std::optional<UpdaterSettings> settings);
// Forgets a found or downloaded update between tests.
void reset_updater_state();
}  // namespace testing

}  // namespace vornik::host
