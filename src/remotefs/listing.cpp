#include "remotefs/listing.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "core/shell.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "remotefs/shell_listing.hpp"
#include "remotefs/sftp_session.hpp"
#include "ssh/client.hpp"

namespace vornik::remotefs {

namespace {
// Link lookups kept in flight together while a folder is examined (two requests each).
constexpr std::size_t kLinkWindow = 64;
// What a shell listing may print before the rest is cut: far beyond any folder the tree
// walks take (50,000 files), and a bound on one command's memory.
constexpr std::size_t kShellListingCap = 32u << 20;

// The standard output of `command` byte for byte (run_remote_command's text is made
// UTF-8, which would change a name), at most `cap` bytes.
asio::awaitable<Result<std::pair<ssh::ExecOutput, std::string>>> run_raw(ssh::SshConnection& connection,
                                                                         const std::string& command, std::size_t cap) {
    auto raw = std::make_shared<std::string>();
    ssh::OutputCallback keep = [raw, cap](std::string_view piece) {
        if (raw->size() < cap) raw->append(piece.substr(0, cap - raw->size()));
    };
    auto out = co_await ssh::run_remote_command_streaming(*connection.client, command, std::nullopt, keep);
    if (!out) co_return std::unexpected(out.error());
    co_return std::pair{std::move(*out), std::move(*raw)};
}

// The folder `pwd -P` printed: its one line feed taken off, nothing else (a folder's name
// may end in blanks). None when that is no absolute path.
std::optional<std::string> printed_folder(std::string out) {
    if (out.empty() || out.back() != '\n') return std::nullopt;
    out.pop_back();
    if (out.empty() || out.front() != '/') return std::nullopt;
    return out;
}
}  // namespace

std::string unreadable_shown(std::string_view name) {
    if (name.ends_with(kUnreadableMark)) name.remove_suffix(kUnreadableMark.size());
    return std::string(name);
}

Json to_json(const RemoteEntry& e) {
    Json j{{"name", e.name},
                {"type", e.type},
                {"size", e.size},
                {"mtime", e.mtime},
                {"mode", e.mode},
                {"target", e.target ? Json(utf8_lossy(*e.target)) : Json(nullptr)},
                {"linkType", e.link_type ? Json(*e.link_type) : Json(nullptr)}};
    if (e.unreadable) j["unreadable"] = true;
    return j;
}

Json to_json(const RemoteListing& l) {
    Json entries = Json::array();
    for (auto& e : l.entries) entries.push_back(to_json(e));
    return Json{{"path", l.path}, {"entries", std::move(entries)}, {"backend", std::string(backend_name(l.backend))}};
}

bool compare_remote_entries(const RemoteEntry& a, const RemoteEntry& b) {
    bool ad = a.type == "dir", bd = b.type == "dir";
    if (ad != bd) return ad;
    return a.name < b.name;  // std::string compares as unsigned bytes
}

RemoteEntry entry_from_sftp(const SftpName& n) {
    RemoteEntry e;
    // A name holding "/" (or a NUL) is no name of this folder: a hostile server could point
    // an operation on it at another file, so it is shown marked and refused as well.
    const bool exact = is_valid_utf8(n.filename) && n.filename.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
    if (exact) {
        e.name = n.filename;
    } else {
        e.name = utf8_lossy(n.filename);
        e.name.append(kUnreadableMark);
        e.unreadable = true;
    }
    std::uint32_t kind = n.attrs.permissions ? (*n.attrs.permissions & 0xF000) : 0;
    e.type = kind == 0x4000 ? "dir" : kind == 0xA000 ? "link" : "file";
    e.size = n.attrs.size.value_or(0);
    e.mtime = n.attrs.mtime ? static_cast<std::uint64_t>(*n.attrs.mtime) * 1000 : 0;
    e.mode = n.attrs.permissions.value_or(0);
    return e;
}

std::string join_remote(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

asio::awaitable<Result<RemoteListing>> scp_list_dir(ssh::SshConnection& connection, const std::string& path_in) {
    std::string path = path_in.empty() || path_in == "." ? "/" : path_in;
    if (auto try_r = validate_remote_path(path); !try_r) co_return std::unexpected(std::move(try_r).error());
    std::string resolved = "/";
    if (path != "/") {
        auto cd = co_await run_raw(connection, fmt::format("cd -- {} && pwd -P", shell_quote(path)), 64 * 1024);
        if (!cd) co_return std::unexpected(cd.error());
        if (cd->first.code != 0) {
            auto err = text::trim(cd->first.stderr_text);
            if (!err.empty()) co_return fail(std::string(err));
            co_return fail(fmt::format("Каталог «{}» недоступен (код {})", path, cd->first.code));
        }
        auto folder = printed_folder(std::move(cd->second));
        if (!folder) co_return fail(fmt::format("Каталог «{}» недоступен (код {})", path, cd->first.code));
        resolved = std::move(*folder);
        // The folder as resolved goes into the next command: it must pass the same rule.
        if (auto v = validate_remote_path(resolved); !v) co_return std::unexpected(v.error());
    }
    auto ls = co_await run_raw(connection, shell_listing_command(resolved), kShellListingCap);
    if (!ls) co_return std::unexpected(ls.error());
    if (ls->first.code != 0) {
        auto err = text::trim(ls->first.stderr_text);
        if (!err.empty()) co_return fail(std::string(err));
        co_return fail(fmt::format("ls завершился с кодом {}", ls->first.code));
    }
    RemoteListing out;
    out.path = resolved;
    out.backend = FileBackend::Scp;
    out.entries = parse_shell_listing(ls->second);
    std::stable_sort(out.entries.begin(), out.entries.end(), compare_remote_entries);
    co_return out;
}

namespace {
// READLINK and STAT of every link, a window of them in flight at once; each answer is
// the one a lone request would have had.
asio::awaitable<Result<Unit>> examine_links(SftpSession& s, const std::string& dir, std::vector<RemoteEntry>& entries) {
    struct Pending {
        std::size_t index;
        std::optional<std::uint32_t> readlink, stat;
    };
    std::deque<Pending> pending;
    std::size_t next = 0;
    auto take = [&](Pending& p) -> asio::awaitable<void> {
        auto& e = entries[p.index];
        if (p.readlink) {
            auto r = co_await s.reply(*p.readlink);
            if (r) {
                auto names = expect_names(*r);
                if (names && !names->empty()) e.target = names->front().filename;
            }
        }
        bool is_dir = false, ok = false;
        if (p.stat) {
            auto r = co_await s.reply(*p.stat);
            if (r) {
                auto a = expect_attrs(*r);
                if (a) {
                    ok = true;
                    is_dir = a->permissions && (*a->permissions & 0xF000) == 0x4000;
                }
            }
        }
        e.link_type = !ok ? "broken" : is_dir ? "dir" : "file";
    };
    while (true) {
        while (pending.size() < kLinkWindow && next < entries.size()) {
            std::size_t i = next++;
            // An unreadable name cannot be asked about: it is no path the server knows.
            if (entries[i].type != "link" || entries[i].unreadable) continue;
            auto full = join_remote(dir, entries[i].name);
            auto body = SftpWriter().str(full).take();
            Pending p{i, {}, {}};
            auto rl = co_await s.send(fxp::kReadlink, body);
            if (rl) p.readlink = *rl;
            auto st = co_await s.send(fxp::kStat, body);
            if (st) p.stat = *st;
            pending.push_back(p);
        }
        if (pending.empty()) break;
        auto p = pending.front();
        pending.pop_front();
        co_await take(p);
    }
    co_return Unit{};
}
}  // namespace

asio::awaitable<Result<RemoteListing>> list_remote_dir(ssh::SshConnection& connection, const std::string& path) {
    auto backend = co_await probe_file_backend(connection);
    if (backend == FileBackend::Scp) {
        // The panel's first listing asks for the starting folder: over SFTP that is the
        // login's home, and the shell's own starting folder is the same one. Only a shell
        // that cannot say leaves it at "/".
        std::string target = path;
        if (path.empty() || path == ".") {
            auto pwd = co_await run_raw(connection, "pwd -P", 64 * 1024);
            if (pwd && pwd->first.code == 0)
                if (auto dir = printed_folder(std::move(pwd->second)); dir && validate_remote_path(*dir)) target = *dir;
        }
        co_return co_await scp_list_dir(connection, target);
    }
    auto session_r = co_await open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(std::move(session_r).error());
    auto session = std::move(*session_r);
    std::string target = path.empty() ? "." : path;
    // A NUL ends an unreadable entry's name: the server would read a shorter path.
    if (target.find('\0') != std::string::npos) co_return fail("Недопустимый символ в удалённом пути");
    auto resolved_r = co_await session->realpath(target);
    if (!resolved_r) co_return std::unexpected(std::move(resolved_r).error());
    auto resolved = std::move(*resolved_r);
    auto names_r = co_await session->read_dir(resolved);
    if (!names_r) co_return std::unexpected(std::move(names_r).error());
    auto names = std::move(*names_r);
    RemoteListing out;
    out.path = resolved;
    out.backend = FileBackend::Sftp;
    for (auto& n : names) {
        if (n.filename == "." || n.filename == "..") continue;
        out.entries.push_back(entry_from_sftp(n));
    }
    if (auto try_r = co_await examine_links(*session, resolved, out.entries); !try_r) co_return std::unexpected(std::move(try_r).error());
    std::stable_sort(out.entries.begin(), out.entries.end(), compare_remote_entries);
    co_return out;
}

}  // namespace vornik::remotefs
