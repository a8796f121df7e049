#include "files/tools_diff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "core/fd.hpp"
#include "core/runtime.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "files/diff.hpp"
#include "remotefs/read.hpp"
#include "term/session.hpp"

namespace vornik::files {

namespace {

std::string diff_too_large(const std::string& path) { return fmt::format("Файл {} слишком большой для сравнения", path); }

std::string diff_unreadable(const std::string& path, const std::string& why) {
    return fmt::format("Не удалось прочитать {}: {}", path, why);
}

bool diff_side_remote(const Json& side) {
    auto it = side.find("sessionId");
    return it != side.end() && it->is_string() && !it->get<std::string>().empty();
}

std::string diff_side_path(const Json& side) {
    auto it = side.find("path");
    return it != side.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string diff_side_label(const Json& side) {
    return fmt::format("{}: {}", diff_side_remote(side) ? "сервер" : "эта машина", diff_side_path(side));
}

}  // namespace

Result<std::string> read_local_diff_side(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(diff_unreadable(path, last_os_error_text()));
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kLocalDiffLimit)
        return fail(diff_too_large(path));
    // Read one byte past the bound, so a file that grew after the look is refused too.
    std::string out;
    char buf[65536];
    while (true) {
        auto n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(diff_unreadable(path, last_os_error_text()));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kLocalDiffLimit) return fail(diff_too_large(path));
    }
    if (!is_valid_utf8(out)) return fail(diff_unreadable(path, "текст не в кодировке UTF-8"));
    return out;
}

asio::awaitable<Result<std::string>> read_diff_side(app::AppState& state, const Json& side) {
    auto path = diff_side_path(side);
    if (!diff_side_remote(side)) {
        auto job = [path]() { return read_local_diff_side(path); };
        co_return co_await run_blocking(std::move(job));
    }
    auto connection = term::find_ssh_connection(state, side["sessionId"].get<std::string>());
    if (!connection) co_return fail("Сессия не подключена");
    auto read_r = co_await remotefs::read_remote_bytes(*connection, path);
    if (!read_r) co_return std::unexpected(std::move(read_r).error());
    auto read = std::move(*read_r);
    if (read.too_large) co_return fail(diff_too_large(path));
    // A file the read judges binary is compared by its bytes, so the answer says binary
    // (and whether both sides are the same) instead of comparing two empty texts.
    if (remotefs::looks_binary(read.bytes)) co_return std::move(read.bytes);
    co_return remotefs::judge_remote_text(read).content;
}

asio::awaitable<Result<Json>> tools_diff(app::AppState& state, const Json& a, const Json& b,
                                         std::optional<std::string> job_id) {
    // A compare the interface named can be stopped by tools_diff_cancel; the watch is
    // looked at between the two reads and throughout the comparison itself.
    std::optional<app::CancelRegistry::Registration> reg;
    std::string key = job_id ? diff_cancel_key(*job_id) : std::string();
    if (job_id) reg.emplace(state.cancel_jobs.register_key(key));
    struct Unregister {
        app::AppState& state;
        const std::string& key;
        std::optional<app::CancelRegistry::Registration>& reg;
        ~Unregister() {
            if (reg) state.cancel_jobs.unregister_key(key, reg->token);
        }
    } unregister{state, key, reg};
    auto stopped = [&] { return reg && reg->watch.done(); };

    auto ta = co_await read_diff_side(state, a);
    if (!ta) co_return std::unexpected(std::move(ta).error());
    if (stopped()) co_return fail(kDiffCancelled);
    auto tb = co_await read_diff_side(state, b);
    if (!tb) co_return std::unexpected(std::move(tb).error());
    if (stopped()) co_return fail(kDiffCancelled);
    auto la = diff_side_label(a), lb = diff_side_label(b);
    if (ta->find('\0') != std::string::npos || tb->find('\0') != std::string::npos)
        co_return Json{{"a", la},
                       {"b", lb},
                       {"same", *ta == *tb},
                       {"binary", true},
                       {"note", "Похоже на двоичные файлы - построчное сравнение для них бессмысленно"}};
    // The search may take its whole budget: it runs on the blocking pool, not on a
    // thread of the runtime that other commands' tasks share.
    DiffLimits limits;
    if (reg) limits.cancel = &reg->watch;
    auto job = [&]() { return diff_texts(la, *ta, lb, *tb, limits); };
    co_return co_await run_blocking(std::move(job));
}

std::string diff_cancel_key(std::string_view job_id) { return fmt::format("tools-diff:{}", job_id); }

void tools_diff_cancel(app::AppState& state, std::string_view job_id) {
    state.cancel_jobs.cancel_job(diff_cancel_key(job_id));
}

}  // namespace vornik::files
