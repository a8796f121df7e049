#include "host/updater.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sys_error.hpp"
#include "host/https_fetch.hpp"
#include "host/minisign.hpp"
#include "host/semver.hpp"
#include "host/update_archive.hpp"
#include "host/window_events.hpp"

namespace vornik::host {

namespace {

constexpr char kOfflineText[] = "Закрытый контур включён - проверка обновлений отключена.";
constexpr char kNotConfiguredText[] = "обновления в этой сборке не настроены";
constexpr char kPackagedText[] =
    "Vornik установлен из пакета, поэтому обновиться на месте нельзя - скачайте новый .deb со страницы релизов.";
constexpr char kPackageName[] = "update.tar.gz";
constexpr off_t kWritebackStep = 8 << 20;

struct FoundUpdate {
    std::string version;
    std::string url;
    std::string signature;
};

// What one check found and what one download left, for the steps after it.
struct UpdaterState {
    std::mutex mutex;  // guards every member
    std::optional<UpdaterSettings> override_settings;
    std::optional<FoundUpdate> found;
    std::optional<std::filesystem::path> staged;  // a verified package, in its staging folder
    bool busy = false;                            // a download or an install is running
};

UpdaterState& state() {
    static UpdaterState s;
    return s;
}

bool offline_now() {
    const Json settings = current_settings();
    const Json* v = find_member(settings, "offline");
    return v && v->is_boolean() && v->get<bool>();
}

bool configured(const UpdaterSettings& s) { return s.endpoint.starts_with("https://") && !s.pubkey.empty(); }

std::filesystem::path install_folder(const UpdaterSettings& s) {
    if (!s.install_dir.empty()) return s.install_dir;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path(".") : exe.parent_path();
}

// A package installed by root keeps the two programs in a folder the user cannot
// write: there the download could not even be staged, so every step is refused before
// any request leaves, with the one text that tells the user what to do instead.
Result<Unit> check_install_folder_writable(const UpdaterSettings& s) {
    const auto dir = install_folder(s);
    if (::access(dir.c_str(), W_OK) == 0) return Unit{};
    const int code = errno;
    if (code == EACCES || code == EPERM || code == EROFS) return fail(kPackagedText);
    return fail(fmt::format("{}: {}", dir.string(), os_error_text(code)));
}

void remove_staging(const std::filesystem::path& package) {
    std::error_code ec;
    std::filesystem::remove_all(package.parent_path(), ec);
}

}  // namespace

Result<SemVer> manifest_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    auto v = SemVer::parse(text);
    if (!v) return fail(fmt::format("в описании обновления неверная версия {}", text));
    return v;
}

