// Keyboard capture: the hook's decisions over key sequences, and the capture's life
// against a host that grants grabs and lets the test type.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "desktop/rdp_capture.hpp"
#include "desktop/registry.hpp"
#include "host/host.hpp"

using namespace vornik;
using namespace vornik::desktop;

namespace {

const std::filesystem::path& capture_config_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("vornik-capture-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        ::setenv("VORNIK_CONFIG_DIR", d.c_str(), 1);
        return d;
    }();
    return dir;
}
const bool kCaptureConfigSet = (capture_config_dir(), true);

constexpr std::uint32_t XK_a = 0x61, XK_Home = 0xff50, XK_Pause = 0xff13, XK_Break = 0xff6b, XK_Super_L = 0xffeb,
                        XK_Control_L = 0xffe3, XK_Alt_L = 0xffe9, XK_Shift_L = 0xffe1;

host::CapturedKey down(std::uint32_t evdev, std::uint32_t sym, bool repeat = false) { return {evdev, sym, true, repeat}; }
host::CapturedKey up(std::uint32_t evdev, std::uint32_t sym) { return {evdev, sym, false, false}; }

using S = HookStep::Send;
HookStep offer(std::uint16_t code) { return {S::Offer, {CaptureMessage::Kind::Key, code, true}, true}; }
HookStep releases(std::uint16_t code) { return {S::Wait, {CaptureMessage::Kind::Key, code, false}, true}; }
HookStep give_back() { return {S::Wait, {CaptureMessage::Kind::Release}, true}; }
HookStep swallowed() { return {S::None, {}, true}; }
HookStep passed() { return {}; }

}  // namespace

TEST(EvdevScanCodes, TheTableOfTheKeyboard) {
    struct Case {
        std::uint32_t evdev;
        std::optional<std::uint16_t> code;
    } cases[] = {
        {1, 1},         {30, 30},       {42, 42},       {54, 54},       {69, 69},       {88, 88},
        {96, 0xE01C},   {97, 0xE01D},   {98, 0xE035},   {99, 0xE037},   {100, 0xE038}, {102, 0xE047},
        {103, 0xE048},  {104, 0xE049},  {105, 0xE04B},  {106, 0xE04D},  {107, 0xE04F}, {108, 0xE050},
        {109, 0xE051},  {110, 0xE052},  {111, 0xE053},  {125, 0xE05B},  {126, 0xE05C}, {127, 0xE05D},
        {0, std::nullopt}, {89, std::nullopt}, {101, std::nullopt}, {113, std::nullopt}, {119, std::nullopt},
        {128, std::nullopt}, {240, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(evdev_scan_code(c.evdev), c.code) << "evdev " << c.evdev;
}

TEST(KeyboardHook, DecidesEachKeyOfASequence) {
    struct Step {
        host::CapturedKey key;
        HookStep want;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::uint16_t> held_after;
    } cases[] = {
        {"super pressed and released", {{down(125, XK_Super_L), offer(0xE05B)}, {up(125, XK_Super_L), releases(0xE05B)}}, {}},
        {"held shift repeats nothing",
         {{down(42, XK_Shift_L), offer(42)}, {down(42, XK_Shift_L, true), swallowed()}, {down(42, XK_Shift_L, true), swallowed()},
          {up(42, XK_Shift_L), releases(42)}},
         {}},
        {"a held letter repeats its press", {{down(30, XK_a), offer(30)}, {down(30, XK_a, true), offer(30)}}, {30}},
        {"ctrl+alt+home gives the keyboard back",
         {{down(29, XK_Control_L), offer(29)}, {down(56, XK_Alt_L), offer(56)}, {down(102, XK_Home), give_back()},
          {up(102, XK_Home), swallowed()}, {up(56, XK_Alt_L), releases(56)}, {up(29, XK_Control_L), releases(29)}},
         {}},
        {"right ctrl and right alt count too",
         {{down(97, 0xffe4), offer(0xE01D)}, {down(100, 0xffea), offer(0xE038)}, {down(119, XK_Break), give_back()}},
         {0xE01D, 0xE038}},
        {"home alone is a key", {{down(102, XK_Home), offer(0xE047)}, {up(102, XK_Home), releases(0xE047)}}, {}},
        {"pause without ctrl+alt stays here", {{down(119, XK_Pause), passed()}, {up(119, XK_Pause), passed()}}, {}},
        {"ctrl+alt+pause", {{down(29, XK_Control_L), offer(29)}, {down(56, XK_Alt_L), offer(56)}, {down(119, XK_Pause), give_back()}},
         {29, 56}},
        {"home let go after ctrl and alt stays here",
         {{down(29, XK_Control_L), offer(29)}, {down(56, XK_Alt_L), offer(56)}, {down(102, XK_Home), give_back()},
          {up(29, XK_Control_L), releases(29)}, {up(56, XK_Alt_L), releases(56)}, {up(102, XK_Home), swallowed()},
          {down(102, XK_Home), offer(0xE047)}},
         {0xE047}},
        {"a release whose press went to the page", {{up(30, XK_a)}}, {}},
        {"a key down before the capture keeps repeating to the page", {{down(30, XK_a, true), passed()}, {up(30, XK_a), passed()}}, {}},
        {"unmapped keys pass", {{down(113, 0x1008ff12), passed()}, {up(113, 0x1008ff12), passed()}}, {}},
        {"a release takes the last place", {{down(30, XK_a), offer(30)}, {down(31, 0x73), offer(31)}, {down(32, 0x64), offer(32)},
                                            {up(30, XK_a), releases(30)}},
         {32, 31}},
    };
    for (const auto& c : cases) {
        HookKeys keys;
        int i = 0;
        for (const auto& s : c.steps) {
            EXPECT_EQ(keyboard_hook_step(keys, s.key), s.want) << c.name << ", step " << i;
            ++i;
        }
        EXPECT_EQ(keys.held, c.held_after) << c.name;
    }
}

TEST(KeyboardHook, ForgetsEveryCopyOfAKey) {
    std::vector<std::uint16_t> held{30, 42, 30, 0xE05B};
    forget_held_key(held, 30);
    EXPECT_EQ(held, (std::vector<std::uint16_t>{42, 0xE05B}));
}

namespace {

// A host whose windows can be captured: the test types into the capture as the window
// system would, and reads what the page would have seen.
class CaptureHost : public host::HeadlessHost {
public:
    std::expected<std::uint64_t, host::KeyCaptureRefusal> start_key_capture(std::string_view label,
                                                                           host::KeyCaptureSink s) override {
        std::lock_guard lock(mutex);
        if (label != "main" && label != "other") return std::unexpected(host::KeyCaptureRefusal{true, "окна нет"});
        if (refuse_grab) return std::unexpected(host::KeyCaptureRefusal{false, "клавиатуру держит другая программа"});
        sink = std::move(s);
        window = std::string(label);
        ++starts;
        return ++capture;
    }
    void stop_key_capture(std::uint64_t id) override {
        std::lock_guard lock(mutex);
        if (id == capture) {
            sink = {};
            window.clear();
        }
        ++stops;
    }
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload.get<std::string>());
        cv.notify_all();
    }
    // True when the page would not see the key.
    bool type(const host::CapturedKey& k) {
        std::function<bool(const host::CapturedKey&)> fn;
        {
            std::lock_guard lock(mutex);
            fn = sink.key;
        }
        return fn && fn(k);
    }
    void break_grab() {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex);
            fn = sink.broken;
            sink = {};
        }
        if (fn) fn();
    }
    bool wait_events(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
    }

    std::mutex mutex;
    std::condition_variable cv;
    host::KeyCaptureSink sink;
    std::string window;
    std::uint64_t capture = 0;
    int starts = 0, stops = 0;
    bool refuse_grab = false;
    std::vector<std::pair<std::string, std::string>> events;
};

