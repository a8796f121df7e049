#include "remotefs/commands.hpp"

#include "policy/session_actions.hpp"
#include "remotefs/listing.hpp"
#include "remotefs/operations.hpp"
#include "term/session.hpp"

namespace vornik::remotefs {

namespace {
const char* const kNotConnected = "Сессия не подключена";

Result<Json> answer(const Result<Unit>& r) {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
}
}  // namespace

asio::awaitable<Result<Json>> sftp_list(app::AppState& state, const std::string& session_id, const std::string& path) {
    auto connection = term::find_ssh_connection(state, session_id);
    if (!connection) co_return fail(kNotConnected);
    auto listing_r = co_await list_remote_dir(*connection, path);
    if (!listing_r) co_return std::unexpected(std::move(listing_r).error());
    auto listing = std::move(*listing_r);
    co_return to_json(listing);
}

asio::awaitable<Result<Json>> sftp_mkdir(app::AppState& state, const std::string& session_id, const std::string& path) {
    auto connection = term::find_ssh_connection(state, session_id);
    if (!connection) co_return fail(kNotConnected);
    auto r = co_await make_remote_dir(*connection, path);
    policy::record_session_action(session_id, "file.mkdir", Json{{"path", path}}, r);
    co_return answer(r);
}

asio::awaitable<Result<Json>> sftp_remove(app::AppState& state, const std::string& session_id, const std::string& path,
                                          bool is_dir) {
    auto connection = term::find_ssh_connection(state, session_id);
    if (!connection) co_return fail(kNotConnected);
    auto r = co_await remove_remote_path(*connection, path, is_dir);
    policy::record_session_action(session_id, "file.remove", Json{{"path", path}, {"dir", is_dir}}, r);
    co_return answer(r);
}

asio::awaitable<Result<Json>> sftp_rename(app::AppState& state, const std::string& session_id, const std::string& from,
                                          const std::string& to) {
    auto connection = term::find_ssh_connection(state, session_id);
    if (!connection) co_return fail(kNotConnected);
    auto r = co_await rename_remote_path(*connection, from, to);
    policy::record_session_action(session_id, "file.rename", Json{{"from", from}, {"to", to}}, r);
    co_return answer(r);
}

asio::awaitable<Result<Json>> sftp_chmod(app::AppState& state, const std::string& session_id, const std::string& path,
                                         std::uint32_t mode) {
    auto connection = term::find_ssh_connection(state, session_id);
    if (!connection) co_return fail(kNotConnected);
    auto r = co_await chmod_remote_path(*connection, path, mode);
    policy::record_session_action(session_id, "file.chmod", Json{{"path", path}, {"mode", octal_text(mode)}}, r);
    co_return answer(r);
}

}  // namespace vornik::remotefs
