// The seam between the core and whatever shows it: the GTK desktop program, the
// loopback development host, or nothing at all (tests). The core never includes a
// GUI header; it asks the host through this interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vornik::host {

class Host {
public:
    virtual ~Host() = default;

    // A modal message with one button; returns when the user has closed it. Only used
    // before the interface is usable (start-up refusals).
    virtual void show_blocking_message(std::string_view title, std::string_view text) = 0;

    // Sends a named event with a JSON payload to every window of the interface.
    virtual void emit(std::string_view event, const Json& payload) = 0;

    // Asks the event loop to end with `code`.
    virtual void request_exit(int code) = 0;
};

// The host when nothing is shown: dialog texts go to standard error (so a test never
// blocks on one), events go nowhere, and an exit request is remembered.
class HeadlessHost : public Host {
public:
    void show_blocking_message(std::string_view title, std::string_view text) override;
    void emit(std::string_view event, const Json& payload) override {}
    void request_exit(int code) override { m_exit_code = code; }

    std::optional<int> exit_code() const { return m_exit_code; }

private:
    std::optional<int> m_exit_code;
};

}  // namespace vornik::host
