#include "ssh/prompts.hpp"

#include <type_traits>

#include "app/app.hpp"
#include "core/random.hpp"
#include "policy/policy.hpp"
#include "store/diagnostic_log.hpp"

namespace vornik::ssh {

EmitFn app_emitter(app::App& app) {
    return [&app](std::string_view event, const Json& payload) { app.emit(event, payload); };
}

HostKeyAsk host_key_asker(EmitFn emit, std::shared_ptr<HostKeyTable> table, std::string session_id) {
    return [emit = std::move(emit), table = std::move(table), session_id = std::move(session_id)](
               HostKeyQuestion q) -> boost::asio::awaitable<bool> {
        auto slot = std::make_shared<PendingHostKey>();
        std::string request_id = uuid_v4();
        {
            // The slot is in the table before the event goes out, so no answer can come early.
            auto guard = table->lock_or_recover();
            auto [it, inserted] = guard->insert_or_assign(request_id, slot);
            (void)it;
            (void)inserted;
        }
        Json payload = {{"id", session_id},        {"requestId", request_id}, {"host", q.host},
                        {"fingerprint", q.fingerprint}, {"previous", q.previous}, {"kind", q.kind}};
        try {
            emit("session-hostkey", payload);
        } catch (...) {
            // A window that cannot hear the event changes nothing: the answer may still come.
        }
        auto answer = co_await slot->receive();
        co_return answer.value_or(false);
    };
}

PromptAsk secret_prompter(EmitFn emit, std::shared_ptr<PromptTable> table, std::string session_id) {
    return [emit = std::move(emit), table = std::move(table), session_id = std::move(session_id)](
               std::vector<Prompt> prompts) -> boost::asio::awaitable<std::vector<std::string>> {
        auto slot = std::make_shared<PendingPrompt>();
        std::shared_ptr<PendingPrompt> replaced;
        {
            auto guard = table->lock_or_recover();
            auto it = guard->find(session_id);
            if (it != guard->end()) replaced = std::move(it->second);
            (*guard)[session_id] = slot;
        }
        // One open prompt per session: the one replaced learns it got no answer.
        if (replaced) replaced->close();
        Json list = Json::array();
        for (auto& p : prompts) list.push_back({{"prompt", p.prompt}, {"echo", p.echo}});
        try {
            emit("session-ki", Json{{"id", session_id}, {"prompts", list}});
        } catch (...) {
        }
        auto answer = co_await slot->receive();
        co_return answer ? std::move(*answer) : std::vector<std::string>{};
    };
}

namespace {

// Takes the waiting question out of its table, so that it is answered at most once.
template <class Table>
auto take_pending(Table& table, const std::string& key) {
    auto guard = table.lock_or_recover();
    auto it = guard->find(key);
    std::remove_cvref_t<decltype(it->second)> slot{};
    if (it != guard->end()) {
        slot = std::move(it->second);
        guard->erase(it);
    }
    return slot;
}

}  // namespace

void answer_host_key(HostKeyTable& table, const std::string& request_id, bool accept) {
    if (auto slot = take_pending(table, request_id)) slot->send(accept);
}

void answer_prompt(PromptTable& table, const std::string& session_id, std::vector<std::string> answers) {
    if (auto slot = take_pending(table, session_id)) slot->send(std::move(answers));
}

void drop_prompt(PromptTable& table, const std::string& session_id) {
    if (auto slot = take_pending(table, session_id)) slot->close();
}

ConnectContext interactive_connect_context(app::App& app, const std::string& session_id) {
    ConnectContext ctx;
    auto state = app.state();
    auto emit = app_emitter(app);
    if (state) {
        ctx.host_key_ask = host_key_asker(emit, state->pending_host_keys, session_id);
        ctx.prompt = secret_prompter(emit, state->pending_prompts, session_id);
    }
    ctx.diagnostic = [](const std::string& line) { store::append_diagnostic_log(line); };
    ctx.policy.legacy_algorithms_forbidden = [] { return policy::admin_policy().forbid_legacy_ssh_algorithms; };
    return ctx;
}

}  // namespace vornik::ssh

namespace vornik::ssh {

ConnectContext interactive_connect_context(app::App& app, const std::string& session_id, const SshConnection& connection) {
    auto ctx = interactive_connect_context(app, session_id);
    ctx.handler = connection_handler_for(connection);
    return ctx;
}

}  // namespace vornik::ssh
