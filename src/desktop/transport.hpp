// The SSH connection that carries a desktop's stream: a dedicated one made from the
// session's saved profile through the same jump hosts, tuned for screen traffic, or,
// when that is not up within 10 s, the session's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ssh/params.hpp"

namespace vornik::ssh { class SshClient; }

namespace vornik::desktop {

struct DesktopTransport {
    std::shared_ptr<ssh::SshClient> client;
    std::vector<std::shared_ptr<ssh::SshClient>> hops;  // first hop first
};

// The receive window of a VNC desktop's channel.
inline constexpr std::uint32_t kVncWindow = 256 * 1024;

// Every failure is written to the diagnostic log and yields nothing.
boost::asio::awaitable<std::optional<DesktopTransport>> open_desktop_transport(const std::string& server_id,
                                                                               std::uint32_t window,
                                                                               bool prefer_compression);

// The hop's own parameters, with compression on for every hop when preferred.
ssh::ConnectParams build_desktop_config(ssh::ConnectParams hop, bool prefer_compression);

// The orderly end of a dedicated connection (target first, then the hops inwards out).
void disconnect_transport(const std::optional<DesktopTransport>& transport);

}  // namespace vornik::desktop
