#include "desktop/registry.hpp"

#include <map>
#include <unordered_map>

#include "app/lock.hpp"
#include "host/host.hpp"

namespace vornik::desktop {

namespace {

// The maps are never destroyed: a desktop's own thread may still end its entry while
// static objects go away at exit.
using DesktopMap = std::unordered_map<std::string, ActiveDesktop>;
app::Guarded<DesktopMap>& desktop_map() {
    static auto* m = new app::Guarded<DesktopMap>();
    return *m;
}

using RdpMap = std::unordered_map<std::string, RdpDesktopEntry>;
app::Guarded<RdpMap>& rdp_map() {
    static auto* m = new app::Guarded<RdpMap>();
    return *m;
}

using VncMap = std::unordered_map<std::string, VncDesktopEntry>;
app::Guarded<VncMap>& vnc_map() {
    static auto* m = new app::Guarded<VncMap>();
    return *m;
}

}  // namespace

void register_desktop(const std::string& session_id, DesktopKind kind, const std::string& desktop_id) {
    auto g = app::lock_or_recover(desktop_map());
    (*g)[session_id] = ActiveDesktop{desktop_id, 0, 0, kind};
}

std::optional<ActiveDesktop> find_session_desktop(std::string_view session_id) {
    auto g = app::lock_or_recover(desktop_map());
    auto it = g->find(std::string(session_id));
    if (it == g->end()) return std::nullopt;
    return it->second;
}

void set_desktop_size(std::string_view desktop_id, std::uint16_t width, std::uint16_t height) {
    auto g = app::lock_or_recover(desktop_map());
    for (auto& [session, d] : *g)
        if (d.id == desktop_id) {
            d.width = width;
            d.height = height;
            return;
        }
}

void forget_desktop(std::string_view desktop_id) {
    auto g = app::lock_or_recover(desktop_map());
    std::erase_if(*g, [&](const auto& kv) { return kv.second.id == desktop_id; });
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> desktop_size(std::string_view desktop_id) {
    auto g = app::lock_or_recover(desktop_map());
    for (auto& [session, d] : *g)
        if (d.id == desktop_id) return std::pair{d.width, d.height};
    return std::nullopt;
}

RdpHooks& rdp_hooks() {
    static auto* h = new RdpHooks();
    return *h;
}

void insert_rdp_desktop(const std::string& desktop_id, RdpDesktopEntry entry) {
    RdpDesktopEntry old;
    {
        auto g = app::lock_or_recover(rdp_map());
        auto& slot = (*g)[desktop_id];
        old = std::exchange(slot, std::move(entry));
    }
}

void send_rdp_input(std::string_view desktop_id, std::string line) {
    auto g = app::lock_or_recover(rdp_map());
    auto it = g->find(std::string(desktop_id));
    if (it != g->end() && it->second.input) it->second.input->push(std::move(line));
}

bool attach_rdp_desktop(std::string_view desktop_id, app::FrameChannel channel) {
    auto g = app::lock_or_recover(rdp_map());
    auto it = g->find(std::string(desktop_id));
    if (it == g->end()) return false;
    if (it->second.sink) it->second.sink->set_frame_sink(std::move(channel));
    if (it->second.input) it->second.input->push("f\n");
    return true;
}

void close_rdp_desktop(std::string_view desktop_id) {
    if (auto& stop = rdp_hooks().stop_key_capture) stop(desktop_id);
    forget_desktop(desktop_id);
    RdpDesktopEntry entry;
    {
        auto g = app::lock_or_recover(rdp_map());
        auto it = g->find(std::string(desktop_id));
        if (it == g->end()) return;
        entry = std::move(it->second);
        g->erase(it);
        if (entry.closed_here) entry.closed_here->store(true);
        if (entry.input) entry.input->push("q\n");
        if (entry.close_signal) entry.close_signal->cancel();
    }
}

void unregister_rdp_desktop(std::string_view desktop_id) {
    RdpDesktopEntry entry;
    auto g = app::lock_or_recover(rdp_map());
    auto it = g->find(std::string(desktop_id));
    if (it == g->end()) return;
    entry = std::move(it->second);
    g->erase(it);
}

void insert_vnc_desktop(const std::string& desktop_id, VncDesktopEntry entry) {
    VncDesktopEntry old;
    auto g = app::lock_or_recover(vnc_map());
    old = std::exchange((*g)[desktop_id], std::move(entry));
}

void send_vnc_input(std::string_view desktop_id, VncInput item) {
    auto g = app::lock_or_recover(vnc_map());
    auto it = g->find(std::string(desktop_id));
    if (it != g->end() && it->second.input) it->second.input->push(std::move(item));
}

void vnc_paste(std::string_view desktop_id, std::string text) {
    constexpr std::uint32_t kShiftL = 0xFFE1, kInsert = 0xFF63;
    auto g = app::lock_or_recover(vnc_map());
    auto it = g->find(std::string(desktop_id));
    if (it == g->end() || !it->second.input) return;
    auto& q = *it->second.input;
    q.push(VncInput{VncInput::CutText{std::move(text)}});
    q.push(VncInput{VncInput::Key{kShiftL, true}});
    q.push(VncInput{VncInput::Key{kInsert, true}});
    q.push(VncInput{VncInput::Key{kInsert, false}});
    q.push(VncInput{VncInput::Key{kShiftL, false}});
}

std::optional<std::string> vnc_attach(std::string_view desktop_id, app::FrameChannel channel) {
    auto size = desktop_size(desktop_id);
    auto g = app::lock_or_recover(vnc_map());
    auto it = g->find(std::string(desktop_id));
    if (it == g->end()) {
        if (auto* h = host::active_host()) h->close_frame_channel(channel.window, channel.id);
        return std::string(kDesktopClosed);
    }
    auto& e = it->second;
    if (e.sink) {
        e.sink->set_frame_sink(std::move(channel));
        if (size && size->first != 0 && size->second != 0)
            (void)e.sink->send_frame(build_frame_message(FrameKind::Resize, 0, 0, size->first, size->second));
    }
    if (e.input) e.input->push(VncInput{VncInput::Refresh{true}});
    return std::nullopt;
}

void close_vnc_desktop(std::string_view desktop_id) {
    forget_desktop(desktop_id);
    VncDesktopEntry entry;
    {
        auto g = app::lock_or_recover(vnc_map());
        auto it = g->find(std::string(desktop_id));
        if (it == g->end()) return;
        entry = std::move(it->second);
        g->erase(it);
        if (entry.running) entry.running->store(false);
        if (entry.input) entry.input->close();
    }
}

void remove_vnc_entry(std::string_view desktop_id) {
    VncDesktopEntry entry;
    {
        auto g = app::lock_or_recover(vnc_map());
        auto it = g->find(std::string(desktop_id));
        if (it == g->end()) return;
        entry = std::move(it->second);
        g->erase(it);
    }
    if (entry.input) entry.input->close();
}

void close_session_desktop(std::string_view session_id) {
    auto d = find_session_desktop(session_id);
    if (!d) return;
    if (d->kind == DesktopKind::Rdp) close_rdp_desktop(d->id);
    else close_vnc_desktop(d->id);
}

}  // namespace vornik::desktop
