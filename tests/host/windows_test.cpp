// Window-group commands, the close rule and the framework window commands, against
// a host that records what was asked of it.
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/setup.hpp"
#include "commands/register.hpp"
#include "host/context.hpp"
#include "host/framework.hpp"
#include "host/window_commands.hpp"
#include "host/window_events.hpp"

using namespace vornik;
using namespace vornik::host;

namespace {

struct FakeWindow {
    Point pos;
    bool minimized = false;
    bool hidden = false;
    bool has_handle = true;
};

struct FakeHost : HeadlessHost {
    std::map<std::string, FakeWindow> windows;
    std::vector<std::string> log;
    std::vector<std::pair<std::string, Json>> emitted;
    bool tray = true;
    std::vector<WindowOptions> created;
    Result<Unit> create_window(const WindowOptions& o) override {
        created.push_back(o);
        return Unit{};
    }

    std::vector<std::string> window_labels() override {
        std::vector<std::string> out;
        for (const auto& [l, w] : windows) out.push_back(l);
        return out;
    }
    std::optional<Point> outer_position(std::string_view l) override {
        auto it = windows.find(std::string(l));
        if (it == windows.end() || !it->second.has_handle) return std::nullopt;
        return it->second.pos;
    }
    bool move_window(std::string_view l, Point p) override {
        log.push_back(fmt::format("move {} {} {}", l, p.x, p.y));
        windows[std::string(l)].pos = p;
        return true;
    }
    std::optional<bool> is_minimized(std::string_view l) override {
        auto it = windows.find(std::string(l));
        if (it == windows.end() || !it->second.has_handle) return std::nullopt;
        return it->second.minimized;
    }
    void restore(std::string_view l) override {
        log.push_back(fmt::format("restore {}", l));
        windows[std::string(l)].minimized = false;
    }
    void raise(std::string_view l, bool activate) override { log.push_back(fmt::format("raise {} {}", l, activate)); }
    void hide(std::string_view l) override { windows[std::string(l)].hidden = true; }
    void show(std::string_view l) override { windows[std::string(l)].hidden = false; }
    void focus(std::string_view l) override { log.push_back(fmt::format("focus {}", l)); }
    bool tray_present() override { return tray; }
    void emit(std::string_view e, const Json& p) override { emitted.emplace_back(std::string(e), p); }
    void emit_to(std::string_view l, std::string_view e, const Json& p) override {
        emitted.emplace_back(fmt::format("{}>{}", l, e), p);
    }
};

TEST(WindowGroup, NudgeMovesMembersAndSkipsUnknownOnes) {
    FakeHost h;
    h.windows["main"] = {{10, 20}};
    h.windows["sftp-1"] = {{2147483640, -5}};
    h.windows["ws-x"] = {{0, 0}, false, false, false};  // no native handle
    nudge_group(h, {"sftp-1", "gone", "main", "ws-x"}, 100, -2147483647);
    EXPECT_EQ(h.log, (std::vector<std::string>{"move sftp-1 2147483647 -2147483648", "move main 110 -2147483627"}));
    h.log.clear();
    nudge_group(h, {"main"}, 0, 0);
    EXPECT_TRUE(h.log.empty());
}

TEST(WindowGroup, RaiseActivatesOnlyTheFocusedOneLast) {
    FakeHost h;
    h.windows["main"] = {};
    h.windows["sftp-1"] = {};
    h.windows["tab-1"] = {{}, true};
    raise_group(h, "main");
    EXPECT_EQ(h.log, (std::vector<std::string>{"raise sftp-1 false", "raise main true"}));
    h.log.clear();
    raise_group(h, "tab-1");  // minimized: the others are raised, nothing activated
    EXPECT_EQ(h.log, (std::vector<std::string>{"raise main false", "raise sftp-1 false"}));
}

TEST(WindowGroup, CountAndRestoreMinimized) {
    FakeHost h;
    h.windows["main"] = {};
    h.windows["a"] = {{}, true};
    h.windows["b"] = {{}, true};
    EXPECT_EQ(count_minimized(h), 2u);
    EXPECT_EQ(restore_minimized(h), 2u);
    EXPECT_EQ(restore_minimized(h), 0u);
    EXPECT_EQ(count_minimized(h), 0u);
}

TEST(Clipboard, TextRoundTripsAndStopsAtZero) {
    HeadlessHost h;
    ASSERT_TRUE(write_clipboard_text(&h, "вне BMP: \xF0\x9F\x98\x80"));
    EXPECT_EQ(*read_clipboard_text(&h), "вне BMP: \xF0\x9F\x98\x80");
    ASSERT_TRUE(write_clipboard_text(&h, std::string("до\0после", 15)));
    EXPECT_EQ(*read_clipboard_text(&h), "до");
    EXPECT_FALSE(read_clipboard_text(nullptr));
}

TEST(CloseRule, MainHidesOnlyWithARealTrayAndCloseToTrayNotFalse) {
    struct Case {
        const char* label;
        bool installed, present;
        Json settings;
        bool hides;
    };
    const Case cases[] = {
        {"main", true, true, Json::object(), true},
        {"main", true, true, {{"closeToTray", true}}, true},
        {"main", true, true, {{"closeToTray", "no"}}, true},  // only the boolean false keeps the close
        {"main", true, true, {{"closeToTray", false}}, false},
        {"main", false, true, Json::object(), false},
        {"main", true, false, Json::object(), false},  // no tray host: the window could not come back
        {"sftp-1", true, true, Json::object(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(close_hides_windows(c.label, c.installed, c.present, c.settings), c.hides) << c.label << " " << c.settings;
}

TEST(Tray, MenuItems) {
    FakeHost h;
    app::App app(h);
    h.windows["main"] = {{}, true, true};
    h.windows["tab-1"] = {{}, true, true};
    handle_tray_menu_event(app, "tray-open");
    EXPECT_FALSE(h.windows["main"].hidden);
    EXPECT_FALSE(h.windows["tab-1"].minimized);
    EXPECT_EQ(h.log.back(), "focus main");
    handle_tray_menu_event(app, "other");
    EXPECT_FALSE(h.exit_code());
    handle_tray_menu_event(app, "tray-quit");
    EXPECT_EQ(h.exit_code(), 0);
}

struct Answer {
    bool ok;
    Json value;
};

Answer call(const AppContext& ctx, app::App& app, std::string name, Json args, std::string window = "main") {
    std::promise<Answer> p;
    auto f = p.get_future();
    app::CommandRequest req{std::move(name), std::move(args), app::WindowRef{window},
                            app::CommandReply([&p](bool ok, std::string t) { p.set_value({ok, Json::parse(t)}); })};
    static const app::CommandTable table = commands::build_command_table();
    route_request(table, ctx, app, std::move(req), CallOrigin{window, window, true});
    return f.get();
}

TEST(FrameworkCommands, WindowMessagesOnlyAndTheirTargets) {
    AppContext ctx = build_context();
    FakeHost h;
    app::App app(h);
    auto a = call(ctx, app, "plugin:event|emit", {{"event", "vornik-dock-move"}, {"payload", {{"dx", 1}}}});
    EXPECT_TRUE(a.ok);
    a = call(ctx, app, "plugin:event|emit", {{"event", "session-data"}, {"payload", 1}});
    EXPECT_FALSE(a.ok);
    a = call(ctx, app, "plugin:event|emit_to", {{"target", "sftp-1"}, {"event", "vornik-aux-geo"}, {"payload", nullptr}});
    EXPECT_TRUE(a.ok);
    ASSERT_EQ(h.emitted.size(), 2u);
    EXPECT_EQ(h.emitted[0].first, "vornik-dock-move");
    EXPECT_EQ(h.emitted[1].first, "sftp-1>vornik-aux-geo");
    EXPECT_EQ(call(ctx, app, "plugin:window|set_title", Json::object()).value, "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(call(ctx, app, "plugin:app|version", Json::object()).value, kAppVersion);
    // The program's own commands only for the windows the grant names.
    EXPECT_EQ(call(ctx, app, "app_platform", Json::object(), "tab-1").value, "linux");
    EXPECT_EQ(call(ctx, app, "app_platform", Json::object(), "docker-logs-s-c").value, "linux");
    for (const char* label : {"stranger", "mainx", "Main", ""}) {
        auto refused = call(ctx, app, "session_open_local", Json::object(), label);
        EXPECT_FALSE(refused.ok) << label;
        EXPECT_EQ(refused.value, "Command session_open_local not allowed by ACL") << label;
    }
    EXPECT_EQ(call(ctx, app, "export_text_file", Json::object(), "stranger").value,
              "Command export_text_file not allowed by ACL");
}

TEST(FrameworkCommands, DetachedWindowsStayOutOfTheTaskbarUnlessAuxInTaskbar) {
    AppContext ctx = build_context();
    FakeHost h;
    app::App app(h);
    auto& hook = app::setup_hooks().effective_settings;
    auto saved = hook;
    Json settings = Json::object();
    hook = [&settings] { return settings; };
    Json opts = {{"label", "sftp-s1"}, {"url", "index.html?sftp=1"}, {"width", 480}, {"height", 720}};
    EXPECT_TRUE(call(ctx, app, "plugin:webview|create_webview_window", {{"options", opts}}).ok);
    settings = Json::object({{"auxInTaskbar", true}});
    EXPECT_TRUE(call(ctx, app, "plugin:webview|create_webview_window", opts).ok);
    opts["skipTaskbar"] = true;
    EXPECT_TRUE(call(ctx, app, "plugin:webview|create_webview_window", opts).ok);
    EXPECT_FALSE(call(ctx, app, "plugin:webview|create_webview_window", {{"label", "bad label"}}).ok);
    hook = saved;
    ASSERT_EQ(h.created.size(), 3u);
    EXPECT_TRUE(h.created[0].skip_taskbar);
    EXPECT_FALSE(h.created[1].skip_taskbar);
    EXPECT_TRUE(h.created[2].skip_taskbar);
    EXPECT_EQ(h.created[0].width, 480);
    EXPECT_EQ(h.created[0].url, "index.html?sftp=1");
}

TEST(FrameworkCommands, AppUrlsStayOnTheAppOrigin) {
    const char* origin = "vornik://localhost";
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"index.html?sftp=1", "/index.html?sftp=1"},
        {"/index.html?x=1#frag", "/index.html?x=1"},
        {"vornik://localhost/index.html?a=b", "/index.html?a=b"},
        {"?dockerLogs=1", "/?dockerLogs=1"},
        {"https://evil.example/", std::nullopt},
        {"vornik://localhost.evil/x", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"//evil.example/x", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(app_relative_url(url, origin), want) << url;
    EXPECT_TRUE(valid_window_label("docker-logs-s1-c2"));
    EXPECT_FALSE(valid_window_label(""));
    EXPECT_FALSE(valid_window_label("a b"));
    EXPECT_FALSE(valid_window_label("окно"));
}

TEST(Context, IdentityIconAndUpdaterSettings) {
    AppContext ctx = build_context({nullptr, embedded_blob_icon_32()});
    EXPECT_EQ(ctx.package.version.to_string(), kAppVersion);
    EXPECT_EQ(std::string_view(ctx.package.description).size(), 39u);
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(*w.min_width, 900);
    EXPECT_EQ(*w.min_height, 560);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.center);
    EXPECT_EQ(w.background->r, 13);
    EXPECT_EQ(w.background->g, 17);
    EXPECT_EQ(w.background->b, 23);
    EXPECT_EQ(ctx.config.build.dev_url.port, 1420);
    EXPECT_EQ(ctx.config.bundle.icons.size(), 5u);
    EXPECT_EQ(ctx.config.bundle.external_bins, std::vector<std::string>{"binaries/vornik-rdp"});
    const Json& up = ctx.config.plugins.at("updater");
    EXPECT_EQ(up.size(), 2u);
    // A build without an endpoint has no updater; one with it names exactly one.
    ASSERT_LE(up.at("endpoints").size(), 1u);
    for (const auto& e : up.at("endpoints")) {
        EXPECT_TRUE(e.get<std::string>().ends_with("/updates/latest.json"));
        EXPECT_TRUE(e.get<std::string>().starts_with("https://"));
    }
    EXPECT_FALSE(ctx.config.plugins.contains("dialog"));
    ASSERT_TRUE(ctx.default_window_icon);
    EXPECT_EQ(ctx.default_window_icon->width, 32u);
    EXPECT_EQ(ctx.default_window_icon->rgba.size(), 32u * 32u * 4u);
    // The drawing's corner is transparent, its middle opaque.
    EXPECT_EQ(ctx.default_window_icon->rgba[3], 0);
    EXPECT_EQ(ctx.default_window_icon->rgba[(16 * 32 + 16) * 4 + 3], 255);

    static const unsigned char not_png[] = {1, 2, 3};
    EXPECT_FALSE(build_context({nullptr, not_png}).default_window_icon);
    EXPECT_FALSE(parse_url("no-scheme"));
    EXPECT_FALSE(parse_url("http://h:99999/"));
}

}  // namespace

// The precedence example of Semantic Versioning 2.0.0 (section 11), in ascending order.
TEST(SemVer, PrecedenceFollowsTheStandardsExample) {
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = SemVer::parse(ascending[i]), b = SemVer::parse(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(*b, *a) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_EQ(*SemVer::parse("1.0.0+build.1"), *SemVer::parse("1.0.0+build.2"));
}
