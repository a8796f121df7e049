#include "remotefs/operations.hpp"

#include <fmt/format.h>

#include "core/shell.hpp"
#include "core/text.hpp"
#include "remotefs/listing.hpp"
#include "remotefs/sftp_session.hpp"
#include "ssh/client.hpp"

namespace vornik::remotefs {

std::string strip_trailing_slashes(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string octal_text(std::uint32_t v) { return fmt::format("{:o}", v); }

asio::awaitable<Result<Unit>> make_remote_dir(ssh::SshConnection& connection, const std::string& path) {
    auto backend = co_await probe_file_backend(connection);
    if (auto try_r = validate_remote_path(path); !try_r) co_return std::unexpected(std::move(try_r).error());
    if (backend == FileBackend::Scp) co_return co_await run_remote_checked(connection, fmt::format("mkdir -p -- {}", shell_quote(path)));
    auto session_r = co_await open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(std::move(session_r).error());
    auto session = std::move(*session_r);
    co_return co_await session->mkdir(path);
}

asio::awaitable<Result<std::optional<std::uint64_t>>> stat_remote_mtime(ssh::SshConnection& connection,
                                                                        const std::string& path) {
    auto backend = co_await probe_file_backend(connection);
    if (auto try_r = validate_remote_path(path); !try_r) co_return std::unexpected(std::move(try_r).error());
    if (backend == FileBackend::Scp) {
        auto q = shell_quote(path);
        auto out = co_await ssh::run_remote_command(
            *connection.client, fmt::format("stat -c %Y -- {} 2>/dev/null || stat -f %m {} 2>/dev/null || true", q, q));
        if (!out) co_return std::unexpected(out.error());
        unsigned long long secs = 0;
        if (!text::parse_decimal(text::trim(out->stdout_text), ~0ull / 1000, secs)) co_return std::optional<std::uint64_t>{};
        co_return std::optional<std::uint64_t>(secs * 1000);
    }
    auto session_r = co_await open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(std::move(session_r).error());
    auto session = std::move(*session_r);
    auto a_r = co_await session->stat(path);
    if (!a_r) co_return std::unexpected(std::move(a_r).error());
    auto a = std::move(*a_r);
    if (!a.mtime) co_return std::optional<std::uint64_t>{};
    co_return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*a.mtime) * 1000);
}

namespace {
asio::awaitable<Result<Unit>> sftp_remove_tree(SftpSession& s, const std::string& start) {
    struct Pending {
        std::string path;
        unsigned depth;
    };
    std::vector<Pending> stack{{start, 0}};
    std::vector<std::string> read;
    while (!stack.empty()) {
        auto dir = std::move(stack.back());
        stack.pop_back();
        if (dir.depth > kMaxRemoveDepth)
            co_return fail(fmt::format("Слишком глубокая вложенность в «{}» (больше {} уровней) - удаление остановлено",
                                       dir.path, kMaxRemoveDepth));
        auto names = co_await s.read_dir(dir.path);
        if (!names) co_return fail(fmt::format("Не удалось прочитать «{}»: {}", dir.path, names.error().message()));
        for (auto& n : *names) {
            if (n.filename == "." || n.filename == "..") continue;
            auto child = join_remote(dir.path, n.filename);
            if (n.attrs.permissions && (*n.attrs.permissions & 0170000) == 0040000) {
                stack.push_back({child, dir.depth + 1});
                continue;
            }
            if (auto r = co_await s.remove(child); !r)
                co_return fail(fmt::format("Не удалось удалить «{}»: {}", child, r.error().message()));
        }
        read.push_back(dir.path);
    }
    for (auto it = read.rbegin(); it != read.rend(); ++it) {
        if (auto r = co_await s.rmdir(*it); !r)
            co_return fail(fmt::format("Не удалось удалить каталог «{}»: {}", *it, r.error().message()));
    }
    co_return Unit{};
}
}  // namespace

asio::awaitable<Result<Unit>> remove_remote_path(ssh::SshConnection& connection, const std::string& path_in, bool is_dir) {
    auto backend = co_await probe_file_backend(connection);
    if (auto try_r = validate_remote_path(path_in); !try_r) co_return std::unexpected(std::move(try_r).error());
    // A trailing slash makes both OPENDIR and the shell's rm go through a link to the
    // folder it names, emptying the linked folder: the path is taken without it.
    std::string path = strip_trailing_slashes(path_in);
    if (backend == FileBackend::Scp) {
        auto cmd = is_dir ? fmt::format("rm -rf -- {}", shell_quote(path)) : fmt::format("rm -f -- {}", shell_quote(path));
        co_return co_await run_remote_checked(connection, cmd);
    }
    auto session_r = co_await open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(std::move(session_r).error());
    auto session = std::move(*session_r);
    if (!is_dir) co_return co_await session->remove(path);
    // The start is looked at without following it: a link (or file) goes with one removal.
    auto start = co_await session->lstat(path);
    if (start && !(start->permissions && (*start->permissions & 0170000) == 0040000)) co_return co_await session->remove(path);
    co_return co_await sftp_remove_tree(*session, path);
}

asio::awaitable<Result<Unit>> rename_remote_path(ssh::SshConnection& connection, const std::string& from, const std::string& to) {
    auto backend = co_await probe_file_backend(connection);
    if (auto try_r = validate_remote_path(from); !try_r) co_return std::unexpected(std::move(try_r).error());
    if (auto try_r = validate_remote_path(to); !try_r) co_return std::unexpected(std::move(try_r).error());
    if (backend == FileBackend::Scp) {
        // mv would replace the target or move into a folder of that name; the SFTP
        // rename refuses both, and so does this.
        auto q = shell_quote(to);
        auto taken = fmt::format("на сервере уже есть «{}»", to);
        auto cmd = fmt::format("if [ -e {0} ] || [ -L {0} ]; then printf '%s\\n' {1} >&2; exit 1; fi; mv -- {2} {0}", q,
                               shell_quote(taken), shell_quote(from));
        co_return co_await run_remote_checked(connection, cmd);
    }
    auto session_r = co_await open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(std::move(session_r).error());
    auto session = std::move(*session_r);
    co_return co_await session->rename(from, to);
}

asio::awaitable<Result<Unit>> chmod_remote_path(ssh::SshConnection& connection, const std::string& path, std::uint32_t mode) {
    auto backend = co_await probe_file_backend(connection);
    if (auto try_r = validate_remote_path(path); !try_r) co_return std::unexpected(std::move(try_r).error());
    if (backend == FileBackend::Scp)
        co_return co_await run_remote_checked(connection, fmt::format("chmod {} -- {}", octal_text(mode & 0777), shell_quote(path)));
    auto session_r = co_await open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(std::move(session_r).error());
    auto session = std::move(*session_r);
    auto a_r = co_await session->lstat(path);
    if (!a_r) co_return std::unexpected(std::move(a_r).error());
    auto a = std::move(*a_r);
    std::uint32_t p = (a.permissions.value_or(0) & ~0777u) | (mode & 0777u);
    co_return co_await session->set_permissions(path, p);
}

}  // namespace vornik::remotefs
