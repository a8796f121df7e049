#include "app/event_flow.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"

namespace vornik::app {

DataEmitFn data_emitter(App& app) {
    App* a = &app;
    return [a](std::string_view stream, std::string_view event, const Json& payload, std::function<void()> delivered) {
        a->emit_data(stream, event, payload, std::move(delivered));
    };
}

std::size_t json_weight(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::object: {
        std::size_t n = 2;
        for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + 4 + json_weight(it.value());
        return n;
    }
    case Json::value_t::array: {
        std::size_t n = 2;
        for (const auto& e : value) n += 1 + json_weight(e);
        return n;
    }
    default: return 8;
    }
}

std::shared_ptr<EventFlow> EventFlow::create(DataEmitFn emit, std::string stream, std::size_t budget) {
    return std::shared_ptr<EventFlow>(new EventFlow(std::move(emit), std::move(stream), budget));
}

void EventFlow::send(std::string_view event, Json payload, std::size_t bytes) {
    if (bytes == 0) bytes = json_weight(payload);
    {
        std::lock_guard lock(m_mutex);
        m_held.push_back({std::string(event), std::move(payload), bytes});
        m_held_bytes += bytes;
    }
    pump();
}

void EventFlow::pump() {
    // Every event goes through here, so the one thread handing events on keeps their
    // order; another that finds it busy leaves its event to it.
    for (;;) {
        Held h;
        {
            std::lock_guard lock(m_mutex);
            if (m_pumping || m_held.empty() || m_out_bytes >= m_budget) return;
            h = std::move(m_held.front());
            m_held.pop_front();
            m_held_bytes -= h.bytes;
            m_out_bytes += h.bytes;
            ++m_out_events;
            m_pumping = true;
        }
        auto self = shared_from_this();
        const std::size_t bytes = h.bytes;
        m_emit(m_stream, h.event, h.payload, [self, bytes] { self->taken(bytes); });
        std::lock_guard lock(m_mutex);
        m_pumping = false;
    }
}

void EventFlow::taken(std::size_t bytes) {
    {
        std::lock_guard lock(m_mutex);
        m_out_bytes -= bytes;
        --m_out_events;
    }
    m_room.notify_all();
    pump();
}

bool EventFlow::has_room() const {
    std::lock_guard lock(m_mutex);
    return m_held.empty() && m_out_bytes < m_budget;
}

std::size_t EventFlow::out_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_out_bytes;
}

std::size_t EventFlow::held_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_held_bytes;
}

boost::asio::awaitable<void> EventFlow::wait_room() {
    auto self = shared_from_this();
    for (;;) {
        auto gen = m_room.generation();
        if (has_room()) co_return;
        co_await m_room.async_wait(gen, boost::asio::use_awaitable);
    }
}

boost::asio::awaitable<void> EventFlow::wait_drained() {
    auto self = shared_from_this();
    for (;;) {
        auto gen = m_room.generation();
        {
            std::lock_guard lock(m_mutex);
            if (m_held.empty() && m_out_events == 0) co_return;
        }
        co_await m_room.async_wait(gen, boost::asio::use_awaitable);
    }
}

}  // namespace vornik::app