Result<Manifest> parse_manifest(const std::string& body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return fail("описание обновления - не JSON");
    const Json& m = *parsed;
    auto text = [&](const Json& obj, std::string_view key) -> std::string {
        const Json* v = find_member(obj, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    Manifest out;
    out.version = text(m, "version");
    out.notes = text(m, "notes");
    out.date = text(m, "pub_date");
    if (out.version.empty()) return fail("в описании обновления нет версии");
    const Json* platforms = find_member(m, "platforms");
    const Json* mine = platforms ? find_member(*platforms, updater_platform_key()) : nullptr;
    if (!mine || !mine->is_object()) return fail(fmt::format("в описании обновления нет сборки для {}", updater_platform_key()));
    out.url = text(*mine, "url");
    out.signature = text(*mine, "signature");
    if (!out.url.starts_with("https://")) return fail("обновление предлагается не по https");
    if (out.signature.empty()) return fail("у обновления нет подписи");
    return out;
}

namespace {

// The version a release is offered as is the manifest's, and the manifest is not
// signed: only the package and the signature's trusted comment are. So the signer
// writes the version into the trusted comment ("version:1.4.0"), and an offer counts
// only when that signed version is the manifest's; an older release's package and
// signature, served under a newer manifest version, are refused before anything is
// downloaded.
Result<SemVer> signed_version(const UpdaterSettings& settings, const std::string& signature,
                              const SemVer& manifest_says) {
    auto key = parse_minisign_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_minisign_signature(signature);
    if (!sig) return std::unexpected(sig.error());
    VORNIK_TRY(verify_minisign_comment(*sig, *key));
    auto field = minisign_comment_field(sig->trusted_comment, "version");
    if (!field) return fail("в подписи обновления нет версии (version:… в доверенном комментарии)");
    auto signed_as = manifest_version(*field);
    if (!signed_as) return fail(fmt::format("в подписи обновления неверная версия {}", *field));
    if (!(*signed_as == manifest_says) || signed_as->build != manifest_says.build)
        return fail(fmt::format("версия в подписи обновления ({}) не та, что в его описании ({})", signed_as->to_string(),
                                manifest_says.to_string()));
    return signed_as;
}

asio::awaitable<Result<Json>> run_check(const UpdaterSettings& settings, const std::string& current) {
    // Without a version of our own to compare with, any offer could be a downgrade.
    auto mine = SemVer::parse(current);
    if (!mine) co_return fail(fmt::format("версия этой сборки «{}» не разбирается - обновления не проверить", current));
    std::string body;
    HttpsLimits limits;
    limits.total = settings.check_limit;
    limits.stall = settings.check_limit;
    limits.max_bytes = settings.manifest_max_bytes;
    HttpsTrust trust{settings.ca_file};
    HttpsSink sink = [&body](std::string_view piece) -> Result<Unit> {
        body.append(piece);
        return Unit{};
    };
    auto got = co_await https_get(settings.endpoint, trust, limits, sink);
    if (!got) co_return std::unexpected(got.error());
    auto manifest = parse_manifest(body);
    if (!manifest) co_return std::unexpected(manifest.error());
    auto offered = manifest_version(manifest->version);
    if (!offered) co_return std::unexpected(offered.error());
    // Only a newer version counts: never a downgrade, never the same one again.
    if (!(*offered > *mine)) {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.found.reset();  // whatever an earlier check found is no longer offered
        co_return Json(nullptr);
    }
    if (auto signed_as = signed_version(settings, manifest->signature, *offered); !signed_as) {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.found.reset();
        co_return std::unexpected(signed_as.error());
    }
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.found = FoundUpdate{offered->to_string(), manifest->url, manifest->signature};
    }
    co_return Json{{"version", offered->to_string()},
                   {"currentVersion", current},
                   {"body", manifest->notes},
                   {"date", manifest->date}};
}

// Downloads the found package into a new 0700 folder beside the programs (so the
// final rename stays on one file system) and keeps it only when its signature holds.
asio::awaitable<Result<Unit>> run_download(const UpdaterSettings& settings, const FoundUpdate& found) {
    auto key = parse_minisign_key(settings.pubkey);
    if (!key) co_return std::unexpected(key.error());
    auto sig = parse_minisign_signature(found.signature);
    if (!sig) co_return std::unexpected(sig.error());

    std::string templ = (install_folder(settings) / ".vornik-update-XXXXXX").string();
    if (!::mkdtemp(templ.data())) co_return fail(fmt::format("{}: {}", install_folder(settings).string(), last_os_error_text()));
    const std::filesystem::path package = std::filesystem::path(templ) / kPackageName;
    Fd out(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) {
        auto text = last_os_error_text();
        remove_staging(package);
        co_return fail(fmt::format("{}: {}", package.string(), text));
    }
    HttpsLimits limits;
    limits.stall = settings.stall_limit;
    limits.max_bytes = settings.package_max_bytes;
    HttpsTrust trust{settings.ca_file};
    const int fd = out.get();
    // A prehashed signature is checked against the hash taken as the bytes arrive, so
    // the file is not read a second time.
    auto hash = std::make_shared<Blake2b512>();
    // The disk writes start while the rest downloads, so the fsync at the end has only
    // the last stretch left to wait for (and the dirty pages of a large file stay few).
    struct Written {
        off_t total = 0;
        off_t started = 0;  // writeback asked for up to here
    };
    auto written = std::make_shared<Written>();
    HttpsSink sink = [fd, hash, written](std::string_view piece) -> Result<Unit> {
        hash->update(piece.data(), piece.size());
        while (!piece.empty()) {
            ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(fmt::format("обновление не записано: {}", last_os_error_text()));
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
            written->total += n;
        }
        if (written->total - written->started >= kWritebackStep) {
            // Only a hint: an error here shows again at the fsync, which decides.
            (void)::sync_file_range(fd, written->started, written->total - written->started, SYNC_FILE_RANGE_WRITE);
            written->started = written->total;
        }
        return Unit{};
    };
    // The transfer runs on an event loop of its own on the blocking pool: one thread
    // that never hands a completion to another keeps a large file at the link's pace.
    const std::string& url = found.url;
    auto fetch = [&url, &trust, &limits, &sink]() -> Result<Unit> {
        asio::io_context io(1);
        auto done = asio::co_spawn(io, https_get(url, trust, limits, sink), asio::use_future);
        io.run();
        return done.get();
    };
    Result<Unit> got = co_await run_blocking(std::move(fetch));
    if (got && ::fsync(fd) != 0) got = fail(fmt::format("обновление не записано: {}", last_os_error_text()));
    out.reset();
    if (got && sig->prehashed) {
        got = verify_minisign_digest(hash->finish(), *sig, *key);
    } else if (got) {
        const std::filesystem::path p = package;
        auto job = [&p, &sig, &key] { return verify_minisign_file(p, *sig, *key); };
        got = co_await run_blocking(std::move(job));
    }
    if (!got) {
        remove_staging(package);
        co_return std::unexpected(got.error());
    }
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.staged) remove_staging(*s.staged);
    s.staged = package;
    co_return Unit{};
}

Result<Unit> fsync_dir(const std::filesystem::path& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d || ::fsync(d.get()) != 0) return fail(fmt::format("{}: {}", dir.string(), last_os_error_text()));
    return Unit{};
}

