// Events of one stream that can be large (a log being followed, a run's results on
// many servers), sent to the windows with the flow control terminal output has: each
// goes through `Host::emit_data` and counts as out until every window has taken it in.
// While more than the budget is out, later events wait here in order and go once the
// windows take the earlier ones; nothing is dropped. A producer that can leave its
// data at the source (an SSH channel) asks `has_room` before it reads on, so a window
// that stops reading costs at most the budget and one read, and the server is held
// back by the channel's window instead.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/notify.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app {

class App;

// What the windows may hold of one stream, sent and not yet taken in: four of a log's
// larger pieces keep a page busy while the next ones come.
inline constexpr std::size_t kEventFlowBudget = 256 * 1024;

// Sends one event of `stream` and calls `delivered` (any thread, once) when every
// window has taken it in: `App::emit_data`, or a test's stand-in.
using DataEmitFn =
    std::function<void(std::string_view stream, std::string_view event, const Json& payload, std::function<void()> delivered)>;

// `App::emit_data` of `app` (which must outlive every flow made from it).
DataEmitFn data_emitter(App& app);

// Roughly what an event costs a window: its texts' bytes and a little per value.
std::size_t json_weight(const Json& value);

class EventFlow : public std::enable_shared_from_this<EventFlow> {
public:
    static std::shared_ptr<EventFlow> create(DataEmitFn emit, std::string stream, std::size_t budget = kEventFlowBudget);

    // Sends the event now, or after the events before it once the windows have room;
    // `bytes` is what it counts against the budget (json_weight when 0).
    void send(std::string_view event, Json payload, std::size_t bytes = 0);

    // Whether the windows keep up: nothing waits here and less than the budget is out.
    bool has_room() const;
    // Completes once `has_room` holds (at once when it does).
    boost::asio::awaitable<void> wait_room();

    std::size_t out_bytes() const;   // sent and not yet taken in
    std::size_t held_bytes() const;  // waiting here
    // Completes once every event sent so far has been taken in (each window has it).
    boost::asio::awaitable<void> wait_drained();

private:
    EventFlow(DataEmitFn emit, std::string stream, std::size_t budget)
        : m_emit(std::move(emit)), m_stream(std::move(stream)), m_budget(budget) {}
    struct Held {
        std::string event;
        Json payload;
        std::size_t bytes = 0;
    };
    void pump();
    void taken(std::size_t bytes);

    DataEmitFn m_emit;
    const std::string m_stream;
    const std::size_t m_budget;
    mutable std::mutex m_mutex;  // guards everything below
    std::deque<Held> m_held;
    std::size_t m_held_bytes = 0;
    std::size_t m_out_bytes = 0;
    std::size_t m_out_events = 0;
    bool m_pumping = false;  // one thread hands the held events on at a time, in order
    AsyncNotify m_room;      // something was taken in
};

}  // namespace vornik::app
