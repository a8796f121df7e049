#include "host/data_lane.hpp"

#include <algorithm>

namespace vornik::host {

void DataLane::push(const std::string& stream, std::string data, std::shared_ptr<void> delivery, bool binary) {
    auto& q = m_streams[stream];
    // Start-time fair queueing by bytes: a message starts (in the lane's virtual time)
    // where its stream's previous one ended, or now for a stream that was quiet, and the
    // earliest start goes next. A tab's echo after a quiet spell thus waits for the
    // message being written only, not for a turn of every flood.
    const std::uint64_t start = q.items.empty() ? std::max(q.finish, m_vtime) : q.finish;
    q.finish = start + data.size();
    // Only a message that finds its stream idle may pass a full budget. A flood whose
    // last message was just handled has the next one queued already: were it let past
    // the budget too, every flood would keep a message in the page's queue and a quiet
    // tab's echo would wait behind all of them.
    const bool quiet = q.items.empty() && !m_stream_unacked.contains(stream);
    q.items.push_back({std::move(data), std::move(delivery), start, quiet, binary});
}

std::size_t DataLane::budget_now() const {
    if (m_crowded_budget >= m_budget) return m_budget;
    std::size_t busy = m_stream_unacked.size();
    for (const auto& [stream, q] : m_streams)
        if (!m_stream_unacked.contains(stream)) ++busy;
    return busy <= 1 ? m_budget : std::max(m_crowded_budget, m_shared_budget / busy);
}

bool DataLane::may_write(const Item& head) const { return !m_acks || head.quiet || m_unacked_bytes < budget_now(); }

std::optional<DataLane::Next> DataLane::next() {
    auto pick = m_streams.end();
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
        if (!may_write(it->second.items.front())) continue;
        if (pick == m_streams.end() || it->second.items.front().start < pick->second.items.front().start) pick = it;
    }
    // The page is behind on every stream waiting: its next acknowledgement lets one go.
    if (pick == m_streams.end()) return std::nullopt;
    auto& q = pick->second;
    auto& item = q.items.front();
    m_vtime = item.start;
    Next out{std::move(item.data), ++m_next_key, item.binary};
    if (m_acks) {
        // Counted from the start of the write: the page cannot acknowledge a message
        // before it has begun to arrive.
        m_unacked_bytes += out.data.size();
        ++m_stream_unacked[pick->first];
        m_unacked.push_back({out.key, pick->first, out.data.size(), std::move(item.delivery)});
    } else {
        m_current = std::move(item.delivery);
    }
    q.items.pop_front();
    if (q.items.empty()) m_streams.erase(pick);
    return out;
}

void DataLane::release(std::deque<Unacked>::iterator it) {
    m_unacked_bytes -= it->bytes;
    if (auto s = m_stream_unacked.find(it->stream); s != m_stream_unacked.end() && --s->second == 0) m_stream_unacked.erase(s);
    m_unacked.erase(it);
}

void DataLane::acknowledge(std::size_t n) {
    for (; n > 0 && !m_unacked.empty(); --n) release(m_unacked.begin());
}

void DataLane::acknowledge_key(std::uint64_t key) {
    auto it = std::find_if(m_unacked.begin(), m_unacked.end(), [key](const Unacked& u) { return u.key == key; });
    if (it != m_unacked.end()) release(it);
}

void DataLane::clear() {
    m_streams.clear();
    m_unacked.clear();
    m_stream_unacked.clear();
    m_unacked_bytes = 0;
    m_current.reset();
}

}  // namespace vornik::host
