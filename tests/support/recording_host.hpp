// A headless host that keeps every emitted event, so a test can wait (with a bound)
// for the events a subsystem sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace vornik::test {

struct RecordedEvent {
    std::string name;
    Json payload;
};

class RecordingHost : public host::HeadlessHost {
public:
    // Called before an event is kept, on the emitting thread (a test can hold the
    // emitter up here). Set it before the events of interest start.
    std::function<void(std::string_view, const Json&)> before_emit;

    void emit(std::string_view event, const Json& payload) override {
        if (before_emit) before_emit(event, payload);
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(event), payload});
        }
        m_cv.notify_all();
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Events named `name` whose payload `id` is `id` (any id when empty).
    std::vector<Json> payloads(const std::string& name, const std::string& id = "") const {
        std::vector<Json> out;
        std::lock_guard lock(m_mutex);
        for (const auto& e : m_events)
            if (e.name == name && (id.empty() || e.payload.value("id", "") == id)) out.push_back(e.payload);
        return out;
    }

    // The concatenated `data` of the session's `session-data` events.
    std::string data_of(const std::string& id) const {
        std::string out;
        for (const auto& p : payloads("session-data", id)) out += p.value("data", "");
        return out;
    }

    // Waits until `pred` holds (checked on every event) or `bound` passes.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            if (pred()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::unique_lock lock(m_mutex);
            m_cv.wait_for(lock, std::chrono::milliseconds(50));
        }
    }

    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<RecordedEvent> m_events;
};

}  // namespace vornik::test
