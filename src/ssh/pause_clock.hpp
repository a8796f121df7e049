// How long one connection attempt has spent waiting for the user. Every hop's connect
// limit and the login limit subtract it, so a question left open never times a
// connection out. Shared by every part of one attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornik::ssh {

class PauseClock : public std::enable_shared_from_this<PauseClock> {
public:
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<PauseClock> create() { return std::shared_ptr<PauseClock>(new PauseClock()); }

    // Ends one user wait when released.
    class Guard {
    public:
        explicit Guard(std::shared_ptr<PauseClock> clock) : m_clock(std::move(clock)) {}
        Guard(Guard&& o) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (m_clock) m_clock->resume();
        }

    private:
        std::shared_ptr<PauseClock> m_clock;
    };

    // Starts (or nests) a user wait.
    [[nodiscard]] Guard pause();
    // Ends one nested wait; a resume without a pause changes nothing.
    void resume();
    // The paused time so far, including a wait in progress, and whether one is open.
    std::pair<Clock::duration, bool> paused_total() const;

private:
    PauseClock() = default;
    mutable std::mutex m_mutex;  // guards the three fields below
    std::optional<Clock::time_point> m_paused_since;
    std::uint64_t m_depth = 0;
    Clock::duration m_total{0};
};

// A time limit that does not run while the user is being asked: measured from its
// start minus the pause accumulated since.
class PausedDeadline {
public:
    PausedDeadline(std::shared_ptr<PauseClock> clock, std::chrono::milliseconds limit);

    // True once the counted time has reached the limit; never while a wait is open.
    bool expired() const;
    // How long until expired() could turn true (250 ms while a wait is open).
    std::chrono::milliseconds remaining() const;

private:
    std::chrono::milliseconds counted(bool* paused) const;
    std::shared_ptr<PauseClock> m_clock;
    std::chrono::milliseconds m_limit;
    PauseClock::Clock::time_point m_start;
    PauseClock::Clock::duration m_paused_at_start;
};

}  // namespace vornik::ssh
