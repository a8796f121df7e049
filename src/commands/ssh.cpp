// SSH commands: answers to the connection's questions, the known-hosts store and the
// agent's identities.
#include "commands/register.hpp"
#include "core/runtime.hpp"
#include "ssh/agent.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/prompts.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

namespace {

Json agent_identities_json() {
    auto listed = ssh::agent_list_identities();
    if (!listed) return Json{{"ok", false}, {"error", listed.error().message()}};
    Json keys = Json::array();
    for (auto& id : *listed) keys.push_back({{"algo", id.algo}, {"comment", id.comment}, {"fingerprint", id.fingerprint}});
    return Json{{"ok", true}, {"keys", std::move(keys)}};
}

}  // namespace

void register_ssh_commands(CommandTable& t) {
    t.sync("session_ki_respond", params(p::State{}, p::Text{"id"}, p::Texts{"answers"}),
           [](std::shared_ptr<AppState> state, std::string id, std::vector<std::string> answers) -> Result<Json> {
               ssh::answer_prompt(*state->pending_prompts, id, std::move(answers));
               return Json(nullptr);
           });
    t.sync("session_hostkey_respond", params(p::State{}, p::Text{"requestId"}, p::Bool{"accept"}),
           [](std::shared_ptr<AppState> state, std::string request_id, bool accept) -> Result<Json> {
               ssh::answer_host_key(*state->pending_host_keys, request_id, accept);
               return Json(nullptr);
           });
    t.sync("knownhosts_list", params(), []() -> Result<Json> {
        Json out = Json::array();
        for (auto& h : ssh::read_known_hosts(ssh::default_known_hosts_storage()))
            out.push_back({{"host", h.host}, {"fingerprint", h.fingerprint}});
        return out;
    });
    t.sync("knownhosts_forget", params(p::Text{"host"}), [](std::string host) -> Result<Json> {
        return Json(ssh::forget_known_host(ssh::default_known_hosts_storage(), host));
    });
    t.sync("knownhosts_import", params(), []() -> Result<Json> { return ssh::knownhosts_import(ssh::default_known_hosts_storage()); });
    t.async("ssh_agent_identities", params(), []() -> asio::awaitable<Result<Json>> {
        // The agent socket is blocking (with a reply bound): keep it off the runtime's threads.
        auto job = []() -> Result<Json> { return agent_identities_json(); };
        co_return co_await run_blocking(std::move(job));
    });
}

}  // namespace vornik::commands
