#include "remotefs/view_commands.hpp"

#include "policy/session_actions.hpp"
#include "remotefs/read.hpp"
#include "remotefs/save.hpp"
#include "term/session.hpp"

namespace vornik::remotefs {

asio::awaitable<Result<Json>> sftp_read_file(app::AppState& state, const std::string& session_id,
                                             const std::string& remote_path) {
    auto connection = term::find_ssh_connection(state, session_id);
    if (!connection) co_return fail("Сессия не подключена");
    auto text = co_await read_remote_text(*connection, remote_path);
    if (!text) co_return std::unexpected(std::move(text).error());
    co_return to_json(*text);
}

asio::awaitable<Result<Json>> sftp_write_file(app::AppState& state, const std::string& session_id,
                                              const std::string& remote_path, const std::string& content,
                                              std::uint32_t mode, std::uint64_t base_mtime, const std::string& eol) {
    auto connection = term::find_ssh_connection(state, session_id);
    if (!connection) co_return fail("Сессия не подключена");
    auto saved = co_await write_remote_text(*connection, remote_path, content, eol, base_mtime, mode);
    Json detail{{"path", remote_path}, {"bytes", content.size()}};
    std::optional<std::string> outcome;
    if (!saved) outcome = saved.error().message();
    else if (saved->value("conflict", false)) outcome = kSaveConflictText;
    policy::record_session_action(session_id, "file.save", std::move(detail), outcome);
    co_return saved;
}

}  // namespace vornik::remotefs