// A registered desktop whose input lines the test reads.
struct FakeDesktop {
    explicit FakeDesktop(std::string id) : id(std::move(id)) {
        input = std::make_shared<InputQueue<std::string>>([this] {
            std::lock_guard lock(mutex);
            cv.notify_all();
        });
        insert_rdp_desktop(this->id, RdpDesktopEntry{input, nullptr, std::make_shared<CancelSignal>(CancelSignal::create().first)});
    }
    ~FakeDesktop() { unregister_rdp_desktop(id); }
    // Waits for `n` lines in all (bounded), then answers what came.
    std::vector<std::string> lines(std::size_t n) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(20), [&] {
            for (auto& l : input->take_all()) got.push_back(l);
            return got.size() >= n;
        });
        for (auto& l : input->take_all()) got.push_back(l);
        return got;
    }
    std::string id;
    std::shared_ptr<InputQueue<std::string>> input;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> got;
};

std::string read_log() {
    std::ifstream in(capture_config_dir() / "logs" / "rdp.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

class KeyCapture : public ::testing::Test {
protected:
    void SetUp() override { install_key_capture_hooks(); }
    void TearDown() override { stop_key_capture(); }
    CaptureHost host;
    app::App app{host};
};

TEST_F(KeyCapture, CapturedKeysBecomeLinesAndTheReleaseRequestAnEvent) {
    FakeDesktop d("rdp-capture-1");
    ASSERT_TRUE(rdp_capture(app, "main", d.id, true));
    EXPECT_TRUE(host.type(down(125, XK_Super_L)));
    EXPECT_TRUE(host.type(up(125, XK_Super_L)));
    EXPECT_TRUE(host.type(down(29, XK_Control_L)));
    EXPECT_TRUE(host.type(down(56, XK_Alt_L)));
    EXPECT_TRUE(host.type(down(102, XK_Home)));
    EXPECT_TRUE(host.type(up(102, XK_Home)));
    EXPECT_TRUE(host.type(up(56, XK_Alt_L)));
    EXPECT_TRUE(host.type(up(29, XK_Control_L)));
    EXPECT_FALSE(host.type(down(119, XK_Pause)));
    EXPECT_EQ(d.lines(6), (std::vector<std::string>{"k 57435 1\n", "k 57435 0\n", "k 29 1\n", "k 56 1\n", "k 56 0\n", "k 29 0\n"}));
    ASSERT_TRUE(host.wait_events(1));
    EXPECT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0], (std::pair<std::string, std::string>{"rdp-capture-release", d.id}));
    EXPECT_EQ(captured_desktop(), d.id) << "the release request alone does not end the capture";
}

