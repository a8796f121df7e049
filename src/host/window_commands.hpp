// The window-group and clipboard commands, written against the Host seam so that
// both hosts (and tests with a fake host) share one implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "host/host.hpp"

namespace vornik::host {

// Moves each named window by (dx, dy); unknown or unmeasurable windows are skipped,
// sums saturate at the 32-bit limits. Nothing is looked at when both are 0.
void nudge_group(Host& host, const std::vector<std::string>& members, std::int32_t dx, std::int32_t dy);

// Raises every window that is not minimized without activating it, then the one
// labelled `focused` (when it is there and not minimized) last, with the focus.
void raise_group(Host& host, const std::string& focused);

std::uint64_t count_minimized(Host& host);
// Restores every minimized window; answers how many there were.
std::uint64_t restore_minimized(Host& host);

// The clipboard's text up to its first zero character, invalid UTF-8 replaced.
Result<std::string> read_clipboard_text(Host* host);
Result<Unit> write_clipboard_text(Host* host, const std::string& text);

std::int32_t saturating_add(std::int32_t a, std::int32_t b);

}  // namespace vornik::host
