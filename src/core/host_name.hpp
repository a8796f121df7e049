// The host names and IP literals this program hands to a resolver or an SSH library.
// A host reaches us from a saved profile, an import, a tunnel, or a SOCKS5 client
// on the other side of a tunnel; C libraries stop a name at its first NUL byte, so
// a name that held one would be checked as one host and connected to as another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornik {

// True for a host name of ASCII letters, digits, "-", "_" and "." (not starting with
// "-" or "."), an IPv4 address, or an IPv6 literal, bare or in brackets, with an
// optional "%zone". Never for a byte at or below 0x20, 0x7F or a non-ASCII byte.
bool is_connectable_host(std::string_view host);

// "адрес хоста «{shown}» недопустим: ..." for a host that is not connectable, with
// control and non-ASCII bytes shown as \xNN; nothing for a good or an empty host
// (an empty one is the caller's own "no host" case).
std::optional<std::string> host_refusal(std::string_view host);

// The host as it may appear in a message: bytes outside printable ASCII as \xNN,
// cut to 96 bytes with "…".
std::string shown_host(std::string_view host);

}  // namespace vornik
