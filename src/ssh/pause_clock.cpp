#include "ssh/pause_clock.hpp"

#include <algorithm>

namespace vornik::ssh {

PauseClock::Guard PauseClock::pause() {
    {
        std::lock_guard lock(m_mutex);
        if (m_depth == 0) m_paused_since = Clock::now();
        ++m_depth;
    }
    return Guard(shared_from_this());
}

void PauseClock::resume() {
    std::lock_guard lock(m_mutex);
    auto d = m_depth;
    m_depth = d == 0 ? 0 : d - 1;
    if (d <= 1) {
        auto since = std::exchange(m_paused_since, std::nullopt);
        if (since) m_total += std::max(Clock::duration{0}, Clock::now() - *since);
    }
}

std::pair<PauseClock::Clock::duration, bool> PauseClock::paused_total() const {
    std::lock_guard lock(m_mutex);
    auto total = m_total;
    if (m_paused_since) total += std::max(Clock::duration{0}, Clock::now() - *m_paused_since);
    return {total, m_depth != 0};
}

PausedDeadline::PausedDeadline(std::shared_ptr<PauseClock> clock, std::chrono::milliseconds limit)
    : m_clock(std::move(clock)), m_limit(limit), m_start(PauseClock::Clock::now()) {
    m_paused_at_start = m_clock->paused_total().first;
}

std::chrono::milliseconds PausedDeadline::counted(bool* paused) const {
    auto [total, open] = m_clock->paused_total();
    if (paused) *paused = open;
    auto elapsed = std::max(PauseClock::Clock::duration{0}, PauseClock::Clock::now() - m_start);
    auto pause = std::max(PauseClock::Clock::duration{0}, total - m_paused_at_start);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(PauseClock::Clock::duration{0}, elapsed - pause));
}

bool PausedDeadline::expired() const {
    bool paused = false;
    auto e = counted(&paused);
    return !paused && e >= m_limit;
}

std::chrono::milliseconds PausedDeadline::remaining() const {
    using namespace std::chrono_literals;
    bool paused = false;
    auto e = counted(&paused);
    if (paused) return 250ms;
    return e >= m_limit ? 0ms : m_limit - e;
}

}  // namespace vornik::ssh
