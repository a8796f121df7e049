#include "remotefs/listing.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "core/shell.hpp"
#include "core/text.hpp"
#include "remotefs/sftp_session.hpp"
#include "ssh/client.hpp"

namespace vornik::remotefs {

namespace {
// Link lookups kept in flight together while a folder is examined (two requests each).
constexpr std::size_t kLinkWindow = 64;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split_fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !is_blank(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::uint32_t parse_mode_text(std::string_view m) {
    if (m.size() < 10) return 420;
    auto group = [&](std::size_t at) {
        std::uint32_t v = 0;
        if (m[at] == 'r') v += 4;
        if (m[at + 1] == 'w') v += 2;
        char x = m[at + 2];
        if (x == 'x' || x == 's' || x == 't') v += 1;
        return v;
    };
    return 64 * group(1) + 8 * group(4) + group(7);
}
}  // namespace

Json to_json(const RemoteEntry& e) {
    return Json{{"name", e.name},
                {"type", e.type},
                {"size", e.size},
                {"mtime", e.mtime},
                {"mode", e.mode},
                {"target", e.target ? Json(*e.target) : Json(nullptr)},
                {"linkType", e.link_type ? Json(*e.link_type) : Json(nullptr)}};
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
    e.name = n.filename;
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

std::vector<RemoteEntry> parse_ls_output(std::string_view out) {
    std::vector<RemoteEntry> entries;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = out.find('\n', start);
        if (nl == std::string_view::npos) break;  // an unterminated tail was cut by the output cap
        std::string_view line = out.substr(start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim(line);
        if (line.empty() || line.starts_with("total ")) continue;
        auto fields = split_fields(line);
        if (fields.size() < 9) continue;
        unsigned long long size = 0;
        if (!text::parse_decimal(fields[4], ~0ull, size)) continue;
        std::string name;
        for (std::size_t i = 8; i < fields.size(); ++i) {
            if (i > 8) name += ' ';
            name.append(fields[i]);
        }
        if (name == "." || name == "..") continue;
        char kind = line.front();
        if (kind != '-' && kind != 'd' && kind != 'l') continue;
        RemoteEntry e;
        e.size = size;
        e.mode = parse_mode_text(fields[0]);
        std::optional<std::string> link;
        if (auto arrow = name.find(" -> "); arrow != std::string::npos) {
            link = std::string(text::trim(std::string_view(name).substr(arrow + 4)));
            name = std::string(text::trim(std::string_view(name).substr(0, arrow)));
        }
        e.name = std::move(name);
        if (kind == '-') e.type = "file";
        else if (kind == 'd') e.type = "dir";
        else {
            e.type = "link";
            e.target = link;
            if (link) e.link_type = "file";
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

asio::awaitable<Result<RemoteListing>> scp_list_dir(ssh::SshConnection& connection, const std::string& path_in) {
    std::string path = path_in.empty() || path_in == "." ? "/" : path_in;
    if (auto try_r = validate_remote_path(path); !try_r) co_return std::unexpected(std::move(try_r).error());
    std::string resolved = "/";
    if (path != "/") {
        auto cd = co_await ssh::run_remote_command(*connection.client, fmt::format("cd -- {} && pwd -P", shell_quote(path)));
        if (!cd) co_return std::unexpected(cd.error());
        if (cd->code != 0) {
            auto err = text::trim(cd->stderr_text);
            if (!err.empty()) co_return fail(std::string(err));
            co_return fail(fmt::format("Каталог «{}» недоступен (код {})", path, cd->code));
        }
        resolved = std::string(text::trim(cd->stdout_text));
    }
    auto ls = co_await ssh::run_remote_command(*connection.client, fmt::format("LC_ALL=C ls -lan -- {}", shell_quote(resolved)));
    if (!ls) co_return std::unexpected(ls.error());
    if (ls->code != 0) {
        auto err = text::trim(ls->stderr_text);
        if (!err.empty()) co_return fail(std::string(err));
        co_return fail(fmt::format("ls завершился с кодом {}", ls->code));
    }
    RemoteListing out;
    out.path = resolved;
    out.backend = FileBackend::Scp;
    out.entries = parse_ls_output(ls->stdout_text);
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
            if (entries[i].type != "link") continue;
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
            auto pwd = co_await ssh::run_remote_command(*connection.client, "pwd -P");
            if (pwd && pwd->code == 0) {
                auto dir = std::string(text::trim(pwd->stdout_text));
                if (!dir.empty() && dir.front() == '/' && dir.find('\n') == std::string::npos) target = dir;
            }
        }
        co_return co_await scp_list_dir(connection, target);
    }
    auto session_r = co_await open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(std::move(session_r).error());
    auto session = std::move(*session_r);
    std::string target = path.empty() ? "." : path;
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
