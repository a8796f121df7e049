#include "term/teardown.hpp"

#include "app/app.hpp"
#include "policy/action_log.hpp"
#include "policy/session_actions.hpp"
#include "ssh/prompts.hpp"
#include "term/hooks.hpp"
#include "term/output.hpp"
#include "term/session.hpp"
#include "term/typed_lines.hpp"

namespace vornik::term {

TermHooks& term_hooks() {
    static TermHooks hooks;
    return hooks;
}

void close_ssh_session(app::App& app, app::AppState& state, const std::string& id, bool closed_by_user) {
    auto& hooks = term_hooks();
    forget_typed_lines(id);

    if (auto server = policy::take_session_server(id)) {
        if (policy::action_log_enabled())
            policy::append_action_log(*server, id, "ssh.disconnect",
                                      Json{{"reason", closed_by_user ? "closed" : "drop"}}, std::nullopt);
    }

    if (hooks.close_session_desktop) hooks.close_session_desktop(id);
    if (hooks.close_session_tunnels) hooks.close_session_tunnels(app, state, id);
    if (hooks.stop_edit_watches) hooks.stop_edit_watches(state, id);
    if (hooks.cancel_session_transfers) hooks.cancel_session_transfers(state, id);
    state.cancel_jobs.cancel_jobs_with_prefix(id + ":");
    forget_replay(id);
    if (hooks.forget_platform) hooks.forget_platform(id);
    if (hooks.forget_sysinfo) hooks.forget_sysinfo(id);
    if (hooks.forget_metrics) hooks.forget_metrics(id);
    if (hooks.close_session_databases) hooks.close_session_databases(state, id);

    {
        auto g = state.session_windows.lock_or_recover();
        g->erase(id);
    }
    // An open prompt of the session is closed: its asker gets no answer.
    ssh::drop_prompt(*state.pending_prompts, id);

    // The registry stays locked while the removed session is stopped, so nobody can
    // find a half-stopped session.
    auto g = state.sessions.lock_or_recover();
    auto it = g->find(id);
    if (it == g->end()) return;
    std::shared_ptr<TerminalSession> s = std::move(it->second);
    g->erase(it);
    if (!s) return;
    if (auto* l = s->local()) l->stop();
    else if (auto* se = s->serial()) se->stop();
    else if (auto* t = s->tcp()) t->stop();
    else if (auto* ssh = s->ssh()) {
        if (ssh->stop) ssh->stop(closed_by_user);
        else if (ssh->input) ssh->input->send(ShellClose{});
    }
}

}  // namespace vornik::term
