#include "desktop/frames.hpp"

#include "host/host.hpp"

namespace vornik::desktop {

std::vector<std::uint8_t> build_frame_message(FrameKind kind, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                                              std::uint16_t height, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> m(kFrameHeader + payload.size());
    m[0] = static_cast<std::uint8_t>(kind);
    auto put = [&m](std::size_t at, std::uint16_t v) {
        m[at] = static_cast<std::uint8_t>(v >> 8);
        m[at + 1] = static_cast<std::uint8_t>(v);
    };
    put(1, x);
    put(3, y);
    put(5, width);
    put(7, height);
    if (!payload.empty()) std::copy(payload.begin(), payload.end(), m.begin() + kFrameHeader);
    return m;
}

FrameSink::~FrameSink() {
    if (m_host) m_host->close_frame_channel(m_channel.window, m_channel.id);
}

bool FrameSink::send_frame(std::span<const std::uint8_t> message) {
    std::lock_guard lock(m_mutex);
    return m_host && m_host->send_frame(m_channel.window, m_channel.id, message);
}

void FrameSink::set_frame_sink(app::FrameChannel channel) {
    std::lock_guard lock(m_mutex);
    if (m_host) m_host->close_frame_channel(m_channel.window, m_channel.id);
    m_channel = std::move(channel);
}

void FrameSink::discard_pictures() {
    std::lock_guard lock(m_mutex);
    if (!m_host) return;
    m_host->discard_frames(m_channel.window, m_channel.id, [](std::span<const std::uint8_t> m) {
        if (m.empty()) return false;
        const auto kind = static_cast<FrameKind>(m[0]);
        return kind == FrameKind::Raw || kind == FrameKind::Jpeg || kind == FrameKind::Copy;
    });
}

std::size_t FrameSink::backlog() {
    std::lock_guard lock(m_mutex);
    return m_host ? m_host->frame_backlog(m_channel.window, m_channel.id) : 0;
}

}  // namespace vornik::desktop
