#include "remotefs/save.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "remotefs/scp.hpp"

namespace vornik::remotefs {

std::string save_temp_name(std::string_view name, std::string_view id, std::string_view kind) {
    // Cut as an upload's: the full name of a long target would pass the 255 bytes a name
    // may have, and the save would fail for nothing.
    return fmt::format(".{}.vornik-{}.{}", utf8_truncate(name, 200), id, kind);
}

std::string convert_line_ends(const std::string& content, const std::string& eol) {
    if (eol != "crlf") return content;
    std::string out;
    out.reserve(content.size() + content.size() / 16);
    for (char c : content) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

asio::awaitable<Result<Unit>> sftp_replace_file(SftpSession& s, const std::string& temp_path, const std::string& target_path,
                                                const std::string& folder, const std::string& name, const std::string& id) {
    // Where the server offers it, one request replaces the target atomically: no moment
    // without a target, and one round trip instead of four. Refused (a file system that
    // cannot rename over a file), the steps below still get their chance.
    if (s.extensions().posix_rename) {
        auto body = SftpWriter().str("posix-rename@openssh.com").str(temp_path).str(target_path).take();
        if (auto r = co_await s.call_ok(fxp::kExtended, body); r) co_return Unit{};
    }
    if (auto r = co_await s.rename(temp_path, target_path); r) co_return Unit{};
    auto backup = fmt::format("{}/{}", folder, save_temp_name(name, id, "bak"));
    if (auto aside = co_await s.rename(target_path, backup); !aside) {
        (void)co_await s.remove(temp_path);
        co_return fail(fmt::format("не удалось освободить место для нового файла: {}", aside.error().message()));
    }
    auto in = co_await s.rename(temp_path, target_path);
    if (in) {
        (void)co_await s.remove(backup);
        co_return Unit{};
    }
    auto e = in.error().message();
    if (auto back = co_await s.rename(backup, target_path); back) {
        (void)co_await s.remove(temp_path);
        co_return fail(fmt::format("не удалось сохранить файл: {}", e));
    }
    co_return fail(fmt::format("новый файл не встал на место ({}), а прежний остался под именем {} - перенесите его вручную", e,
                               backup));
}

namespace {
// Links followed in a row before a save gives up, as the kernel's own limit.
constexpr int kMostLinksFollowed = 40;

bool is_link(const SftpAttrs& a) { return a.permissions && (*a.permissions & 0170000) == 0120000; }
}  // namespace

asio::awaitable<Result<std::string>> sftp_final_target(SftpSession& s, const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops <= kMostLinksFollowed; ++hops) {
        auto l = co_await s.lstat(at);
        // Nothing there (a dangling link's target, a new file): this is where it goes.
        if (!l || !is_link(*l)) co_return at;
        auto text = co_await s.readlink(at);
        if (!text || text->empty()) break;
        if (text->front() == '/') {
            at = *text;
        } else {
            // Relative to the link's own folder, as the kernel reads it; the server
            // resolves any ".." there itself.
            auto cut = at.rfind('/');
            at = (cut == std::string::npos ? std::string() : at.substr(0, cut + 1)) + *text;
        }
    }
    co_return fail("ссылку на сервере не разрешить");
}

asio::awaitable<Result<Json>> write_remote_text(ssh::SshConnection& connection, const std::string& remote_path,
                                                const std::string& content, const std::string& eol,
                                                std::uint64_t base_time, std::uint32_t mode) {
    auto backend = co_await probe_file_backend(connection);
    if (auto try_r = validate_remote_path(remote_path); !try_r) co_return std::unexpected(std::move(try_r).error());
    if (backend == FileBackend::Scp) {
        auto bytes = convert_line_ends(content, eol);
        std::size_t pos = 0;
        ByteSource source = [&bytes, &pos](char* out, std::size_t max) -> Result<std::size_t> {
            std::size_t n = std::min(max, bytes.size() - pos);
            std::copy_n(bytes.data() + pos, n, out);
            pos += n;
            return n;
        };
        CancelCheck never = [] { return true; };
        ProgressFn none;
        std::optional<std::uint64_t> no_time;
        if (auto try_r = co_await scp_upload_reader(connection, remote_path, source, bytes.size(), mode, no_time, never, none); !try_r) co_return std::unexpected(std::move(try_r).error());
        co_return Json{{"ok", true}, {"mtime", base_time}};
    }
    auto session_r = co_await open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(std::move(session_r).error());
    auto session = std::move(*session_r);
    auto current = co_await session->stat(remote_path);
    if (current && current->mtime && *current->mtime != 0 && base_time != 0) {
        std::uint64_t t = static_cast<std::uint64_t>(*current->mtime) * 1000;
        std::uint64_t d = t > base_time ? t - base_time : base_time - t;
        if (d > 1000) co_return Json{{"conflict", true}, {"ok", false}};
    }
    // A folder at the target (or a link to one) would be moved aside and replaced by
    // the file; the shell's save refuses it with the same words, so does this one.
    if (current && current->permissions && (*current->permissions & 0170000) == 0040000)
        co_return fail("на сервере с этим именем каталог");
    auto bytes = convert_line_ends(content, eol);
    // Through a link the file it leads to is replaced and the link stays, as over SCP and
    // in an external editor: the temporary file, the kept bits and the rename are the
    // final target's.
    auto target_r = co_await sftp_final_target(*session, remote_path);
    if (!target_r) co_return std::unexpected(std::move(target_r).error());
    const std::string target = std::move(*target_r);
    auto [folder, name] = split_remote_path(target);
    auto id = short_random_id();
    auto temp = fmt::format("{}/{}", folder, save_temp_name(name, id, "tmp"));
    std::optional<std::uint32_t> apply;
    if (mode & 0777) apply = mode & 0777;
    else if (auto l = co_await session->lstat(target); l && l->permissions) apply = *l->permissions & 0777;
    auto handle_r = co_await session->open(temp, kOpenWrite | kOpenCreate | kOpenTruncate);
    if (!handle_r) co_return std::unexpected(std::move(handle_r).error());
    auto handle = std::move(*handle_r);
    auto written = co_await session->write_all(handle, 0, bytes);
    if (written) written = co_await session->fsync(handle);
    (void)co_await session->close(handle);
    if (!written) {
        // Not left behind: a failed save must not litter the folder with its attempt.
        (void)co_await session->remove(temp);
        co_return std::unexpected(written.error());
    }
    if (apply) {
        std::uint32_t keep = 0;
        if (auto l = co_await session->lstat(temp); l && l->permissions) keep = *l->permissions & ~0777u;
        if (auto set = co_await session->set_permissions(temp, keep | *apply); !set) {
            (void)co_await session->remove(temp);
            co_return fail(fmt::format("не удалось сохранить права файла: {}", set.error().message()));
        }
    }
    if (auto try_r = co_await sftp_replace_file(*session, temp, target, folder, name, id); !try_r) co_return std::unexpected(std::move(try_r).error());
    std::uint64_t mtime = base_time;
    if (auto after = co_await session->stat(remote_path); after && after->mtime) mtime = static_cast<std::uint64_t>(*after->mtime) * 1000;
    co_return Json{{"ok", true}, {"mtime", mtime}};
}

}  // namespace vornik::remotefs
