// The file manager: the local panel's commands run inside the call (they touch only the
// local disk and answer at once); the remote panel's run as tasks on the session's connection.
#include "commands/register.hpp"
#include "files/compare.hpp"
#include "files/drag_out.hpp"
#include "files/edit.hpp"
#include "files/local_path.hpp"
#include "files/localfs.hpp"
#include "files/tools_diff.hpp"
#include "remotefs/commands.hpp"
#include "remotefs/read.hpp"
#include "remotefs/view_commands.hpp"
#include "term/session.hpp"
#include "remotefs/transfer_commands.hpp"
#include "remotefs/transfers.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

namespace {

// Viewing, saving, editing in a local program and the two comparisons.
void register_view_and_edit_commands(CommandTable& t) {
    t.async("sftp_preview", params(p::State{}, p::Text{"sessionId"}, p::Text{"remotePath"}),
            [](std::shared_ptr<AppState> st, std::string sid, std::string path) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto s = sid, p = path;
                co_return co_await remotefs::preview_remote_file(*state, s, p);
            });
    t.async("sftp_read_file", params(p::State{}, p::Text{"sessionId"}, p::Text{"remotePath"}),
            [](std::shared_ptr<AppState> st, std::string sid, std::string path) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto s = sid, p = path;
                co_return co_await remotefs::sftp_read_file(*state, s, p);
            });
    t.async("sftp_write_file",
            params(p::State{}, p::Text{"sessionId"}, p::Text{"remotePath"}, p::Text{"content"}, p::U32{"mode"},
                   p::U64{"baseMtime"}, p::Text{"eol"}),
            [](std::shared_ptr<AppState> st, std::string sid, std::string path, std::string content, std::uint32_t mode,
               std::uint64_t base, std::string eol) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto s = sid, p = path, c = content, e = eol;
                std::uint32_t m = mode;
                std::uint64_t b = base;
                co_return co_await remotefs::sftp_write_file(*state, s, p, c, m, b, e);
            });
    t.async("sftp_edit", params(p::AppHandle{}, p::State{}, p::Text{"sessionId"}, p::Text{"remotePath"}),
            [](std::reference_wrapper<App> a, std::shared_ptr<AppState> st, std::string sid,
               std::string path) -> asio::awaitable<Result<Json>> {
                App& app = a.get();
                auto state = st;
                auto s = sid, p = path;
                co_return co_await files::sftp_edit(app, *state, s, p);
            });
    t.sync("sftp_edit_stop", params(p::AppHandle{}, p::State{}, p::Text{"sessionId"}, p::Text{"remotePath"}),
           [](App& app, std::shared_ptr<AppState> state, std::string sid, std::string path) -> Result<Json> {
               return files::sftp_edit_stop(app, *state, sid, path);
           });
    t.async("sftp_compare", params(p::State{}, p::Text{"sessionId"}, p::Text{"localDir"}, p::Text{"remoteDir"}),
            [](std::shared_ptr<AppState> st, std::string sid, std::string local,
               std::string remote) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto s = sid, l = local, r = remote;
                auto connection = term::find_ssh_connection(*state, s);
                if (!connection) co_return fail("Сессия не подключена");
                co_return co_await files::compare_folders(*connection, l, r);
            });
    using K = p::Object::Kind;
    const std::vector<p::Object::Member> side{{"sessionId", K::OptText}, {"path", K::Text}};
    t.async("tools_diff", params(p::State{}, p::Object{"a", side}, p::Object{"b", side}, p::OptText{"jobId"}),
            [](std::shared_ptr<AppState> st, Json a, Json b,
               std::optional<std::string> job_id) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto sa = a, sb = b;
                auto id = job_id;
                co_return co_await files::tools_diff(*state, sa, sb, id);
            });
    t.sync("tools_diff_cancel", params(p::State{}, p::Text{"jobId"}),
           [](std::shared_ptr<AppState> state, std::string job_id) -> Result<Json> {
               files::tools_diff_cancel(*state, job_id);
               return Json(nullptr);
           });
}

}  // namespace

