#include "remotefs/stale_parts.hpp"

#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/notify.hpp"
#include "core/shell.hpp"
#include "core/utf8.hpp"
#include "remotefs/scp.hpp"
#include "remotefs/sftp_session.hpp"

namespace vornik::remotefs {

namespace {

constexpr std::string_view kMiddle = ".vornik-";
constexpr std::string_view kEnd = ".part";
constexpr std::size_t kIdDigits = 8;
constexpr std::size_t kKeptName = 200;  // as remote_part_name cuts it

struct InFlight {
    std::mutex mutex;  // guards paths
    std::multiset<std::string> paths;
};

InFlight& in_flight() {
    static auto* set = new InFlight;  // never destroyed: uploads may end after main's statics
    return *set;
}

bool lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::optional<std::string_view> stale_part_target(std::string_view entry) {
    const std::size_t tail = kMiddle.size() + kIdDigits + kEnd.size();
    if (entry.size() < 1 + 1 + tail || entry.front() != '.') return std::nullopt;
    if (!entry.ends_with(kEnd)) return std::nullopt;
    auto middle_at = entry.size() - tail;
    if (entry.substr(middle_at, kMiddle.size()) != kMiddle) return std::nullopt;
    if (!lower_hex(entry.substr(middle_at + kMiddle.size(), kIdDigits))) return std::nullopt;
    return entry.substr(1, middle_at - 1);
}

bool is_part_of(std::string_view entry, std::string_view target_name) {
    auto t = stale_part_target(entry);
    return t && *t == utf8_truncate(target_name, kKeptName);
}

PartInFlight::PartInFlight(std::string path) : m_path(std::move(path)) {
    auto& f = in_flight();
    std::lock_guard l(f.mutex);
    f.paths.insert(m_path);
}

PartInFlight::~PartInFlight() {
    auto& f = in_flight();
    std::lock_guard l(f.mutex);
    if (auto it = f.paths.find(m_path); it != f.paths.end()) f.paths.erase(it);
}

bool part_in_flight(const std::string& path) {
    auto& f = in_flight();
    std::lock_guard l(f.mutex);
    return f.paths.count(path) > 0;
}

std::string stale_part_cleanup(const std::string& folder, const std::string& name) {
    // The glob's fixed parts are quoted, its eight digits are not: the shell matches
    // exactly our names and nothing a user could have called a file.
    std::string pattern = shell_quote(remote_temp_path(folder, fmt::format(".{}{}", utf8_truncate(name, kKeptName), kMiddle)));
    for (std::size_t i = 0; i < kIdDigits; ++i) pattern += "[0-9a-f]";
    pattern += shell_quote(kEnd);
    std::vector<std::string> keep;
    {
        auto& f = in_flight();
        std::lock_guard l(f.mutex);
        for (const auto& p : f.paths) {
            auto [pf, pn] = split_remote_path(p);
            if (pf == folder && is_part_of(pn, name)) keep.push_back(shell_quote(p));
        }
    }
    std::string kept;
    for (std::size_t i = 0; i < keep.size(); ++i) kept += (i ? "|" : "") + keep[i];
    std::string arms = keep.empty() ? std::string() : kept + ") ;; ";
    return fmt::format("for p in {}; do case $p in {}*) [ -f \"$p\" ] && rm -f -- \"$p\";; esac; done 2>/dev/null; ", pattern,
                       arms);
}

namespace {

// Folders read at once: each read costs a few round trips, and a tree's worth one after
// another would add them all up before the first file goes.
constexpr std::size_t kFoldersAtOnce = 32;

struct StaleRun {
    SftpSession* session = nullptr;
    std::vector<std::pair<std::string, std::set<std::string>>> folders;  // folder, cut target names
    std::size_t next = 0;
    std::size_t finished = 0;
    AsyncNotify done;
};

boost::asio::awaitable<void> clear_folders(std::shared_ptr<StaleRun> run) {
    while (run->next < run->folders.size()) {
        const auto& [folder, names] = run->folders[run->next++];
        auto listed = co_await run->session->read_dir(folder);
        if (!listed) continue;
        std::vector<std::uint32_t> removals;
        for (const auto& n : *listed) {
            auto target = stale_part_target(n.filename);
            if (!target || !names.count(std::string(*target))) continue;
            // A regular file only: a folder or link of that name is nobody's upload.
            if (!n.attrs.permissions || (*n.attrs.permissions & 0170000) != 0100000) continue;
            auto path = remote_temp_path(folder, n.filename);
            if (part_in_flight(path)) continue;
            auto id = co_await run->session->send(fxp::kRemove, SftpWriter().str(path).take());
            if (id) removals.push_back(*id);
        }
        for (auto id : removals) (void)co_await run->session->reply(id);
    }
    ++run->finished;
    run->done.notify_all();
}

}  // namespace

boost::asio::awaitable<void> remove_stale_parts(SftpSession& session, const std::vector<std::string>& remote_paths,
                                                std::set<std::string> new_folders) {
    std::map<std::string, std::set<std::string>> by_folder;
    for (const auto& p : remote_paths) {
        auto [folder, name] = split_remote_path(p);
        if (new_folders.count(folder)) continue;  // made by this upload: nothing can be left in it
        by_folder[folder].insert(std::string(utf8_truncate(name, kKeptName)));
    }
    if (by_folder.empty()) co_return;
    auto run = std::make_shared<StaleRun>();
    run->session = &session;
    run->folders.assign(by_folder.begin(), by_folder.end());
    // The readers share the session, whose requests and replies may interleave; they run
    // on this task's executor, one step at a time.
    const std::size_t readers = std::min(kFoldersAtOnce, run->folders.size());
    auto ex = co_await boost::asio::this_coro::executor;
    for (std::size_t i = 0; i < readers; ++i) boost::asio::co_spawn(ex, clear_folders(run), boost::asio::detached);
    while (true) {
        auto gen = run->done.generation();
        if (run->finished == readers) break;
        co_await run->done.async_wait(gen, boost::asio::use_awaitable);
    }
}

}  // namespace vornik::remotefs
