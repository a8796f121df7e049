// The binary messages in which a desktop's screen reaches the interface, and the
// replaceable holder of the window channel they travel on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/command.hpp"

namespace vornik::host { class Host; }

namespace vornik::desktop {

enum class FrameKind : std::uint8_t {
    Resize = 1,
    Raw = 2,
    Jpeg = 3,
    Copy = 4,
    Cursor = 5,
    Bell = 6,
    Text = 7,
    Closed = 9,
    // From the bridge: the RDP server's key (x = 1: refused, it is not the one pinned).
    // To the window, only a refused one: a JSON object {host, fingerprint, previous}.
    ServerKey = 10,
};

inline constexpr std::size_t kFrameHeader = 9;

// Kind, then x, y, width and height as big-endian 16-bit numbers, then the payload.
std::vector<std::uint8_t> build_frame_message(FrameKind kind, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                                              std::uint16_t height, std::span<const std::uint8_t> payload = {});

// The channel of the window that opened or last re-attached a desktop. The desktop's
// producer and its registry entry share one sink; swapping the channel inside it
// redirects every later message. A released channel is closed on the host, so the
// page stops watching it.
class FrameSink {
public:
    FrameSink(host::Host* host, app::FrameChannel channel) : m_host(host), m_channel(std::move(channel)) {}
    ~FrameSink();
    FrameSink(const FrameSink&) = delete;
    FrameSink& operator=(const FrameSink&) = delete;

    // Hands the message to the held channel whole; false when the window no longer
    // takes it.
    bool send_frame(std::span<const std::uint8_t> message);
    // Releases the held channel and keeps `channel`.
    void set_frame_sink(app::FrameChannel channel);
    // Bytes the window has not taken yet on the held channel.
    std::size_t backlog();
    // Lets go of the rectangles (raw, JPEG, copied) the window has not taken yet: once
    // the screen has a new size they would paint one that no longer exists, and the
    // window would work through all of them before it learnt the size.
    void discard_pictures();

private:
    std::mutex m_mutex;  // held while the channel takes a message
    host::Host* m_host;
    app::FrameChannel m_channel;
};

using FrameSinkPtr = std::shared_ptr<FrameSink>;

}  // namespace vornik::desktop
