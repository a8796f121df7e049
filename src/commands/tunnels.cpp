// Port tunnels and the key dialog.
#include "commands/register.hpp"
#include "keygen/keygen.hpp"
#include "tunnel/link.hpp"
#include "tunnel/tunnels.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

void register_tunnel_commands(CommandTable& t) {
    t.async("tunnel_open", params(p::AppHandle{}, p::State{}, p::Text{"sessionId"}, p::Text{"tunnelId"}),
            [](App& app, std::shared_ptr<AppState> state, std::string session_id,
               std::string tunnel_id) -> asio::awaitable<Result<Json>> {
                co_return co_await tunnel::tunnel_open(app, *state, session_id, tunnel_id);
            });
    t.async("tunnel_close", params(p::AppHandle{}, p::State{}, p::Text{"sessionId"}, p::Text{"tunnelId"}),
            [](App& app, std::shared_ptr<AppState> state, std::string session_id,
               std::string tunnel_id) -> asio::awaitable<Result<Json>> {
                co_await tunnel::close_tunnel(app, *state, session_id, tunnel_id);
                co_return Json(nullptr);
            });
    t.sync("tunnel_list_status", params(p::State{}, p::Text{"sessionId"}),
           [](std::shared_ptr<AppState> state, std::string session_id) -> Result<Json> {
               return tunnel::tunnel_list_status(*state, session_id);
           });
}

void register_keygen_commands(CommandTable& t) {
    t.sync("keygen_generate", params(p::JsonValue{"params"}),
           [](Json params) -> Result<Json> { return keygen::generate_key(params); });
    t.async("keygen_install", params(p::State{}, p::Text{"sessionId"}, p::Text{"publicKey"}),
            [](std::shared_ptr<AppState> state, std::string session_id,
               std::string public_key) -> asio::awaitable<Result<Json>> {
                auto link = tunnel::find_session_link(*state, session_id);
                if (!link) co_return fail("Сессия не подключена");
                // A fresh subscription to the close signal: a session that ends stops the command.
                std::optional<CancelWatch> closed(link->closed);
                co_return co_await keygen::install_key(*link->client, public_key, closed);
            });
}

}  // namespace vornik::commands
