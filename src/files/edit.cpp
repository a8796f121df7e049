#include "files/edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/fd.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "files/file_name.hpp"
#include "platform/temp_base.hpp"
#include "policy/policy.hpp"
#include "policy/session_actions.hpp"
#include "remotefs/backend.hpp"
#include "remotefs/operations.hpp"
#include "remotefs/read.hpp"
#include "remotefs/save.hpp"
#include "remotefs/scp.hpp"
#include "remotefs/stale_parts.hpp"
#include "remotefs/sftp_session.hpp"
#include "ssh/connection.hpp"
#include "store/settings.hpp"
#include "term/hooks.hpp"
#include "term/session.hpp"

namespace vornik::files {

namespace fs = std::filesystem;
using remotefs::FileBackend;

namespace {

constexpr std::string_view kEditStatusEvent = "sftp-edit-status";
constexpr std::uint32_t kEditCopyChunk = 65536;
constexpr std::size_t kEditPushPiece = 1 << 20;

void emit_edit_status(app::App& app, const std::string& session_id, const std::string& remote_path,
                      std::string_view state, std::optional<std::string> error = std::nullopt) {
    Json payload{{"sessionId", session_id}, {"remotePath", remote_path}, {"state", state}, {"error", nullptr}};
    if (error) payload["error"] = *error;
    try {
        app.emit(kEditStatusEvent, payload);
    } catch (...) {
    }
}

// What tells a save of the copy: its time, and its size and file, since file times move
// in clock ticks and a quick save can land in the tick of our own write.
struct EditStamp {
    timespec mtime{};
    off_t size = 0;
    ino_t inode = 0;
};

std::optional<EditStamp> edit_copy_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return EditStamp{st.st_mtim, st.st_size, st.st_ino};
}

bool edit_same_stamp(const std::optional<EditStamp>& a, const std::optional<EditStamp>& b) {
    if (!a || !b) return !a && !b;
    return a->mtime.tv_sec == b->mtime.tv_sec && a->mtime.tv_nsec == b->mtime.tv_nsec && a->size == b->size &&
           a->inode == b->inode;
}

Result<Unit> edit_write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Unit{};
}

struct EditRecord {
    app::App& app;
    app::AppState& state;
    std::string session_id;
    std::string remote_path;
    std::string local;
    fs::path folder;
    std::shared_ptr<EditWatch> flag;
    std::shared_ptr<ssh::SshConnection> connection;
    std::optional<std::uint64_t> base;
    std::optional<EditStamp> last_seen;
    std::optional<EditStamp> pending;
    bool conflict = false;
};

asio::awaitable<void> watch_edited_file(EditRecord& w) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (true) {
        timer.expires_after(w.pending ? edit_watch_timings().pending : edit_watch_timings().idle);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!w.flag->run.load()) {
            if (w.pending) {
                emit_edit_status(w.app, w.session_id, w.remote_path, "error",
                                 fmt::format("слежка остановлена, незалитая правка сохранена: {}", w.local));
            } else {
                std::error_code rm;
                fs::remove_all(w.folder, rm);
            }
            co_return;
        }
        if (auto t = edit_copy_stamp(w.local); t && !edit_same_stamp(t, w.last_seen)) {
            w.last_seen = t;
            w.pending = t;
        }
        if (!w.pending || w.conflict) continue;
        if (w.base) {
            auto remote = co_await remotefs::stat_remote_mtime(*w.connection, w.remote_path);
            if (!remote || !*remote) {
                emit_edit_status(w.app, w.session_id, w.remote_path, "error",
                                 "не удалось узнать версию файла на сервере - правка не залита, повторю");
                continue;
            }
            if (**remote > *w.base + 1000) {
                w.conflict = true;
                emit_edit_status(w.app, w.session_id, w.remote_path, "conflict",
                                 fmt::format("файл на сервере изменился - ваша правка не залита, чтобы не затереть "
                                             "чужую. Ваша версия сохранена: {}",
                                             w.local));
                continue;
            }
        }
        emit_edit_status(w.app, w.session_id, w.remote_path, "uploading");
        auto pushed = co_await push_edit_copy(*w.connection, w.local, w.remote_path);
        policy::record_session_action(w.session_id, "file.edit.upload", Json{{"remotePath", w.remote_path}}, pushed);
        if (!pushed) {
            emit_edit_status(w.app, w.session_id, w.remote_path, "error", pushed.error().message());
            continue;
        }
        w.pending.reset();
        w.base.reset();
        if (auto t = co_await remotefs::stat_remote_mtime(*w.connection, w.remote_path); t && *t) w.base = **t;
        emit_edit_status(w.app, w.session_id, w.remote_path, "synced");
    }
}

// Starts the editor and reaps it on a thread of its own: the editor is not waited for,
// and its end must not leave a zombie behind.
Result<Unit> start_editor(const std::string& program, const std::string& local) {
    SpawnOptions o;
    o.in = Stdio::Inherit;
    o.out = Stdio::Inherit;
    o.err = Stdio::Inherit;
    auto child = Child::spawn({program, local}, o);
    if (!child) {
        auto why = child.error().message();
        if (auto prefix = program + ": "; why.starts_with(prefix)) why.erase(0, prefix.size());
        return fail(fmt::format("не удалось запустить редактор «{}»: {}", program, why));
    }
    std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
    return Unit{};
}

