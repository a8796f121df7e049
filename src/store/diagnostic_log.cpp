#include "store/diagnostic_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "store/config_dir.hpp"

namespace vornik::store {

std::string format_log_timestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    auto secs = duration_cast<seconds>(at.time_since_epoch()).count();
    if (secs < 0) secs = 0;
    sys_days day{days{secs / 86400}};
    year_month_day ymd{day};
    auto rest = secs % 86400;
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), rest / 3600, (rest / 60) % 60, rest % 60);
}

std::string format_log_timestamp() { return format_log_timestamp(std::chrono::system_clock::now()); }

namespace {
// Two callers that both saw an oversized file would both rename it, and the second
// would move a one-line file over the full previous generation: the size check, the
// move and the write happen under one lock of the process.
std::mutex& diagnostic_log_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void append_diagnostic_log_in(const std::filesystem::path& dir, std::string_view message) {
    std::lock_guard lock(diagnostic_log_mutex());
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return;
        // The log names hosts and users: only its owner reads the folder.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
    auto path = dir / "rdp.log";
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kDiagnosticLogLimit) std::filesystem::rename(path, dir / "rdp.log.1", ec);  // a failed move keeps appending
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line, so lines of concurrent callers never interleave.
    auto line = fmt::format("{} {}\n", format_log_timestamp(), message);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void append_diagnostic_log(std::string_view message) { append_diagnostic_log_in(config_dir() / "logs", message); }

}  // namespace vornik::store
