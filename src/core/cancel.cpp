#include "core/cancel.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

namespace vornik {

namespace asio = boost::asio;

void detail::CancelState::wake_all_locked() {
    cv.notify_all();
    auto pending = std::move(waiters);
    waiters.clear();
    for (auto& [id, h] : pending) {
        h(boost::system::error_code{});
    }
}

CancelWatch::CancelWatch(std::shared_ptr<detail::CancelState> state) : m_state(std::move(state)) {
    std::lock_guard lock(m_state->mutex);
    ++m_state->watches;
}

CancelWatch::CancelWatch(const CancelWatch& other) : CancelWatch(other.m_state) {}

CancelWatch::CancelWatch(CancelWatch&& other) noexcept : m_state(std::move(other.m_state)) {}

CancelWatch::~CancelWatch() {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    --m_state->watches;
}

bool CancelWatch::cancelled() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

bool CancelWatch::closed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
}

bool CancelWatch::done() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled || m_state->closed;
}

bool CancelWatch::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    ++m_state->blocked;
    bool done = m_state->cv.wait_for(lock, timeout, [&] { return m_state->cancelled || m_state->closed; });
    --m_state->blocked;
    return done;
}

std::pair<CancelSignal, CancelWatch> CancelSignal::create() {
    auto st = std::make_shared<detail::CancelState>();
    CancelWatch w(st);
    return {CancelSignal(std::move(st)), std::move(w)};
}

CancelSignal& CancelSignal::operator=(CancelSignal&& other) noexcept {
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}

CancelSignal::~CancelSignal() { close(); }

void CancelSignal::close() {
    if (!m_state) return;
    auto st = std::move(m_state);
    std::lock_guard lock(st->mutex);
    st->closed = true;
    st->wake_all_locked();
}

void CancelSignal::cancel() {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    if (m_state->watches == 0) return;
    m_state->cancelled = true;
    m_state->wake_all_locked();
}

bool CancelSignal::has_watches() const {
    if (!m_state) return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->watches > 0;
}

std::size_t CancelSignal::waiting() const {
    if (!m_state) return 0;
    std::lock_guard lock(m_state->mutex);
    return m_state->waiters.size() + m_state->blocked;
}

CancelWatch CancelSignal::watch() const { return CancelWatch(m_state); }

asio::awaitable<void> wait_cancelled(CancelWatch watch) {
    auto [ec] = co_await watch.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

}  // namespace vornik