// A failed start is recorded with its text and answered with it.
Result<Json> edit_refused(const std::string& session_id, const Json& detail, std::string text) {
    policy::record_session_action(session_id, "file.edit", detail, std::optional<std::string>(text));
    return fail(std::move(text));
}

}  // namespace

EditWatchTimings& edit_watch_timings() {
    static EditWatchTimings t;
    return t;
}

std::string edit_watch_key(std::string_view session_id, std::string_view remote_path) {
    std::string key(session_id);
    key += '\0';
    key += remote_path;
    return key;
}

std::string edit_copy_name(std::string_view remote_path) {
    auto p = remote_path;
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    auto cut = p.find_last_of("/\\");
    auto name = cut == std::string_view::npos ? p : p.substr(cut + 1);
    if (name.empty() || name == "..") return "file";
    return std::string(name);
}

std::string edit_program(const Json& settings, const policy::AdminPolicy& policy) {
    // The editor is a program of the user's choice run on this machine, which is what a
    // policy without local terminals takes away: then only the default opener runs, or
    // the editor the administrator forces.
    if (policy.forbid_local_terminal) {
        if (auto it = policy.settings.find("externalEditor"); it != policy.settings.end() && it->is_string()) {
            auto t = text::trim(it->get_ref<const std::string&>());
            if (!t.empty()) return std::string(t);
        }
        return "xdg-open";
    }
    if (auto it = settings.find("externalEditor"); it != settings.end() && it->is_string()) {
        auto t = text::trim(it->get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
    }
    if (const char* v = std::getenv("VISUAL")) {
        auto t = text::trim(v);
        if (!t.empty()) return std::string(t);
    }
    return "xdg-open";
}

asio::awaitable<Result<Unit>> fetch_edit_copy(ssh::SshConnection& connection, const std::string& remote_path,
                                              const std::string& local_path) {
    auto backend = co_await remotefs::probe_file_backend(connection);
    if (auto v = remotefs::validate_remote_path(remote_path); !v) co_return std::unexpected(std::move(v).error());
    if (backend == FileBackend::Scp) {
        remotefs::CancelCheck never = [] { return true; };
        remotefs::ProgressFn none;
        auto got = co_await remotefs::scp_download_file(connection, remote_path, local_path, never, none);
        if (!got) co_return std::unexpected(std::move(got).error());
        // The copy is for editing, in a folder of its own, as over SFTP: the owner writes it
        // whatever the server's bits are.
        if (::chmod(local_path.c_str(), 0600) != 0) co_return fail(last_os_error_text());
        co_return Unit{};
    }
    auto session_r = co_await remotefs::open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(std::move(session_r).error());
    auto session = std::move(*session_r);
    auto handle_r = co_await session->open(remote_path, remotefs::kOpenRead);
    if (!handle_r) co_return std::unexpected(std::move(handle_r).error());
    auto handle = std::move(*handle_r);
    Fd fd(::open(local_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        auto e = last_os_error_text();
        (void)co_await session->close(handle);
        co_return fail(e);
    }
    std::uint64_t offset = 0;
    std::optional<Error> failure;
    while (true) {
        auto got = co_await remotefs::sftp_read_at(*session, handle, offset, kEditCopyChunk);
        if (!got) {
            failure = got.error();
            break;
        }
        if (got->empty()) break;
        offset += got->size();
        if (auto w = edit_write_fd(fd.get(), *got); !w) {
            failure = w.error();
            break;
        }
    }
    (void)co_await session->close(handle);
    if (failure) {
        fd.reset();
        ::unlink(local_path.c_str());
        co_return std::unexpected(*failure);
    }
    co_return Unit{};
}

asio::awaitable<Result<Unit>> push_edit_copy(ssh::SshConnection& connection, const std::string& local_path,
                                             const std::string& remote_path) {
    auto backend = co_await remotefs::probe_file_backend(connection);
    if (auto v = remotefs::validate_remote_path(remote_path); !v) co_return std::unexpected(std::move(v).error());
    Fd fd(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) co_return fail(fmt::format("{}: {}", local_path, last_os_error_text()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) co_return fail(fmt::format("{}: {}", local_path, last_os_error_text()));
    remotefs::ByteSource source = [&fd](char* out, std::size_t max) -> Result<std::size_t> {
        while (true) {
            auto n = ::read(fd.get(), out, max);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(last_os_error_text());
        }
    };
    if (backend == FileBackend::Scp) {
        remotefs::CancelCheck never = [] { return true; };
        remotefs::ProgressFn none;
        std::optional<std::uint64_t> no_time;
        co_return co_await remotefs::scp_upload_reader(connection, remote_path, source,
                                                       static_cast<std::uint64_t>(st.st_size), 0644, no_time, never, none);
    }
    auto session_r = co_await remotefs::open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(std::move(session_r).error());
    auto session = std::move(*session_r);
    auto [folder, name] = remotefs::split_remote_path(remote_path);
    auto before = co_await session->lstat(remote_path);
    // Through a link the file it names is written in place: a rename would replace the link.
    bool through_link = before && before->permissions && (*before->permissions & 0170000) == 0120000;
    auto id = remotefs::short_random_id();
    auto target = through_link ? remote_path : remotefs::remote_temp_path(folder, remotefs::remote_part_name(name, id));
    remotefs::PartInFlight writing(target);
    if (!through_link) {
        const std::vector<std::string> targets{remote_path};
        co_await remotefs::remove_stale_parts(*session, targets);
    }
    auto handle_r = co_await session->open(target, remotefs::kOpenWrite | remotefs::kOpenCreate | remotefs::kOpenTruncate);
    if (!handle_r) co_return std::unexpected(std::move(handle_r).error());
    auto handle = std::move(*handle_r);
    std::string piece(kEditPushPiece, '\0');
    std::uint64_t offset = 0;
    Result<Unit> written = Unit{};
    while (written) {
        auto n = source(piece.data(), piece.size());
        if (!n) {
            written = std::unexpected(n.error());
            break;
        }
        if (*n == 0) break;
        auto chunk = piece.substr(0, *n);
        written = co_await session->write_all(handle, offset, chunk);
        offset += *n;
    }
    if (written) written = co_await session->fsync(handle);
    (void)co_await session->close(handle);
    if (through_link) co_return written;
    if (!written) {
        (void)co_await session->remove(target);
        co_return written;
    }
    if (before && before->permissions) (void)co_await session->set_permissions(target, *before->permissions & 07777);
    co_return co_await remotefs::sftp_replace_file(*session, target, remote_path, folder, name, id);
}

asio::awaitable<Result<Json>> sftp_edit(app::App& app, app::AppState& state, const std::string& session_id,
                                        const std::string& remote_path) {
    auto connection = term::find_ssh_connection(state, session_id);
    if (!connection) co_return fail("Сессия не подключена");
    const Json detail{{"remotePath", remote_path}};
    auto name = validate_file_name(edit_copy_name(remote_path));
    if (!name) co_return edit_refused(session_id, detail, fmt::format("не могу сохранить для правки: {}", name.error().message()));
    auto root = platform::private_temp_folder("vornik-edit");
    if (!root) co_return edit_refused(session_id, detail, fmt::format("не создать временный каталог: {}", root.error().message()));
    auto folder = *root / uuid_v4();
    if (::mkdir(folder.c_str(), 0700) != 0)
        co_return edit_refused(session_id, detail, fmt::format("не создать временный каталог: {}", last_os_error_text()));
    auto local = (folder / *name).string();
    if (auto got = co_await fetch_edit_copy(*connection, remote_path, local); !got) co_return edit_refused(session_id, detail, got.error().message());
    std::optional<std::uint64_t> base;
    if (auto t = co_await remotefs::stat_remote_mtime(*connection, remote_path); t && *t) base = **t;
    // Taken before the editor starts: an editor that saves at once must still count as a change.
    auto seen = edit_copy_stamp(local);
    auto program = edit_program(store::load_effective_settings(), policy::admin_policy());
    if (auto started = start_editor(program, local); !started) co_return edit_refused(session_id, detail, started.error().message());
    emit_edit_status(app, session_id, remote_path, "opened");
    auto flag = std::make_shared<EditWatch>();
    {
        auto g = state.edit_watches.lock_or_recover();
        auto& slot = (*g)[edit_watch_key(session_id, remote_path)];
        if (slot) slot->run.store(false);
        slot = flag;
    }
    auto record = std::make_shared<EditRecord>(EditRecord{app, state, session_id, remote_path, local, folder, flag,
                                                          connection, base, seen, std::nullopt, false});
    Runtime::instance().spawn([record]() { return watch_edited_file(*record); });
    policy::record_session_action(session_id, "file.edit", detail, std::nullopt);
    co_return Json(nullptr);
}

Json sftp_edit_stop(app::App& app, app::AppState& state, const std::string& session_id, const std::string& remote_path) {
    {
        auto g = state.edit_watches.lock_or_recover();
        if (auto it = g->find(edit_watch_key(session_id, remote_path)); it != g->end()) {
            if (it->second) it->second->run.store(false);
            g->erase(it);
        }
    }
    emit_edit_status(app, session_id, remote_path, "stopped");
    return Json(nullptr);
}

void stop_session_edit_watches(app::AppState& state, std::string_view session_id) {
    auto prefix = std::string(session_id) + '\0';
    auto g = state.edit_watches.lock_or_recover();
    for (auto it = g->lower_bound(prefix); it != g->end() && it->first.starts_with(prefix);) {
        if (it->second) it->second->run.store(false);
        it = g->erase(it);
    }
}

void install_edit_hooks() {
    term::term_hooks().stop_edit_watches = [](app::AppState& state, std::string_view session_id) {
        stop_session_edit_watches(state, session_id);
    };
}

}  // namespace vornik::files
