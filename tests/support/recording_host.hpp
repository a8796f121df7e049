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
    void emit(std::string_view event, const Json& payload) override {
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
        std::unique_lock lock(m_mutex);
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            lock.unlock();
            bool ok = pred();
            lock.lock();
            if (ok) return true;
            if (m_cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline)
                return pred();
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