void register_files_commands(CommandTable& t) {
    register_view_and_edit_commands(t);
    t.sync("localfs_home", params(), []() -> Result<Json> { return Json(files::localfs_home()); });
    t.sync("localfs_parent", params(p::Text{"path"}),
           [](std::string path) -> Result<Json> { return Json(files::local_parent(path)); });
    t.sync("localfs_list", params(p::Text{"path"}), [](std::string path) { return files::localfs_list(path); });
    t.blocking("localfs_copy_into", params(p::Texts{"paths"}, p::Text{"destDir"}),
           [](std::vector<std::string> paths, std::string dest_dir) -> Result<Json> {
               auto copied = files::localfs_copy_into(paths, dest_dir);
               if (!copied) return std::unexpected(std::move(copied).error());
               return Json(*copied);
           });

    // Coroutine parameters are references: each body copies what it needs first.
    t.async("sftp_list", params(p::State{}, p::Text{"sessionId"}, p::Text{"path"}),
            [](std::shared_ptr<AppState> st, std::string sid, std::string path) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto s = sid, p = path;
                co_return co_await remotefs::sftp_list(*state, s, p);
            });
    t.async("sftp_mkdir", params(p::State{}, p::Text{"sessionId"}, p::Text{"path"}),
            [](std::shared_ptr<AppState> st, std::string sid, std::string path) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto s = sid, p = path;
                co_return co_await remotefs::sftp_mkdir(*state, s, p);
            });
    t.async("sftp_remove", params(p::State{}, p::Text{"sessionId"}, p::Text{"path"}, p::Bool{"isDir"}),
            [](std::shared_ptr<AppState> st, std::string sid, std::string path, bool is_dir) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto s = sid, p = path;
                bool d = is_dir;
                co_return co_await remotefs::sftp_remove(*state, s, p, d);
            });
    t.async("sftp_rename", params(p::State{}, p::Text{"sessionId"}, p::Text{"from"}, p::Text{"to"}),
            [](std::shared_ptr<AppState> st, std::string sid, std::string from, std::string to) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto s = sid, f = from, t2 = to;
                co_return co_await remotefs::sftp_rename(*state, s, f, t2);
            });
    t.async("sftp_chmod", params(p::State{}, p::Text{"sessionId"}, p::Text{"path"}, p::U32{"mode"}),
            [](std::shared_ptr<AppState> st, std::string sid, std::string path, std::uint32_t mode) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto s = sid, p = path;
                std::uint32_t m = mode;
                co_return co_await remotefs::sftp_chmod(*state, s, p, m);
            });
    // The transfer controls answer at once; the transfer reports the change itself.
    t.sync("sftp_cancel_transfer", params(p::State{}, p::Text{"id"}), [](std::shared_ptr<AppState> st, std::string id) -> Result<Json> {
        remotefs::cancel_transfer(*st, id);
        return Json(nullptr);
    });
    t.sync("sftp_pause_transfer", params(p::State{}, p::Text{"id"}), [](std::shared_ptr<AppState> st, std::string id) -> Result<Json> {
        remotefs::pause_transfer(*st, id);
        return Json(nullptr);
    });
    t.sync("sftp_resume_transfer", params(p::State{}, p::Text{"id"}), [](std::shared_ptr<AppState> st, std::string id) -> Result<Json> {
        remotefs::resume_transfer(*st, id);
        return Json(nullptr);
    });
    t.async("sftp_upload_paths",
            params(p::AppHandle{}, p::State{}, p::Text{"sessionId"}, p::Text{"remoteDir"}, p::Texts{"paths"}),
            [](std::reference_wrapper<App> app, std::shared_ptr<AppState> st, std::string sid, std::string dir,
               std::vector<std::string> paths) -> asio::awaitable<Result<Json>> {
                App& a = app.get();
                auto state = st;
                auto s = sid, d = dir;
                auto ps = paths;
                co_return co_await remotefs::sftp_upload_paths(a, state, s, d, ps);
            });
    t.async("sftp_download_to",
            params(p::AppHandle{}, p::State{}, p::Text{"sessionId"}, p::Text{"remotePath"}, p::Text{"localDir"}),
            [](std::reference_wrapper<App> app, std::shared_ptr<AppState> st, std::string sid, std::string remote,
               std::string local) -> asio::awaitable<Result<Json>> {
                App& a = app.get();
                auto state = st;
                auto s = sid, r = remote, l = local;
                co_return co_await remotefs::sftp_download_to(a, state, s, r, l);
            });
    t.async("sftp_drag_out",
            params(p::Window{}, p::AppHandle{}, p::State{}, p::Text{"sessionId"}, p::Texts{"remotePaths"}),
            [](WindowRef w, std::reference_wrapper<App> app, std::shared_ptr<AppState> st, std::string sid,
               std::vector<std::string> paths) -> asio::awaitable<Result<Json>> {
                App& a = app.get();
                auto state = st;
                auto label = w.label, s = sid;
                auto ps = paths;
                co_return co_await files::sftp_drag_out(a, state, label, s, ps);
            });
    t.async("sftp_name_conflicts", params(p::State{}, p::Text{"sessionId"}, p::Text{"remoteDir"}, p::Texts{"names"}),
            [](std::shared_ptr<AppState> st, std::string sid, std::string dir,
               std::vector<std::string> names) -> asio::awaitable<Result<Json>> {
                auto state = st;
                auto s = sid, d = dir;
                auto n = names;
                co_return co_await remotefs::sftp_name_conflicts(*state, s, d, n);
            });
}

}  // namespace vornik::commands
