// What kind of system answers on a connection: a POSIX shell with the usual tools, a
// POSIX shell whose tools are BusyBox, or Windows (PowerShell). Probed once per key
// (a terminal session id, or a task run's own connection) and kept until forgotten.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vornik::ssh { struct SshConnection; }

namespace vornik::monitor {

enum class PlatformKind { Linux, Busybox, Windows, Unknown };

struct Platform {
    PlatformKind kind = PlatformKind::Unknown;
    std::string version;
};

std::string_view kind_text(PlatformKind kind);

// Probes (uname/ls, then ver, then PowerShell) unless `key` is cached; never fails.
boost::asio::awaitable<Platform> detect_platform(const std::shared_ptr<ssh::SshConnection>& connection,
                                                 const std::string& key);
void forget_platform(std::string_view key);

// The remote command line that runs `script` in Windows PowerShell.
std::string encode_powershell_command(std::string_view script);

Platform classify_platform_output(std::string_view text);
std::string first_nonempty_line(std::string_view text);

// One stamped line in logs/platform.log of the configuration directory (0600).
void append_platform_log(std::string_view message);
void append_platform_log_in(const std::filesystem::path& dir, std::string_view message);

}  // namespace vornik::monitor
