#include "files/compare.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/sys_error.hpp"
#include "remotefs/backend.hpp"
#include "remotefs/listing.hpp"
#include "remotefs/shell_listing.hpp"
#include "remotefs/sftp_session.hpp"
#include "ssh/connection.hpp"

namespace vornik::files {

namespace {

const char* const kClosed = "Сессия закрыта";

std::string tree_too_big() {
    return fmt::format("дерево слишком большое: глубже {} или больше {} файлов - выберите папку поменьше",
                       kCompareMaxDepth, kCompareMaxFiles);
}

std::string walk_join_rel(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

std::string walk_join_path(const std::string& parent, const std::string& name) {
    return !parent.empty() && parent.back() == '/' ? parent + name : parent + "/" + name;
}

std::uint64_t walk_stat_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

struct WalkFrame {
    std::string path, rel;
    unsigned depth = 0;
};

const char* kSyncKindOrder[] = {"changed", "new", "remoteNewer", "unsure", "remoteOnly", "same"};

int sync_kind_order(const std::string& kind) {
    for (int i = 0; i < 6; ++i)
        if (kind == kSyncKindOrder[i]) return i;
    return 6;
}

Json sync_stamp_field(const std::optional<FileStamp>& s, bool size) {
    if (!s) return nullptr;
    return size ? s->size : s->mtime;
}

}  // namespace

std::string classify_sync_item(const std::optional<FileStamp>& local, const std::optional<FileStamp>& remote,
                               bool time_known) {
    if (!local) return "remoteOnly";
    if (!remote) return "new";
    bool same_size = local->size == remote->size;
    if (!time_known || local->mtime == 0 || remote->mtime == 0) return same_size ? "unsure" : "changed";
    if (local->mtime > remote->mtime + 2000) return "changed";
    if (remote->mtime > local->mtime + 2000) return "remoteNewer";
    return same_size ? "same" : "changed";
}

Json build_sync_plan(const FolderTree& local, const FolderTree& remote, bool time_known, const std::string& local_root,
                     const std::string& remote_root) {
    Json refused = Json::array();
    std::vector<std::string> hidden;
    for (auto& [rel, why] : local.refused) refused.push_back(Json{{"rel", rel}, {"why", fmt::format("локально: {}", why)}});
    for (auto& [rel, why] : remote.refused) refused.push_back(Json{{"rel", rel}, {"why", why}});
    for (auto& [rel, _] : local.files)
        if (remote.dirs.contains(rel)) {
            refused.push_back(Json{{"rel", rel}, {"why", "на сервере с этим именем каталог"}});
            hidden.push_back(rel);
        }
    for (auto& rel : remote.blocked)
        if (local.files.contains(rel) || local.dirs.contains(rel)) {
            refused.push_back(Json{{"rel", rel}, {"why", "на сервере может быть файл с этим именем - его имя там не прочитать точно"}});
            hidden.push_back(rel);
        }
    for (auto& rel : local.dirs)
        if (remote.files.contains(rel)) {
            refused.push_back(Json{{"rel", rel}, {"why", "на сервере с этим именем файл - содержимое папки не залить"}});
            hidden.push_back(rel);
        }
    std::set<std::string> candidates;
    for (auto& [rel, _] : local.files) candidates.insert(rel);
    for (auto& [rel, _] : remote.files) candidates.insert(rel);
    std::set<std::string> hide(hidden.begin(), hidden.end());
    auto is_hidden = [&](const std::string& rel) {
        // A hidden path or anything below it: look at each "/" prefix.
        if (hide.contains(rel)) return true;
        for (auto at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
            if (hide.contains(rel.substr(0, at))) return true;
        return false;
    };
    struct Item {
        int order;
        std::string rel;
        Json json;
    };
    std::vector<Item> items;
    for (auto& rel : candidates) {
        if (is_hidden(rel)) continue;
        std::optional<FileStamp> l, r;
        if (auto it = local.files.find(rel); it != local.files.end()) l = it->second;
        if (auto it = remote.files.find(rel); it != remote.files.end()) r = it->second;
        auto kind = classify_sync_item(l, r, time_known);
        items.push_back({sync_kind_order(kind), rel,
                         Json{{"rel", rel},
                              {"kind", kind},
                              {"localSize", sync_stamp_field(l, true)},
                              {"localMtime", sync_stamp_field(l, false)},
                              {"remoteSize", sync_stamp_field(r, true)},
                              {"remoteMtime", sync_stamp_field(r, false)}}});
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
    Json out_items = Json::array();
    for (auto& i : items) out_items.push_back(std::move(i.json));
    Json dirs = Json::array();
    for (auto& d : remote.dirs) dirs.push_back(d);
    return Json{{"localRoot", local_root}, {"remoteRoot", remote_root}, {"timeKnown", time_known},
                {"items", std::move(out_items)}, {"remoteDirs", std::move(dirs)}, {"refused", std::move(refused)}};
}

Result<FolderTree> scan_local_folder(const std::string& local_dir, const std::shared_ptr<std::atomic<bool>>& alive) {
    FolderTree tree;
    std::vector<WalkFrame> stack{{local_dir, "", 0}};
    while (!stack.empty()) {
        auto f = std::move(stack.back());
        stack.pop_back();
        if (alive && !alive->load()) return fail(kClosed);
        if (f.depth > kCompareMaxDepth) return fail(tree_too_big());
        DIR* d = ::opendir(f.path.c_str());
        if (!d) return fail(fmt::format("{}: {}", f.path, last_os_error_text()));
        std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
        while (true) {
            errno = 0;
            auto* e = ::readdir(d);
            if (!e) {
                if (errno != 0) return fail(last_os_error_text());
                break;
            }
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            auto rel = walk_join_rel(f.rel, name);
            auto full = walk_join_path(f.path, name);
            struct stat st {};
            if (::lstat(full.c_str(), &st) != 0) {
                tree.refused.emplace_back(rel, last_os_error_text());
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                struct stat target {};
                if (::stat(full.c_str(), &target) != 0) {
                    tree.refused.emplace_back(rel, "ссылка никуда не ведёт");
                    continue;
                }
                if (S_ISDIR(target.st_mode)) {
                    tree.refused.emplace_back(rel, "ссылка на каталог - внутрь не заходим");
                    continue;
                }
                st = target;
            } else if (S_ISDIR(st.st_mode)) {
                tree.dirs.insert(rel);
                stack.push_back({full, rel, f.depth + 1});
                continue;
            }
            if (tree.files.size() >= kCompareMaxFiles) return fail(tree_too_big());
            tree.files[rel] = {static_cast<std::uint64_t>(st.st_size), walk_stat_ms(st)};
        }
    }
    return tree;
}

asio::awaitable<Result<Json>> compare_folders(ssh::SshConnection& connection, const std::string& local_dir,
                                              const std::string& remote_dir) {
    if (auto v = remotefs::validate_remote_path(remote_dir); !v) co_return std::unexpected(std::move(v).error());
    struct stat st {};
    if (::stat(local_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        co_return fail(fmt::format("Локальной папки «{}» нет", local_dir));
    auto alive = connection.alive;
    auto job = [local_dir, alive]() { return scan_local_folder(local_dir, alive); };
    auto local = co_await run_blocking(std::move(job));
    if (!local) co_return std::unexpected(std::move(local).error());
    auto first_r = co_await remotefs::list_remote_dir(connection, remote_dir);
    if (!first_r) co_return std::unexpected(std::move(first_r).error());
    auto first = std::move(*first_r);
    std::string remote_root = first.path.empty() ? remote_dir : first.path;
    bool time_known = first.backend != remotefs::FileBackend::Scp;
    // One SFTP session serves the whole walk: a session per folder would cost a channel
    // and a subsystem start each. Links are refused whatever they name, so a folder's
    // names and attributes are all the walk needs.
    std::unique_ptr<remotefs::SftpSession> session;
    if (time_known)
        if (auto s = co_await remotefs::open_sftp_session(connection); s) session = std::move(*s);
    FolderTree remote;
    std::vector<std::pair<std::string, remotefs::RemoteEntry>> unreadable;  // (folder rel, entry)
    std::vector<WalkFrame> stack{{remote_root, "", 0}};
    bool root_listed = false;
    while (!stack.empty()) {
        auto f = std::move(stack.back());
        stack.pop_back();
        if (alive && !alive->load()) co_return fail(kClosed);
        if (f.depth > kCompareMaxDepth) co_return fail(tree_too_big());
        remotefs::RemoteListing listing;
        if (!root_listed) {
            listing = std::move(first);
            root_listed = true;
        } else if (session) {
            auto names = co_await session->read_dir(f.path);
            if (!names) co_return std::unexpected(std::move(names).error());
            for (auto& n : *names) listing.entries.push_back(remotefs::entry_from_sftp(n));
        } else {
            auto l = co_await remotefs::list_remote_dir(connection, f.path);
            if (!l) co_return std::unexpected(std::move(l).error());
            listing = std::move(*l);
        }
        for (auto& e : listing.entries) {
            if (e.name.empty() || e.name == "." || e.name == "..") continue;
            if (e.unreadable) {
                remote.refused.emplace_back(walk_join_rel(f.rel, remotefs::unreadable_shown(e.name)), remotefs::kUnreadableReason);
                unreadable.emplace_back(f.rel, e);
                continue;
            }
            auto rel = walk_join_rel(f.rel, e.name);
            if (e.type == "file") {
                if (remote.files.size() >= kCompareMaxFiles) co_return fail(tree_too_big());
                remote.files[rel] = {e.size, e.mtime};
            } else if (e.type == "dir") {
                remote.dirs.insert(rel);
                stack.push_back({walk_join_path(f.path, e.name), rel, f.depth + 1});
            } else if (e.type == "link") {
                remote.refused.emplace_back(rel, "ссылка на сервере - не сравниваем");
            }
        }
    }
    // A local name that may be one of them is kept from the upload: it could replace a
    // file the comparison never saw.
    for (const auto& [folder, e] : unreadable) {
        auto check = [&](const std::string& rel) {
            auto cut = rel.rfind('/');
            std::string parent = cut == std::string::npos ? std::string() : rel.substr(0, cut);
            std::string_view base = cut == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(cut + 1);
            if (parent == folder && remotefs::might_be(e, base)) remote.blocked.insert(rel);
        };
        for (const auto& [rel, _] : local->files) check(rel);
        for (const auto& rel : local->dirs) check(rel);
    }
    co_return build_sync_plan(*local, remote, time_known, local_dir, remote_root);
}

}  // namespace vornik::files
