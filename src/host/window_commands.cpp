#include "host/window_commands.hpp"

#include <limits>

#include "core/utf8.hpp"

namespace vornik::host {

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    std::int64_t s = static_cast<std::int64_t>(a) + b;
    if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(s);
}

void nudge_group(Host& host, const std::vector<std::string>& members, std::int32_t dx, std::int32_t dy) {
    if (dx == 0 && dy == 0) return;
    for (const auto& label : members) {
        auto pos = host.outer_position(label);
        if (!pos) continue;
        host.move_window(label, Point{saturating_add(pos->x, dx), saturating_add(pos->y, dy)});
    }
}

void raise_group(Host& host, const std::string& focused) {
    bool focus_found = false;
    std::vector<std::string> others;
    for (const auto& label : host.window_labels()) {
        auto minimized = host.is_minimized(label);
        if (!minimized || *minimized) continue;
        if (label == focused) focus_found = true;
        else others.push_back(label);
    }
    for (const auto& label : others) host.raise(label, false);
    if (focus_found) host.raise(focused, true);
}

std::uint64_t count_minimized(Host& host) {
    std::uint64_t n = 0;
    for (const auto& label : host.window_labels())
        if (host.is_minimized(label).value_or(false)) ++n;
    return n;
}

std::uint64_t restore_minimized(Host& host) {
    std::uint64_t n = 0;
    for (const auto& label : host.window_labels()) {
        if (!host.is_minimized(label).value_or(false)) continue;
        host.restore(label);
        ++n;
    }
    return n;
}

Result<std::string> read_clipboard_text(Host* host) {
    if (!host) return fail("буфер обмена недоступен");
    auto text = host->clipboard_read();
    if (!text) return std::unexpected(text.error());
    std::string_view view = *text;
    return utf8_lossy(view.substr(0, view.find('\0')));
}

Result<Unit> write_clipboard_text(Host* host, const std::string& text) {
    if (!host) return fail("буфер обмена недоступен");
    return host->clipboard_write(text);
}

}  // namespace vornik::host
