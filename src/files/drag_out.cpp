#include "files/drag_out.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app.hpp"
#include "core/random.hpp"
#include "files/drag_save.hpp"
#include "files/file_name.hpp"
#include "platform/temp_base.hpp"
#include "policy/session_actions.hpp"
#include "remotefs/queues.hpp"
#include "remotefs/transfer_commands.hpp"
#include "remotefs/walks.hpp"
#include "term/session.hpp"

namespace vornik::files {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDragTypeMask = 0170000;
constexpr std::uint32_t kDragTypeDir = 0040000;
constexpr std::size_t kDragPathsLogged = 50;

// Whether every path is known to be a non-folder and their sizes add up to at most
// 32 MiB. Asked on a session of its own whatever backend the transfers use: without
// SFTP nothing is known, so nothing is small.
asio::awaitable<bool> drag_selection_small(ssh::SshConnection& connection, const std::vector<std::string>& paths) {
    auto session_r = co_await remotefs::open_sftp_session(connection);
    if (!session_r) co_return false;
    auto session = std::move(*session_r);
    std::uint64_t total = 0;
    for (const auto& p : paths) {
        auto a = co_await session->stat(p);
        if (!a) co_return false;
        if (a->permissions && (*a->permissions & kDragTypeMask) == kDragTypeDir) co_return false;
        auto size = a->size.value_or(0);
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    co_return total <= kDragBytesAtMost;
}

struct DragOutRun {
    remotefs::TransferContext context;
    std::vector<std::string> paths;
    std::string window;
};

}  // namespace

void remove_old_drag_folders(const fs::path& root, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    std::vector<fs::path> old;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto when = it->last_write_time(ec);
        if (ec) continue;
        if (now - when > kDragFolderLifetime) old.push_back(it->path());
    }
    for (const auto& p : old) fs::remove_all(p, ec);
}

std::vector<std::string> collect_drag_items(const std::vector<std::string>& remote_paths, const fs::path& drag_folder) {
    std::vector<std::string> out;
    for (const auto& remote : remote_paths) {
        // Named as the download named it: the last "/" component.
        auto name = remotefs::remote_root_name(remote);
        if (name.empty() || !validate_file_name(name)) continue;
        auto item = drag_folder / name;
        struct stat st {};
        if (::stat(item.c_str(), &st) != 0) continue;
        std::error_code ec;
        auto canonical = fs::canonical(item, ec);
        if (ec) continue;
        out.push_back(canonical.string());
    }
    return out;
}

asio::awaitable<void> drag_out_task(remotefs::TransferContext& context, const std::vector<std::string>& remote_paths,
                                    const std::string& window) {
    auto root = platform::private_temp_folder("vornik-dnd");
    if (root) remove_old_drag_folders(*root, fs::file_time_type::clock::now());
    bool small = co_await drag_selection_small(*context.connection, remote_paths);
    fs::path local;
    std::error_code ec;
    if (small) {
        // The drag folder lives only below our private base: without it there is no drag.
        if (!root) co_return;
        local = *root / uuid_v4();
        fs::create_directories(local, ec);
        if (ec) co_return;
    } else {
        local = save_folder();
        // The downloads need their folder; a missing Downloads is made as the save makes it.
        fs::create_directories(local, ec);
    }
    const std::string local_text = local.string();
    std::vector<remotefs::PathResult> results;
    // Straight into the save folder, nothing there may be replaced: each item takes a free
    // name first, as the small drags' save does at the end.
    const auto naming = small ? remotefs::RootName::AsRemote : remotefs::RootName::FirstFree;
    for (const auto& p : remote_paths) {
        auto r = co_await remotefs::download_remote_path(context, p, local_text, naming);
        if (r) results.emplace_back(std::move(*r));
        else results.emplace_back(r.error().message());
    }
    Json listed = Json::array();
    for (std::size_t i = 0; i < remote_paths.size() && i < kDragPathsLogged; ++i) listed.push_back(remote_paths[i]);
    policy::record_session_action(
        context.session_id, "file.download",
        Json{{"remotePaths", listed}, {"count", remote_paths.size()}, {"localDir", local_text}, {"via", "drag"}},
        remotefs::summarize_batch(results));
    if (!small) co_return;
    auto items = collect_drag_items(remote_paths, local);
    if (items.empty()) co_return;
    host::Host* h = context.app ? &context.app->host() : nullptr;
    if (h && h->left_button_down(window)) {
        // After a drop the folder stays for the receiving program to read; the next
        // drag-out a day later removes it.
        bool handed = h->start_file_drag(window, items, drag_preview_png(), [local](bool dropped) {
            if (!dropped) (void)save_to_downloads(local);
        });
        if (handed) co_return;
    }
    (void)save_to_downloads(local);
}

asio::awaitable<Result<Json>> sftp_drag_out(app::App& app, std::shared_ptr<app::AppState> state, const std::string& window,
                                            const std::string& session_id, const std::vector<std::string>& remote_paths) {
    if (remote_paths.empty()) co_return fail("Нечего перетаскивать");
    auto connection = term::find_ssh_connection(*state, session_id);
    if (!connection) co_return fail("Сессия не подключена");
    auto run = std::make_shared<DragOutRun>(
        DragOutRun{remotefs::make_transfer_context(&app, *state, session_id, connection), remote_paths, window});
    auto ex = co_await asio::this_coro::executor;
    // The spawned function keeps the run (and so the context) alive until the task ends.
    asio::co_spawn(ex, [run]() { return drag_out_task(run->context, run->paths, run->window); }, asio::detached);
    co_return Json(nullptr);
}

}  // namespace vornik::files
