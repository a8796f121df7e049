// The application handle: what a command sees of the running program (the host's
// windows and events, the managed state, exit).
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "app/app_state.hpp"
#include "host/host.hpp"

namespace vornik::app {

class App {
public:
    explicit App(host::Host& host) : m_host(&host) {}

    host::Host& host() { return *m_host; }

    // Registers the shared state; commands that need it are refused before this.
    void manage(std::shared_ptr<AppState> state);
    std::shared_ptr<AppState> state() const;

    void emit(std::string_view event, const Json& payload) { m_host->emit(event, payload); }
    void emit_data(std::string_view stream, std::string_view event, const Json& payload, std::function<void()> delivered) {
        m_host->emit_data(stream, event, payload, std::move(delivered));
    }
    void emit_text_data(std::string_view stream, std::string_view event, const Json& head, std::string_view text_key,
                        std::string text, std::function<void()> delivered) {
        m_host->emit_text_data(stream, event, head, text_key, std::move(text), std::move(delivered));
    }
    void exit(int code) { m_host->request_exit(code); }

private:
    host::Host* m_host;
    mutable std::mutex m_mutex;  // guards m_state
    std::shared_ptr<AppState> m_state;
};

}  // namespace vornik::app
