// The desktop map, the VNC registry's commands and the frame messages.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "desktop/frames.hpp"
#include "desktop/registry.hpp"
#include "host/host.hpp"

using namespace vornik;
using namespace vornik::desktop;

namespace {

// Keeps every frame by channel, and which channels were released.
class FrameHost : public host::HeadlessHost {
public:
    bool send_frame(std::string_view window, std::uint32_t id, std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(mutex);
        frames.push_back({id, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        return true;
    }
    void close_frame_channel(std::string_view, std::uint32_t id) override {
        std::lock_guard lock(mutex);
        closed.push_back(id);
    }
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> frames;
    std::vector<std::uint32_t> closed;
};

std::vector<std::uint8_t> bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

}  // namespace

TEST(FrameMessage, HeaderIsBigEndianAndThePayloadFollows) {
    struct Case {
        FrameKind kind;
        std::uint16_t x, y, w, h;
        std::vector<std::uint8_t> payload, expected;
    };
    const Case cases[] = {
        {FrameKind::Bell, 0, 0, 0, 0, {}, bytes({6, 0, 0, 0, 0, 0, 0, 0, 0})},
        {FrameKind::Resize, 0, 0, 1280, 800, {}, bytes({1, 0, 0, 0, 0, 0x05, 0x00, 0x03, 0x20})},
        {FrameKind::Copy, 10, 20, 30, 40, bytes({0, 1, 0, 2}), bytes({4, 0, 10, 0, 20, 0, 30, 0, 40, 0, 1, 0, 2})},
        {FrameKind::Text, 0, 0, 0, 0, {}, bytes({7, 0, 0, 0, 0, 0, 0, 0, 0})},
        {FrameKind::Closed, 1, 0, 0, 0, bytes({'x'}), bytes({9, 0, 1, 0, 0, 0, 0, 0, 0, 'x'})},
    };
    for (const auto& c : cases) EXPECT_EQ(build_frame_message(c.kind, c.x, c.y, c.w, c.h, c.payload), c.expected);
}

TEST(DesktopMap, OneRecordPerSessionRemovedByDesktopId) {
    register_desktop("s1", DesktopKind::Rdp, "rdp-a");
    register_desktop("s1", DesktopKind::Vnc, "vnc-b");
    auto d = find_session_desktop("s1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, "vnc-b");
    EXPECT_EQ(d->width, 0);
    set_desktop_size("vnc-b", 800, 600);
    set_desktop_size("rdp-a", 1, 1);  // forgotten: nothing is created
    forget_desktop("rdp-a");          // not this session's desktop any more
    d = find_session_desktop("s1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 800);
    EXPECT_EQ(d->height, 600);
    forget_desktop("vnc-b");
    EXPECT_FALSE(find_session_desktop("s1"));
    EXPECT_FALSE(desktop_size("rdp-a"));
}

TEST(VncRegistry, PasteAttachAndCloseQueueWhatTheServerNeeds) {
    FrameHost h;
    host::set_active_host(&h);
    auto queue = std::make_shared<InputQueue<VncInput>>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto sink = std::make_shared<FrameSink>(&h, app::FrameChannel{1, "main"});
    register_desktop("s2", DesktopKind::Vnc, "vnc-x");
    insert_vnc_desktop("vnc-x", VncDesktopEntry{queue, running, sink});

    vnc_paste("vnc-x", "abc");
    auto items = queue->take_all();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(std::get<VncInput::CutText>(items[0].item).text, "abc");
    const std::pair<std::uint32_t, bool> keys[] = {{0xFFE1, true}, {0xFF63, true}, {0xFF63, false}, {0xFFE1, false}};
    for (int i = 0; i < 4; ++i) {
        auto k = std::get<VncInput::Key>(items[i + 1].item);
        EXPECT_EQ(k.keysym, keys[i].first);
        EXPECT_EQ(k.down, keys[i].second);
    }

    // Before the size is known an attach only asks for the whole screen.
    EXPECT_FALSE(vnc_attach("vnc-x", app::FrameChannel{2, "main"}));
    EXPECT_TRUE(h.frames.empty());
    EXPECT_EQ(h.closed, std::vector<std::uint32_t>{1});
    set_desktop_size("vnc-x", 640, 480);
    EXPECT_FALSE(vnc_attach("vnc-x", app::FrameChannel{3, "main"}));
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].first, 3u);
    EXPECT_EQ(h.frames[0].second, build_frame_message(FrameKind::Resize, 0, 0, 640, 480));
    items = queue->take_all();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(std::get<VncInput::Refresh>(items[1].item).full);

    close_vnc_desktop("vnc-x");
    EXPECT_FALSE(running->load());
    EXPECT_TRUE(queue->closed());
    EXPECT_FALSE(find_session_desktop("s2"));
    close_vnc_desktop("vnc-x");  // twice is harmless
    send_vnc_input("vnc-x", VncInput{VncInput::Pointer{1, 2, 1}});
    EXPECT_TRUE(queue->take_all().empty());
    EXPECT_EQ(vnc_attach("vnc-x", app::FrameChannel{4, "main"}), std::string(kDesktopClosed));
    EXPECT_EQ(h.closed.back(), 4u);
    host::set_active_host(nullptr);
}

TEST(RdpRegistry, CloseQueuesQuitRaisesTheSignalAndStopsCapture) {
    std::vector<std::string> stopped;
    rdp_hooks().stop_key_capture = [&](std::string_view id) { stopped.emplace_back(id); };
    auto queue = std::make_shared<InputQueue<std::string>>();
    auto [signal, watch] = CancelSignal::create();
    register_desktop("s3", DesktopKind::Rdp, "rdp-y");
    insert_rdp_desktop("rdp-y", RdpDesktopEntry{queue, nullptr, std::make_shared<CancelSignal>(std::move(signal))});
    send_rdp_input("rdp-y", "m 1 2\n");
    close_session_desktop("s3");
    auto lines = queue->take_all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "q\n");
    EXPECT_TRUE(watch.cancelled());
    EXPECT_EQ(stopped, std::vector<std::string>{"rdp-y"});
    EXPECT_FALSE(find_session_desktop("s3"));
    close_rdp_desktop("rdp-y");  // gone: only capture and the map are asked again
    EXPECT_EQ(stopped.size(), 2u);
    rdp_hooks().stop_key_capture = nullptr;
}
