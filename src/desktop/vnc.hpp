// A VNC desktop: the RFB client (libvncclient) on one end of a socket pair, the SSH
// channel relayed to the other end, and the desktop's own thread that runs the
// handshake and then the session loop (update requests, server events as frame
// messages, the queued input) until the desktop ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "desktop/frames.hpp"
#include "desktop/transport.hpp"

namespace vornik::ssh { class SshClient; }

namespace vornik::desktop {

struct VncOpenFailure {
    std::string message;
    bool needs_password = false;
    bool blacklisted = false;
    Json to_json() const;
};

// Past this many pixels a server's screen size is refused rather than allocated.
inline constexpr std::uint64_t kMaxScreenPixels = 40'000'000;
// While the window holds this much unread, the loop asks the server for nothing new.
// A few full screens of JPEG at most: what stands in the queue also stands before the
// picture that shows a key's effect, and queued frames cost several times their size
// in resident memory.
inline constexpr std::size_t kFrameBacklogBound = 1u * 1024 * 1024;

// The desktop id "vnc-{uuid}".
std::string new_vnc_desktop_id();

// Opens the channel, runs the handshake and, on success, registers the desktop and
// starts its thread; the transport passes to the desktop then.
boost::asio::awaitable<std::optional<VncOpenFailure>> open_vnc_session(
    const std::string& desktop_id, const std::string& session_id, const std::string& host, std::uint16_t port,
    std::optional<DesktopTransport>& transport, const std::shared_ptr<ssh::SshClient>& client,
    const std::optional<std::string>& password, FrameSinkPtr& sink);

}  // namespace vornik::desktop
