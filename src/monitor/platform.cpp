#include "monitor/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "app/lock.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "monitor/remote.hpp"
#include "ssh/connection.hpp"
#include "store/config_dir.hpp"
#include "store/diagnostic_log.hpp"

namespace vornik::monitor {

namespace {

app::Guarded<std::map<std::string, Platform, std::less<>>>& platform_cache() {
    // Never destroyed: a sampler task on the runtime may still look the platform up at exit.
    static auto* cache = new app::Guarded<std::map<std::string, Platform, std::less<>>>();
    return *cache;
}

// Lines at line feeds, a carriage return before each dropped.
std::vector<std::string_view> platform_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        out.push_back(piece);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string strip_brackets(std::string_view line) {
    while (!line.empty() && (line.front() == '[' || line.front() == ']')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '[' || line.back() == ']')) line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

std::string_view kind_text(PlatformKind kind) {
    switch (kind) {
        case PlatformKind::Linux: return "linux";
        case PlatformKind::Busybox: return "busybox";
        case PlatformKind::Windows: return "windows";
        case PlatformKind::Unknown: break;
    }
    return "unknown";
}

std::string first_nonempty_line(std::string_view text) {
    for (auto line : platform_lines(text)) {
        auto t = text::trim(line);
        if (!t.empty()) return std::string(t);
    }
    return {};
}

Platform classify_platform_output(std::string_view text) {
    auto t = text::trim(text);
    auto l = text::to_lower(t);
    if (l.find("busybox") != std::string::npos) return {PlatformKind::Busybox, first_nonempty_line(t)};
    if (l.find("windows_nt") != std::string::npos || l.find("microsoft windows") != std::string::npos) {
        for (auto line : platform_lines(t)) {
            auto lt = text::trim(line);
            if (text::to_lower(lt).find("microsoft windows") != std::string::npos) return {PlatformKind::Windows, strip_brackets(lt)};
        }
        return {PlatformKind::Windows, "Windows"};
    }
    if (l.starts_with("linux") || l.find("\nlinux") != std::string::npos) return {PlatformKind::Linux, first_nonempty_line(t)};
    for (const char* unix_name : {"darwin", "freebsd", "openbsd", "netbsd", "sunos", "aix"})
        if (l.starts_with(unix_name)) return {PlatformKind::Linux, first_nonempty_line(t)};
    return {PlatformKind::Unknown, first_nonempty_line(t)};
}

std::string encode_powershell_command(std::string_view script) {
    std::string s = "$ProgressPreference='SilentlyContinue'; ";
    s += script;
    auto units = utf8_to_utf16(s);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xff));
        bytes.push_back(static_cast<char>((u >> 8) & 0xff));
    }
    return "powershell -NoProfile -NonInteractive -EncodedCommand " + base64_encode(std::string_view(bytes));
}

void append_platform_log_in(const std::filesystem::path& dir, std::string_view message) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return;
    auto path = dir / "platform.log";
    // The probes' output may name the host's users and paths: owner-only, like the other logs.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    auto line = fmt::format("{} {}\n", store::format_log_timestamp(), message);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void append_platform_log(std::string_view message) { append_platform_log_in(store::config_dir() / "logs", message); }

boost::asio::awaitable<Platform> detect_platform(const std::shared_ptr<ssh::SshConnection>& connection_ref,
                                                 const std::string& key_ref) {
    std::shared_ptr<ssh::SshConnection> connection = connection_ref;
    std::string key = key_ref;
    {
        auto g = platform_cache().lock_or_recover();
        if (auto it = g->find(key); it != g->end()) co_return it->second;
    }
    const auto limit = limits().probe;
    static const std::string posix_probe = "uname -sr 2>/dev/null; ls --help 2>&1 | head -n 1";
    auto posix = co_await run_limited(connection, posix_probe, limit);
    std::string report;
    Platform candidate;
    if (posix) {
        report = fmt::format("код {}; вывод [{}]; ошибки [{}]", posix->code, text::trim(posix->stdout_text),
                             text::trim(posix->stderr_text));
        candidate = classify_platform_output(posix->stdout_text);
    } else {
        report = fmt::format("не выполнился: {}", posix.error().message());
    }
    if (candidate.kind == PlatformKind::Unknown) {
        static const std::string ver = "ver";
        auto r = co_await run_limited(connection, ver, limit);
        if (r) {
            auto p = classify_platform_output(r->stdout_text);
            if (p.kind == PlatformKind::Windows) candidate = std::move(p);
        }
    }
    if (candidate.kind == PlatformKind::Unknown) {
        auto command = encode_powershell_command("[Environment]::OSVersion.VersionString");
        auto r = co_await run_limited(connection, command, limit);
        if (r) {
            auto p = classify_platform_output(r->stdout_text);
            if (p.kind == PlatformKind::Windows) candidate = std::move(p);
        }
    }
    if (candidate.kind != PlatformKind::Unknown)
        append_platform_log(fmt::format("система: {} ({})", kind_text(candidate.kind), candidate.version));
    else
        append_platform_log(fmt::format("систему опознать не удалось; зонд POSIX: {}", report));
    // A session that closed while probing keeps nothing: its entry was forgotten already.
    if (connection && connection->close_raised()) co_return candidate;
    {
        auto g = platform_cache().lock_or_recover();
        (*g)[key] = candidate;
    }
    co_return candidate;
}

void forget_platform(std::string_view key) {
    auto g = platform_cache().lock_or_recover();
    if (auto it = g->find(key); it != g->end()) g->erase(it);
}

}  // namespace vornik::monitor