// Unpacks the verified package next to itself, then renames the bridge first and the
// program last, so a program that starts always finds a bridge at least as new.
Result<Unit> install_staged(const UpdaterSettings& settings, const std::filesystem::path& package) {
    const auto dir = install_folder(settings);
    const auto unpacked = package.parent_path() / "files";
    std::error_code ec;
    if (!std::filesystem::create_directory(unpacked, ec) || ec)
        return fail(fmt::format("{}: {}", unpacked.string(), ec ? error_code_text(ec) : "уже существует"));
    VORNIK_TRY(unpack_update_archive(package, unpacked));
    VORNIK_TRY(fsync_dir(unpacked));
    for (const char* name : {"vornik-rdp", "vornik"}) {
        if (::rename((unpacked / name).c_str(), (dir / name).c_str()) != 0)
            return fail(fmt::format("{}: {}", (dir / name).string(), last_os_error_text()));
    }
    return fsync_dir(dir);
}

template <typename Work>
void spawn_reply(app::CommandReply reply, Work work) {
    Runtime::instance().spawn([reply, work]() mutable -> asio::awaitable<void> {
        Result<Json> r = co_await work();
        if (r) reply.ok(*r);
        else reply.fail(Json(r.error().message()));
    });
}

// Marks the updater busy for one download or install; a second one is refused.
Result<Unit> take_busy() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.busy) return fail("обновление уже загружается или устанавливается");
    s.busy = true;
    return Unit{};
}
void release_busy() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.busy = false;
}

asio::awaitable<Result<Json>> download_step(const UpdaterSettings& settings) {
    std::optional<FoundUpdate> found;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        found = s.found;
    }
    if (!found) co_return fail("сначала проверьте наличие обновления");
    auto r = co_await run_download(settings, *found);
    if (!r) co_return std::unexpected(r.error());
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> install_step(const UpdaterSettings& settings) {
    std::optional<std::filesystem::path> staged;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        staged = s.staged;
        s.staged.reset();
    }
    if (!staged) co_return fail("обновление ещё не загружено");
    const std::filesystem::path package = *staged;
    auto job = [&settings, &package] { return install_staged(settings, package); };
    auto r = co_await run_blocking(std::move(job));
    remove_staging(package);
    if (!r) co_return std::unexpected(r.error());
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.found.reset();
    }
    co_return Json(nullptr);
}

}  // namespace

std::string updater_platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

UpdaterSettings updater_settings(const AppContext& ctx) {
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.override_settings) return *s.override_settings;
    }
    UpdaterSettings out;
    const Json* up = find_member(ctx.config.plugins, "updater");
    if (!up) return out;
    if (const Json* e = find_member(*up, "endpoints"); e && e->is_array() && !e->empty() && e->at(0).is_string())
        out.endpoint = e->at(0).get<std::string>();
    if (const Json* k = find_member(*up, "pubkey"); k && k->is_string()) out.pubkey = k->get<std::string>();
    return out;
}

void handle_updater_command(const AppContext& ctx, app::App& app, std::string_view cmd, app::CommandReply reply) {
    const bool known = cmd == "check" || cmd == "download" || cmd == "install" || cmd == "download_and_install";
    if (!known) return reply.fail(Json(fmt::format("команда plugin:updater|{} этим хостом не поддерживается", cmd)));
    // The closed circuit holds in the core too, whoever asks: no request leaves.
    if (offline_now()) return reply.fail(Json(kOfflineText));
    const UpdaterSettings settings = updater_settings(ctx);
    if (!configured(settings)) return reply.fail(Json(kNotConfiguredText));
    if (auto writable = check_install_folder_writable(settings); !writable)
        return reply.fail(Json(writable.error().message()));

    if (cmd == "check") {
        std::string current = ctx.version;
        return spawn_reply(std::move(reply), [settings, current]() -> asio::awaitable<Result<Json>> {
            co_return co_await run_check(settings, current);
        });
    }
    if (auto busy = take_busy(); !busy) return reply.fail(Json(busy.error().message()));
    const std::string which(cmd);
    spawn_reply(std::move(reply), [settings, which]() -> asio::awaitable<Result<Json>> {
        Result<Json> r = Json(nullptr);
        if (which == "download" || which == "download_and_install") r = co_await download_step(settings);
        if (r && (which == "install" || which == "download_and_install")) r = co_await install_step(settings);
        release_busy();
        co_return r;
    });
}

namespace testing {

void set_updater_settings(std::optional<UpdaterSettings> settings) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.override_settings = std::move(settings);
}

void reset_updater_state() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.found.reset();
    if (s.staged) remove_staging(*s.staged);
    s.staged.reset();
    s.busy = false;
}

}  // namespace testing

}  // namespace vornik::host
