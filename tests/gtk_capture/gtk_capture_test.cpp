// Keyboard capture in the desktop program's own host, on a virtual X display of the
// test's own: keys typed through XTEST while a window holds the capture reach the RDP
// desktop as scan codes, Ctrl+Alt+Home asks for the keyboard back, and the page sees
// none of them, while a key the capture does not take still reaches it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "desktop/rdp_capture.hpp"
#include "desktop/registry.hpp"
#include "host/assets.hpp"
#include "host/context.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/window.hpp"

#include "support/gtk_page.hpp"
#include "support/test_main.hpp"
#include "support/xvfb.hpp"

using namespace vornik;
using namespace std::chrono_literals;

namespace {

using test::have_program;
using test::Xvfb;

std::string page_eval(gtkhost::GtkHost& host, const std::string& label, const std::string& js) {
    return test::eval_in_page(host, label, js, 20s);
}

template <typename Fn>
bool eventually(Fn fn) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A bare page that records what reaches it: keys, losing the focus, and events.
constexpr char kPage[] = R"(<!doctype html><html><head><title>Vornik</title></head><body>
<script>
window.__keys = []; window.__events = []; window.__blurs = 0;
window.__vornikBridge = { event(name, payload) { window.__events.push(name + ':' + payload); }, reply() {} };
addEventListener('keydown', (e) => window.__keys.push(e.key), true);
addEventListener('keyup', (e) => window.__keys.push('^' + e.key), true);
addEventListener('blur', () => window.__blurs++);
window.__ready = true;
</script></body></html>)";

struct Lines {
    std::shared_ptr<desktop::InputQueue<std::string>> input = std::make_shared<desktop::InputQueue<std::string>>();
    std::vector<std::string> got;
    std::vector<std::string> take() {
        for (auto& l : input->take_all()) got.push_back(l);
        return got;
    }
};

}  // namespace

TEST(GtkKeyCapture, CapturedKeysGoToTheDesktopAndNotToThePage) {
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    if (!have_program("Xvfb") || !have_program("xdotool")) {
        if (ci) FAIL() << "Xvfb and xdotool are needed under CI";
        GTEST_SKIP() << "Xvfb or xdotool missing (scripts/install-deps.sh installs them)";
    }
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    ::setenv("DISPLAY", x.display.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    auto profile = std::filesystem::temp_directory_path() / ("vornik-gtk-capture-" + std::to_string(getpid()));
    std::filesystem::create_directories(profile);
    ::setenv("VORNIK_CONFIG_DIR", profile.c_str(), 1);
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "no display " << x.display;
    // WebKit's threads outlive the web views; the process ends without unwinding them.
    test::end_without_unwinding();

    auto context = host::build_context_on_big_stack({&host::embedded_assets(), host::embedded_blob_icon_32()});
    host::set_current_context(&context);
    app::CommandTable table;
    desktop::install_key_capture_hooks();
    Lines lines;
    const std::string id = "rdp-gtk-capture";
    desktop::insert_rdp_desktop(id, desktop::RdpDesktopEntry{lines.input, nullptr,
                                                             std::make_shared<CancelSignal>(CancelSignal::create().first)});

    gtkhost::GtkHost gtk(context);
    app::App application(gtk);
    std::thread driver;
    std::string keys_under_capture, events, keys_after;
    std::vector<std::string> got;
    bool captured = false;
    int blurs = -1;
    auto xdo = [&](const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); };

    int code = gtk.run(application, table, [&]() -> Result<Unit> {
        driver = std::thread([&] {
            test::show_own_page(gtk, "main", kPage, 20s);
            gtkhost::post_main([&] {
                if (auto* w = gtk.find("main")) gtk_widget_grab_focus(GTK_WIDGET(w->view));
            });
            xdo("search --sync --onlyvisible --name '^Vornik$' windowfocus --sync");
            captured = desktop::rdp_capture(application, "main", id, true);
            if (captured) {
                xdo("key super");
                xdo("key ctrl+alt+Home");
                eventually([&] { return lines.take().size() >= 6; });
                eventually([&] { return page_eval(gtk, "main", "window.__events.join(',')").find("rdp-capture-release") != std::string::npos; });
                // A key the capture does not take still reaches the page. It is one the
                // display's keymap has: for any other xdotool maps a spare key code and
                // restores the map at once, and a page that reads the key after that
                // sees "Unidentified".
                xdo("key KP_Equal");
                eventually([&] { return page_eval(gtk, "main", "window.__keys.join(',')").find("=") != std::string::npos; });
                keys_under_capture = page_eval(gtk, "main", "window.__keys.join(',')");
                events = page_eval(gtk, "main", "window.__events.join(',')");
                blurs = std::atoi(page_eval(gtk, "main", "String(window.__blurs)").c_str());
                got = lines.take();
                desktop::rdp_capture(application, "main", id, false);
                // Without the capture Super goes to the page again.
                xdo("key super");
                eventually([&] { return page_eval(gtk, "main", "window.__keys.join(',')").find("Super") != std::string::npos; });
                keys_after = page_eval(gtk, "main", "window.__keys.join(',')");
            }
            gtk.request_exit(0);
        });
        return Unit{};
    });
    if (driver.joinable()) driver.join();
    desktop::unregister_rdp_desktop(id);
    std::filesystem::remove_all(profile);

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(captured) << "the capture did not start";
    EXPECT_EQ(got, (std::vector<std::string>{"k 57435 1\n", "k 57435 0\n", "k 29 1\n", "k 56 1\n", "k 29 0\n", "k 56 0\n"}));
    EXPECT_EQ(events, "rdp-capture-release:" + id);
    EXPECT_EQ(keys_under_capture.find("Super"), std::string::npos) << keys_under_capture;
    EXPECT_EQ(keys_under_capture.find("Meta"), std::string::npos) << keys_under_capture;
    EXPECT_EQ(keys_under_capture.find("Home"), std::string::npos) << keys_under_capture;
    EXPECT_EQ(keys_under_capture.find("Control"), std::string::npos) << keys_under_capture;
    EXPECT_NE(keys_under_capture.find("="), std::string::npos) << keys_under_capture;
    EXPECT_EQ(blurs, 0) << "grabbing the keyboard must not take the focus from the page";
    EXPECT_NE(keys_after.find("Super"), std::string::npos) << keys_after;
}
