// The last bytes of a stream whose whole length matters but whose head does not: a
// command's output shown as "the end of it, so many bytes in all".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornik::ssh {

// Where the text of a cut tail starts: past the continuation bytes (at most three) of
// a character whose beginning was cut off with the head.
inline std::size_t tail_character_start(std::string_view tail) {
    std::size_t skip = 0;
    while (skip < tail.size() && skip < 3 && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
    return skip;
}

class TailBuffer {
public:
    explicit TailBuffer(std::size_t cap) : m_cap(cap) {}

    // Counts every byte and keeps at most the last `cap` of them. The front is dropped
    // only when a quarter of the cap has piled up past it, so each byte is moved a
    // bounded number of times and the buffer never holds more than 1.25 times the cap.
    void append(std::string_view data) {
        m_total += data.size();
        if (data.size() >= m_cap) {
            m_data.assign(data.substr(data.size() - m_cap));
            return;
        }
        const std::size_t room = m_cap + m_cap / 4;
        if (m_data.size() + data.size() > room) {
            std::size_t keep = m_cap - data.size();
            if (m_data.size() > keep) m_data.erase(0, m_data.size() - keep);
        }
        // A stream that outgrows a small buffer gets its whole room at once, so growth
        // by doubling never leaves it holding twice the cap.
        if (m_data.size() + data.size() > m_data.capacity() && m_data.size() + data.size() > 65536) m_data.reserve(room);
        m_data.append(data);
    }

    // The kept bytes: the whole stream when it was at most `cap` long, else its last `cap`.
    std::string take() {
        if (m_data.size() > m_cap) m_data.erase(0, m_data.size() - m_cap);
        return std::move(m_data);
    }
    std::uint64_t total() const { return m_total; }
    bool cut() const { return m_total > m_cap; }

private:
    std::size_t m_cap;
    std::string m_data;
    std::uint64_t m_total = 0;
};

}  // namespace vornik::ssh
