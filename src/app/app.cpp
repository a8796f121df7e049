#include "app/app.hpp"

#include "app/command.hpp"

namespace vornik::app {

void App::manage(std::shared_ptr<AppState> state) {
    std::lock_guard lock(m_mutex);
    m_state = std::move(state);
}

std::shared_ptr<AppState> App::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

void CommandReply::send(bool ok, std::string text) {
    if (!m_state) return;
    bool expected = false;
    if (!m_state->done.compare_exchange_strong(expected, true)) return;
    if (m_state->send) m_state->send(ok, std::move(text));
}

void CommandReply::ok(const Json& value) {
    try {
        send(true, to_compact_json(value));
    } catch (const std::exception& e) {
        // A result that cannot be serialized is answered with the serializer's text.
        send(false, to_compact_json(Json(e.what())));
    }
}

void CommandReply::fail(const Json& value) {
    try {
        send(false, to_compact_json(value));
    } catch (const std::exception& e) {
        send(false, to_compact_json(Json(e.what())));
    }
}

}  // namespace vornik::app
