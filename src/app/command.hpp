// One call of a named command: what the interface sent and how to answer it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace vornik::app {

enum class CommandKind { Sync, Async };

// A payload delivered as raw bytes instead of JSON; no argument can be read from it.
struct RawPayload {
    std::vector<std::uint8_t> bytes;
};

using Payload = std::variant<Json, RawPayload>;

// The window a call came from; its label identifies it to session ownership.
struct WindowRef {
    std::string label;
};

// A channel the interface opened for ordered binary messages (remote-desktop frames).
// Channel ids are chosen by each page, so a channel is named by its window too.
struct FrameChannel {
    std::uint32_t id = 0;
    std::string window;
};

// Answers one call exactly once; later answers are ignored. Safe from any thread.
class CommandReply {
public:
    // `send(ok, json_text)`: ok with the result's JSON text, or failure with the JSON
    // text of the error value.
    using Sender = std::function<void(bool ok, std::string json_text)>;

    CommandReply() = default;
    explicit CommandReply(Sender send) : m_state(std::make_shared<State>(std::move(send))) {}

    void ok_text(std::string json_text) { send(true, std::move(json_text)); }
    void ok(const Json& value);
    void fail(const Json& value);

    bool answered() const { return m_state && m_state->done.load(); }

private:
    struct State {
        explicit State(Sender s) : send(std::move(s)) {}
        Sender send;
        std::atomic<bool> done{false};
    };
    void send(bool ok, std::string text);
    std::shared_ptr<State> m_state;
};

struct CommandRequest {
    std::string name;
    Payload payload = Json::object();
    WindowRef window;
    CommandReply reply;
};

}  // namespace vornik::app