TEST_F(KeyCapture, SameDesktopAndWindowKeepsTheOneCaptureAnotherReplacesIt) {
    FakeDesktop first("rdp-capture-2"), second("rdp-capture-3");
    ASSERT_TRUE(rdp_capture(app, "main", first.id, true));
    ASSERT_TRUE(rdp_capture(app, "main", first.id, true));
    EXPECT_EQ(host.starts, 1);
    EXPECT_TRUE(host.type(down(42, XK_Shift_L)));
    EXPECT_FALSE(rdp_capture(app, "main", "rdp-not-this", false));
    EXPECT_EQ(captured_desktop(), first.id);
    ASSERT_TRUE(rdp_capture(app, "main", second.id, true));
    EXPECT_EQ(first.lines(2), (std::vector<std::string>{"k 42 1\n", "k 42 0\n"})) << "the first desktop's keys are let go";
    EXPECT_EQ(captured_desktop(), second.id);
    ASSERT_TRUE(rdp_capture(app, "other", second.id, true));
    EXPECT_EQ(host.starts, 3);
    EXPECT_FALSE(rdp_capture(app, "other", second.id, false));
    EXPECT_EQ(captured_desktop(), std::nullopt);
    EXPECT_FALSE(host.type(down(30, XK_a))) << "after the end keys go to the page";
}

TEST_F(KeyCapture, ClosingTheDesktopEndsItsCaptureAndLetsItsKeysGo) {
    FakeDesktop d("rdp-capture-4");
    auto input = d.input;
    ASSERT_TRUE(rdp_capture(app, "main", d.id, true));
    EXPECT_TRUE(host.type(down(30, XK_a)));
    EXPECT_TRUE(host.type(down(125, XK_Super_L)));
    ASSERT_EQ(d.lines(2).size(), 2u);
    close_rdp_desktop(d.id);
    EXPECT_EQ(captured_desktop(), std::nullopt);
    EXPECT_GE(host.stops, 1);
    EXPECT_TRUE(host.window.empty());
}

TEST_F(KeyCapture, ABrokenGrabEndsTheCaptureReleasesTheKeysAndTellsTheView) {
    FakeDesktop d("rdp-capture-5");
    ASSERT_TRUE(rdp_capture(app, "main", d.id, true));
    EXPECT_TRUE(host.type(down(56, XK_Alt_L)));
    host.break_grab();
    EXPECT_EQ(d.lines(2), (std::vector<std::string>{"k 56 1\n", "k 56 0\n"}));
    ASSERT_TRUE(host.wait_events(1));
    EXPECT_EQ(host.events[0].first, "rdp-capture-release");
    EXPECT_EQ(captured_desktop(), std::nullopt);
}

TEST_F(KeyCapture, RefusalsAnswerFalseAndGoToTheLog) {
    host::HeadlessHost headless;
    app::App plain(headless);
    struct Case {
        app::App* app;
        const char* window;
        bool refuse_grab;
        const char* logged;
    } cases[] = {
        {&plain, "main", false, "интерфейс: перехват сочетаний не включён: нет окна: у этого хоста нет окон системы"},
        {&app, "missing", false, "интерфейс: перехват сочетаний не включён: нет окна: окна нет"},
        {&app, "main", true, "интерфейс: перехват сочетаний не включён: клавиатуру держит другая программа"},
    };
    for (const auto& c : cases) {
        host.refuse_grab = c.refuse_grab;
        EXPECT_FALSE(rdp_capture(*c.app, c.window, "rdp-capture-6", true)) << c.logged;
        EXPECT_NE(read_log().find(c.logged), std::string::npos) << c.logged;
        EXPECT_EQ(captured_desktop(), std::nullopt);
    }
}

TEST_F(KeyCapture, AnUnregisteredDesktopStillSwallowsTheKeys) {
    ASSERT_TRUE(rdp_capture(app, "main", "rdp-never-opened", true));
    EXPECT_TRUE(host.type(down(125, XK_Super_L)));
    EXPECT_TRUE(host.type(up(125, XK_Super_L)));
}
