// The questions a connection puts to the user: an unknown or changed host key
// (`session-hostkey`, answered by `session_hostkey_respond` under a request id) and
// secret prompts (`session-ki`, answered by `session_ki_respond` under the session
// id). The asking side parks a one-shot answer slot in a table of the application
// state, emits the event and waits with no limit of its own; the attempt's pause
// clock keeps the connect and login limits still meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/notify.hpp"
#include "ssh/connect.hpp"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::app { class App; }

namespace vornik::ssh {

// One answer, given once. Closing it without an answer wakes the waiter empty-handed.
template <typename T>
class OneShot {
public:
    // False when an answer was given already or the slot is closed.
    bool send(T value) {
        {
            std::lock_guard lock(m_mutex);
            if (m_value || m_closed) return false;
            m_value = std::move(value);
        }
        m_notify.notify_all();
        return true;
    }
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_notify.notify_all();
    }
    // The answer, or nothing once the slot was closed unanswered.
    boost::asio::awaitable<std::optional<T>> receive() {
        while (true) {
            auto gen = m_notify.generation();
            {
                std::lock_guard lock(m_mutex);
                if (m_value) co_return std::move(m_value);
                if (m_closed) co_return std::nullopt;
            }
            co_await m_notify.async_wait(gen, boost::asio::use_awaitable);
        }
    }

private:
    std::mutex m_mutex;  // guards m_value and m_closed
    std::optional<T> m_value;
    bool m_closed = false;
    AsyncNotify m_notify;
};

class PendingHostKey : public OneShot<bool> {};
class PendingPrompt : public OneShot<std::vector<std::string>> {};

using HostKeyTable = app::Registry<std::shared_ptr<PendingHostKey>>;
using PromptTable = app::Registry<std::shared_ptr<PendingPrompt>>;

// Sends a named event to every window.
using EmitFn = std::function<void(std::string_view, const Json&)>;
EmitFn app_emitter(app::App& app);

// The host-key question of an interactive connection: emits `session-hostkey` {id,
// requestId, host, fingerprint, previous, kind} and waits for the answer; false when
// the slot is dropped unanswered.
HostKeyAsk host_key_asker(EmitFn emit, std::shared_ptr<HostKeyTable> table, std::string session_id);

// Secret prompts of the target's login: emits `session-ki` {id, prompts} and waits; an
// empty list when the prompt was replaced by a newer one or removed by the teardown.
PromptAsk secret_prompter(EmitFn emit, std::shared_ptr<PromptTable> table, std::string session_id);

// `session_hostkey_respond`: an unknown request id changes nothing.
void answer_host_key(HostKeyTable& table, const std::string& request_id, bool accept);
// `session_ki_respond`: an unknown session id changes nothing.
void answer_prompt(PromptTable& table, const std::string& session_id, std::vector<std::string> answers);
// The session teardown's removal: an open prompt of the session gets the empty list.
void drop_prompt(PromptTable& table, const std::string& session_id);

// The context of an interactive terminal connection: both questions go to the
// interface under `session_id`, diagnostics to the diagnostic log.
ConnectContext interactive_connect_context(app::App& app, const std::string& session_id);

}  // namespace vornik::ssh
