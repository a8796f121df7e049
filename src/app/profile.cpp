#include "app/profile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/sys_error.hpp"
#include "host/context.hpp"

namespace vornik::app {

namespace fs = std::filesystem;

namespace {

// Held until the process ends; the kernel drops the lock with the descriptor.
Fd& profile_lock() {
    static Fd* fd = new Fd();
    return *fd;
}

void report_unavailable(const fs::path& dir, const std::string& reason) {
    std::string line = fmt::format("профиль {}: замок недоступен, работаем без него: {}\n", dir.string(), reason);
    std::fputs(line.c_str(), stderr);
}

}  // namespace

LockOutcome try_lock_profile(const fs::path& dir, const LockTiming& timing) {
    fs::path path = dir / "vornik.lock";
    // Never truncated: the content means nothing, only the lock does.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        report_unavailable(dir, last_os_error_text());
        return LockOutcome::Unavailable;
    }
    auto deadline = std::chrono::steady_clock::now() + timing.give_up_after;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            profile_lock() = std::move(fd);
            return LockOutcome::Locked;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            report_unavailable(dir, os_error_text(err));
            return LockOutcome::Unavailable;
        }
        if (std::chrono::steady_clock::now() >= deadline) return LockOutcome::HeldElsewhere;
        std::this_thread::sleep_for(timing.retry_every);
    }
}

std::string profile_in_use_text(const fs::path& dir) {
    return fmt::format(
        "Vornik уже открыт с этим профилем:\n{}\n\nВторой экземпляр не запускается: два процесса переписывали бы "
        "серверы и пароли друг другу, и изменения одного молча пропадали бы. Переключитесь на открытое окно - оно "
        "может быть свёрнуто или спрятано в трей: значок Vornik рядом с часами.",
        dir.string());
}

LockOutcome acquire_profile_lock(host::Host& host, const fs::path& dir) {
    if (auto outcome = try_lock_profile(dir); outcome != LockOutcome::HeldElsewhere) return outcome;
    host.show_blocking_message("Vornik уже запущен", profile_in_use_text(dir));
    std::fflush(nullptr);
    // No further setup and no orderly shutdown: the other process owns the profile.
    std::_Exit(0);
}

std::optional<std::string> write_schema_file(const fs::path& dir) {
    Json doc = {{"app", host::kAppVersion}, {"version", kCurrentSchemaVersion}};
    std::string text = to_pretty_json(doc);
    fs::path path = dir / "schema.json";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return last_os_error_text();
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd.get(), text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? last_os_error_text() : std::string("failed to write whole buffer");
        done += static_cast<std::size_t>(w);
    }
    return std::nullopt;
}

Result<fs::path> backup_profile_files(const fs::path& dir, std::uint64_t version) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    if (secs < 0) secs = 0;
    fs::path backups = dir / "backups";
    fs::path copy = backups / fmt::format("pre-schema-{}-{}", version, secs);
    std::error_code ec;
    fs::create_directories(copy, ec);
    if (ec) return fail(error_code_text(ec));
    // The copy holds secrets like the profile itself.
    ::chmod(backups.c_str(), 0700);
    ::chmod(copy.c_str(), 0700);
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(error_code_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        if (!it->is_regular_file(sec)) continue;  // follows links; folders are not copied
        fs::copy_file(it->path(), copy / it->path().filename(), fs::copy_options::overwrite_existing, sec);
        if (sec) return fail(error_code_text(sec));
    }
    return copy;
}

Result<std::uint64_t> migration_step(std::uint64_t version) {
    return fail(fmt::format("нет шага миграции со схемы {}", version));
}

std::optional<std::string> evaluate_profile_schema(const fs::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;  // nothing to check
    fs::path path = dir / "schema.json";
    std::optional<std::uint64_t> version;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        if (!in.bad()) {
            auto parsed = parse_json(ss.str());
            if (parsed && parsed->is_object()) {
                if (const Json* v = find_member(*parsed, "version")) version = as_unsigned_integer(*v);
            }
        }
    }
    if (!version) {
        struct stat fst{};
        // Only a missing file is written; a damaged one is the user's to look at.
        if (::stat(path.c_str(), &fst) != 0) return write_schema_file(dir);
        return std::nullopt;
    }
    const std::uint64_t current = kCurrentSchemaVersion;
    if (*version == current) return std::nullopt;
    if (*version > current)
        return fmt::format(
            "Профиль сохранён более новой версией Vornik (схема {}, эта версия понимает {}). Обновите приложение - "
            "иначе часть настроек потеряется при первой же записи.",
            *version, current);
    auto copy = backup_profile_files(dir, *version);
    if (!copy) return copy.error().message();
    for (std::uint64_t v = *version; v < current;) {
        auto next = migration_step(v);
        if (!next)
            return fmt::format("Миграция профиля со схемы {} не удалась: {}. Копия до миграции: {}", v,
                               next.error().message(), copy->string());
        v = *next;
    }
    return write_schema_file(dir);
}

std::optional<std::string> check_profile_schema(host::Host& host, const fs::path& dir) {
    auto err = evaluate_profile_schema(dir);
    if (err) host.show_blocking_message("Vornik - профиль несовместим", *err);
    return err;
}

}  // namespace vornik::app
