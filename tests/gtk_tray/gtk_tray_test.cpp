// The tray icon in the desktop program's own host, on a virtual X display of the test's
// own and with no tray host anywhere: the indicator falls back to an icon of its own
// within a moment, and that fallback has to find our icon's folder in the icon theme
// (the library reads past the theme's folder list when it does not).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "host/assets.hpp"
#include "host/context.hpp"
#include "host/gtk/gtk_host.hpp"

#include "support/test_main.hpp"
#include "support/xvfb.hpp"

using namespace vornik;
using namespace std::chrono_literals;

namespace {

int count_in_search_path(const std::string& folder) {
    gchar** path = nullptr;
    gint n = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &n);
    int found = 0;
    for (gint i = 0; i < n; ++i)
        if (folder == path[i]) ++found;
    g_strfreev(path);
    return found;
}

}  // namespace

TEST(GtkTray, WithoutATrayHostTheFallbackIconFindsItsFolder) {
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    if (!test::have_program("Xvfb")) {
        if (ci) FAIL() << "Xvfb is needed under CI";
        GTEST_SKIP() << "Xvfb missing (scripts/install-deps.sh installs it)";
    }
    test::Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    ::setenv("DISPLAY", x.display.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // No session bus: no tray host can answer, and none is started for us.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vornik-tray-test-bus", 1);
    const auto runtime = std::filesystem::temp_directory_path() / ("vornik-gtk-tray-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "no display " << x.display;
    // This thread is the host's main thread: it runs the loop below itself.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));

    auto context = host::build_context_on_big_stack({&host::embedded_assets(), host::embedded_blob_icon_32()});
    host::set_current_context(&context);
    {
        gtkhost::GtkHost gtk(context);
        host::TraySpec spec{"main", "Vornik", {{"tray-open", "Показать"}, {"tray-quit", "Выход"}}, context.icon_png};
        ASSERT_TRUE(gtk.install_tray(spec, [](std::string_view) {}));
        EXPECT_FALSE(gtk.tray_present());
        const auto folder = (runtime / ("vornik-tray-" + std::to_string(getpid()))).string();
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "vornik-tray.png")) << folder;
        // Whether the library's walk overruns depends on what memory follows the list, so
        // what is checked is that the folder is there before the walk can start.
        EXPECT_EQ(count_in_search_path(folder), 1);
        // The fallback comes after a short timer; the loop runs well past it.
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(10ms);
        }
        // The fallback found it: it did not add it again.
        EXPECT_EQ(count_in_search_path(folder), 1);
    }
    host::set_current_context(nullptr);
    g_main_context_release(g_main_context_default());
    std::filesystem::remove_all(runtime);
}
