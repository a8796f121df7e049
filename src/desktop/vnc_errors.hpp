// The failures of a VNC desktop, and how each becomes the text the user reads and
// the two flags that tell the interface to ask for a password or to wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornik::desktop {

enum class VncErrorKind {
    NoPassword,
    NoEncoding,
    UnsupportedSecurity,
    WrongPassword,
    Connect,
    PixelFormat,
    UnknownMessage,
    BadImage,
    NotRunning,
    Io,
    General,
    Own,  // a text of ours, shown as it is (a refused screen size, a silent handshake)
};

struct VncError {
    VncErrorKind kind = VncErrorKind::Connect;
    std::string text;       // Io: the stream's error; General and Own: the message
    std::uint32_t type = 0;  // UnsupportedSecurity: the security type
};

std::string describe_vnc_error(const VncError& e);
bool vnc_needs_password(const VncError& e);
bool is_vnc_blacklisted(const VncError& e);

inline constexpr std::string_view kNoSecurityType = "Security type apart from Vnc Auth has not been implemented";
inline constexpr std::string_view kServerWentAway = "сервер VNC закрыл соединение";
inline constexpr std::string_view kHandshakeSilent = "Сервер VNC не ответил на рукопожатие за 15 с";

// What the RFB client's log lines of a failed handshake (or a broken session) say.
VncError classify_vnc_log(const std::vector<std::string>& lines, bool during_handshake);

// Cut text from the server is Latin-1; text that is already UTF-8 is kept.
std::string server_cut_text_to_utf8(std::string_view bytes);

}  // namespace vornik::desktop
