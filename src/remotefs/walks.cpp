#include "remotefs/walks.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "core/sys_error.hpp"
#include "files/file_name.hpp"
#include "remotefs/listing.hpp"
#include "remotefs/part_file.hpp"

namespace vornik::remotefs {

namespace {
constexpr std::size_t kLstatsInFlight = 64;

bool is_link_mode(const SftpAttrs& a) { return a.permissions && (*a.permissions & 0xF000) == 0xA000; }
bool is_dir_mode(const SftpAttrs& a) { return a.permissions && (*a.permissions & 0xF000) == 0x4000; }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Components with "." dropped and ".." resolved lexically; `rooted` for an absolute path.
std::vector<std::string> normal_components(const std::string& path, bool& rooted) {
    rooted = !path.empty() && path.front() == '/';
    std::vector<std::string> out;
    for (auto& c : path_components(path)) {
        if (c == ".") continue;
        if (c == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(std::move(c));
    }
    return out;
}

bool starts_with_components(const std::vector<std::string>& whole, bool whole_rooted, const std::vector<std::string>& head,
                            bool head_rooted) {
    if (whole_rooted != head_rooted || whole.size() < head.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
        if (whole[i] != head[i]) return false;
    return true;
}
}  // namespace

std::string tree_limit_message() {
    return fmt::format("дерево слишком большое: глубже {} или больше {} файлов - выберите папку поменьше", kWalkDepthLimit,
                       kWalkFileLimit);
}

Result<Unit> local_walk_path(std::vector<UploadItem>& plan, const std::string& local_path, const std::string& remote_path,
                             const std::string& relative_path, unsigned depth, const OpenFlag& open) {
    if (depth > kWalkDepthLimit || plan.size() >= kWalkFileLimit) return fail(tree_limit_message());
    if (open && !open->load()) return fail(kSessionClosed);
    struct stat st{};
    if (::lstat(local_path.c_str(), &st) != 0) return fail(last_os_error_text());
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        // Dangling links, links to folders and links to anything but a regular file stay out.
        if (::stat(local_path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return Unit{};
        plan.push_back({local_path, remote_path, relative_path, static_cast<std::uint64_t>(target.st_size)});
        return Unit{};
    }
    if (S_ISREG(st.st_mode)) {
        plan.push_back({local_path, remote_path, relative_path, static_cast<std::uint64_t>(st.st_size)});
        return Unit{};
    }
    // A FIFO would block its job for good; sockets and devices are no files to copy.
    if (!S_ISDIR(st.st_mode)) return Unit{};
    std::unique_ptr<DIR, DirCloser> dir(::opendir(local_path.c_str()));
    if (!dir) return fail(last_os_error_text());
    while (true) {
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return fail(last_os_error_text());
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        auto r = local_walk_path(plan, local_path + "/" + name, remote_path + "/" + name, relative_path + "/" + name,
                                 depth + 1, open);
        if (!r) return r;
    }
    return Unit{};
}

namespace {

// One examined entry of an SFTP walk: a file becomes an item, a folder is read and its
// entries examined (their LSTATs sent together), a link is looked through once.
asio::awaitable<Result<Unit>> sftp_walk_node(SftpSession& session, const std::string& remote_path,
                                             const std::string& relative_path, const std::string& local_path,
                                             unsigned level, const OpenFlag& open, DownloadPlan& plan,
                                             const SftpAttrs& lstat_attrs) {
    SftpAttrs attrs = lstat_attrs;
    if (is_link_mode(attrs)) {
        auto followed = co_await session.stat(remote_path);
        if (!followed) {
            plan.refusals.push_back({relative_path, fmt::format("ссылка никуда не ведёт: {}", followed.error().message())});
            co_return Unit{};
        }
        if (is_dir_mode(*followed)) {
            plan.refusals.push_back({relative_path, "это ссылка на каталог - внутрь не заходим"});
            co_return Unit{};
        }
        attrs = *followed;
    }
    if (!is_dir_mode(attrs)) {
        std::optional<std::uint32_t> mode;
        if (attrs.permissions) mode = *attrs.permissions & 07777;
        plan.items.push_back({local_path, remote_path, relative_path, attrs.size.value_or(0), mode});
        co_return Unit{};
    }
    auto names_r = co_await session.read_dir(remote_path);
    if (!names_r) co_return std::unexpected(names_r.error());
    auto names = std::move(*names_r);
    struct Child {
        std::string name;
        std::optional<std::uint32_t> id;
    };
    std::vector<Child> children;
    for (auto& n : names) {
        if (n.filename == "." || n.filename == "..") continue;
        children.push_back({std::move(n.filename), std::nullopt});
    }
    // The LSTATs of one folder travel together, a window at a time; the answers are
    // used in the server's order, as one request after another would give them.
    std::size_t sent = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
        auto& c = children[i];
        if (auto ok = files::validate_file_name(c.name); !ok) {
            plan.refusals.push_back({relative_path + "/" + c.name, ok.error().message()});
            continue;
        }
        if (level + 1 > kWalkDepthLimit || plan.items.size() >= kWalkFileLimit) co_return fail(tree_limit_message());
        if (open && !open->load()) co_return fail(kSessionClosed);
        while (sent < children.size() && sent < i + kLstatsInFlight) {
            auto& s = children[sent++];
            if (!files::validate_file_name(s.name)) continue;
            auto body = SftpWriter().str(remote_path + "/" + s.name).take();
            auto id = co_await session.send(fxp::kLstat, body);
            if (!id) co_return std::unexpected(id.error());
            s.id = *id;
        }
        if (!c.id) co_return fail(std::string(kUnexpectedPacket));
        auto p = co_await session.reply(*c.id);
        c.id.reset();
        if (!p) co_return std::unexpected(p.error());
        auto a = expect_attrs(*p);
        if (!a) co_return std::unexpected(a.error());
        auto child = co_await sftp_walk_node(session, remote_path + "/" + c.name, relative_path + "/" + c.name,
                                             local_path + "/" + c.name, level + 1, open, plan, *a);
        if (!child) {
            // Take the answers already asked for, so the session stays usable.
            for (auto& rest : children)
                if (rest.id) (void)co_await session.reply(*rest.id);
            co_return child;
        }
    }
    co_return Unit{};
}

asio::awaitable<Result<Unit>> scp_walk_dir(ssh::SshConnection& connection, const std::string& folder,
                                           const std::string& relative_prefix, const std::string& local_prefix,
                                           unsigned level, const OpenFlag& open, DownloadPlan& plan) {
    if (level > kWalkDepthLimit) co_return fail(tree_limit_message());
    auto listing_r = co_await scp_list_dir(connection, folder);
    if (!listing_r) co_return std::unexpected(listing_r.error());
    auto listing = std::move(*listing_r);
    const std::string join = listing.path.empty() ? folder : listing.path;
    for (const auto& e : listing.entries) {
        if (open && !open->load()) co_return fail(kSessionClosed);
        if (plan.items.size() >= kWalkFileLimit) co_return fail(tree_limit_message());
        if (e.name.empty() || e.name == "." || e.name == "..") continue;
        if (e.unreadable) {
            plan.refusals.push_back({relative_prefix + "/" + unreadable_shown(e.name), kUnreadableReason});
            continue;
        }
        auto relative = relative_prefix + "/" + e.name;
        if (auto ok = files::validate_file_name(e.name); !ok) {
            plan.refusals.push_back({relative, ok.error().message()});
            continue;
        }
        auto remote = join_remote(join, e.name);
        auto local = local_prefix + "/" + e.name;
        if (e.type == "dir") {
            auto r = co_await scp_walk_dir(connection, remote, relative, local, level + 1, open, plan);
            if (!r) co_return r;
        } else if (e.type == "file") {
            plan.items.push_back({local, remote, relative, e.size, e.mode & 0777});
        } else if (e.type == "link") {
            plan.refusals.push_back(
                {relative, "это ссылка - по SCP не разобрать, файл за ней или каталог; скачайте её отдельно"});
        }
    }
    co_return Unit{};
}

}  // namespace

asio::awaitable<Result<Unit>> sftp_walk_path(SftpSession& session, const std::string& remote_path,
                                             const std::string& relative_path, const std::string& local_path,
                                             unsigned level, const OpenFlag& open, DownloadPlan& plan) {
    if (level > kWalkDepthLimit || plan.items.size() >= kWalkFileLimit) co_return fail(tree_limit_message());
    if (open && !open->load()) co_return fail(kSessionClosed);
    auto a = co_await session.lstat(remote_path);
    if (!a) co_return std::unexpected(a.error());
    co_return co_await sftp_walk_node(session, remote_path, relative_path, local_path, level, open, plan, *a);
}

asio::awaitable<Result<DownloadPlan>> scp_walk_tree(ssh::SshConnection& connection, const std::string& remote_root,
                                                    const std::string& local_root, const std::string& root_name,
                                                    const OpenFlag& open) {
    DownloadPlan plan;
    auto r = co_await scp_walk_dir(connection, remote_root, root_name, local_root, 0, open, plan);
    if (!r) co_return std::unexpected(r.error());
    co_return plan;
}

std::string remote_root_name(const std::string& remote_path) {
    std::string_view p = remote_path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    auto cut = p.rfind('/');
    return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

asio::awaitable<Result<DownloadPlan>> sftp_collect_download(SftpSession& session, const std::string& remote_path,
                                                            const std::string& destination, const OpenFlag& open) {
    if (auto v = validate_remote_path(remote_path); !v) co_return std::unexpected(v.error());
    auto root = remote_root_name(remote_path);
    if (root.empty()) root = "download";
    if (auto ok = files::validate_file_name(root); !ok)
        co_return fail(fmt::format("не могу сохранить: {}", ok.error().message()));
    auto target = destination + "/" + root;
    DownloadPlan plan;
    auto walked = co_await sftp_walk_path(session, remote_path, root, target, 0, open, plan);
    if (!walked) co_return std::unexpected(walked.error());
    for (const auto& item : plan.items)
        if (!path_strictly_inside(destination, item.local_path))
            co_return fail(fmt::format("путь «{}» выходит за пределы папки скачивания - ничего не сохранено", item.local_path));
    for (const auto& item : plan.items)
        if (auto w = local_path_within(destination, item.local_path); !w)
            co_return fail(fmt::format("{} - ничего не сохранено", w.error().message()));
    co_return plan;
}

std::string normalize_local_path(const std::string& path) {
    bool rooted = false;
    auto parts = normal_components(path, rooted);
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "/";
        out += parts[i];
    }
    return out;
}

bool path_strictly_inside(const std::string& folder, const std::string& candidate) {
    bool fr = false, cr = false;
    auto f = normal_components(folder, fr);
    auto c = normal_components(candidate, cr);
    return starts_with_components(c, cr, f, fr) && c.size() > f.size();
}

Result<Unit> local_path_within(const std::string& destination, const std::string& target) {
    bool dr = false, tr = false;
    auto d = normal_components(destination, dr);
    auto t = normal_components(target, tr);
    if (!starts_with_components(t, tr, d, dr))
        return fail(fmt::format("путь «{}» выходит за пределы папки назначения", target));
    std::string built = normalize_local_path(destination);
    for (std::size_t i = d.size(); i < t.size(); ++i) {
        if (!built.empty() && built.back() != '/') built += "/";
        built += t[i];
        struct stat st{};
        if (::lstat(built.c_str(), &st) != 0) return Unit{};
        if (S_ISLNK(st.st_mode)) return fail(fmt::format("«{}» - ссылка внутри папки назначения, через неё не пишем", built));
    }
    return Unit{};
}

}  // namespace vornik::remotefs
