// The lock rule of every shared registry: a value behind one mutex that remembers
// when a holder failed (an exception unwound through its guard) and lets the next
// taker carry on with the data as it was left, counting and reporting each take-over.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

namespace vornik::app {

// How many times a poisoned lock has been taken over since start.
std::uint64_t poisoned_lock_count();

namespace detail {
// Counts one take-over and writes the diagnostic line naming the new count.
void report_poisoned_takeover();
}  // namespace detail

template <typename T>
class Guarded;

template <typename T>
class Guard {
public:
    Guard(Guard&& o) noexcept
        : m_lock(std::move(o.m_lock)), m_owner(std::exchange(o.m_owner, nullptr)), m_uncaught(o.m_uncaught) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

    ~Guard() {
        // A holder that fails while holding the guard leaves the value marked poisoned.
        if (m_owner && std::uncaught_exceptions() > m_uncaught) m_owner->m_poisoned = true;
    }

    T* operator->() { return &m_owner->m_value; }
    T& operator*() { return m_owner->m_value; }

private:
    friend class Guarded<T>;
    explicit Guard(Guarded<T>& owner)
        : m_lock(owner.m_mutex), m_owner(&owner), m_uncaught(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> m_lock;
    Guarded<T>* m_owner;
    int m_uncaught;
};

template <typename T>
class Guarded {
public:
    template <typename... A>
    explicit Guarded(A&&... args) : m_value(std::forward<A>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The guard, after taking over a poisoned value with a count and a report.
    Guard<T> lock_or_recover() {
        Guard<T> g(*this);
        if (m_poisoned) detail::report_poisoned_takeover();
        return g;
    }

    // The same take-over without counting or reporting; only the action log uses it,
    // since reporting from there could recurse into it.
    Guard<T> lock_silently() { return Guard<T>(*this); }

    bool poisoned() const { return m_poisoned; }

private:
    friend class Guard<T>;
    std::mutex m_mutex;
    bool m_poisoned = false;  // written only under m_mutex; never cleared
    T m_value;
};

template <typename T>
Guard<T> lock_or_recover(Guarded<T>& g) {
    return g.lock_or_recover();
}

}  // namespace vornik::app
