// Database consoles: the handlers decode and hand over to src/db.
#include "commands/register.hpp"
#include "db/consoles.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

void register_db_commands(CommandTable& t) {
    t.async("db_open", params(p::State{}, p::Text{"sessionId"}, p::DbOpenParams{"params"}),
            [](std::shared_ptr<AppState> state, std::string session_id, Json params) -> asio::awaitable<Result<Json>> {
                co_return co_await db::db_open(*state, session_id, params);
            });
    t.async("db_query", params(p::UnlistedState{}, p::Text{"id"}, p::Text{"text"}),
            [](std::shared_ptr<AppState> state, std::string id, std::string text) -> asio::awaitable<Result<Json>> {
                co_return co_await db::db_query(*state, id, text);
            });
    t.async("db_close", params(p::UnlistedState{}, p::Text{"id"}),
            [](std::shared_ptr<AppState> state, std::string id) -> asio::awaitable<Result<Json>> {
                db::db_close(*state, id);
                co_return Json(nullptr);
            });
    t.async("db_current", params(p::UnlistedState{}, p::Text{"sessionId"}),
            [](std::shared_ptr<AppState> state, std::string session_id) -> asio::awaitable<Result<Json>> {
                co_return db::db_current(*state, session_id);
            });
    t.async("db_cancel", params(p::UnlistedState{}, p::Text{"id"}),
            [](std::shared_ptr<AppState> state, std::string id) -> asio::awaitable<Result<Json>> {
                co_return Json(db::db_cancel(*state, id));
            });
}

}  // namespace vornik::commands
