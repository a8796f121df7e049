// The desktop program: the compiled context on its own 8 MiB thread, then GTK (X11)
// with the main window, the setup step once the loop runs, and the loop until the
// last window closes or the program is asked to exit.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <gtk/gtk.h>

#include "app/app.hpp"
#include "ssh/loop.hpp"
#include "platform/allocator.hpp"
#include "platform/core_dumps.hpp"
#include "app/setup.hpp"
#include "term/readers.hpp"
#include "commands/register.hpp"
#include "commands/wiring.hpp"
#include "host/context.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/window_events.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is an error value, not a reason to die
    vornik::ssh::keep_tls_library_until_exit();
    vornik::platform::limit_malloc_arenas();
#ifdef NDEBUG
    // A release build never leaves the master key or an opened password in a core file.
    vornik::platform::forbid_core_dumps();
#endif
    // Window placement and docking of the frameless windows need X11 (XWayland on a
    // Wayland desktop).
    ::setenv("GDK_BACKEND", "x11", 1);
    // The directory search's client must not read ~/.ldaprc or LDAP* variables; it
    // reads them once, so this is set before any thread can reach it.
    ::setenv("LDAPNOINIT", "1", 1);

    auto context = vornik::host::build_context_on_big_stack(
        {&vornik::host::embedded_assets(), vornik::host::embedded_blob_icon_32()});
    vornik::host::set_current_context(&context);

    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("Vornik: не удалось открыть дисплей X11 (DISPLAY не задан или недоступен)\n", stderr);
        return 1;
    }
    g_set_prgname("vornik");
    g_set_application_name(context.product_name.c_str());

    auto table = vornik::commands::build_command_table();
    vornik::commands::install_subsystem_hooks(context.version);
    int code = 0;
    bool restart = false;
    {
        vornik::gtkhost::GtkHost host(context);
        vornik::host::set_active_host(&host);
        vornik::app::App app(host);
        auto& hooks = vornik::app::setup_hooks();
        hooks.install_tray = [](vornik::app::App& a) { return vornik::host::install_tray_icon(a); };
        // WebKitGTK has no browser shortcut keys of its own to switch off (reload,
        // print, find and zoom are the embedding program's); developer tools exist
        // only in Debug builds.
        hooks.disable_browser_accelerators = [](vornik::app::App&) {};
        code = host.run(app, table, [&app] { return vornik::app::setup_app(app, vornik::app::setup_hooks()); });
        restart = host.restart_requested();
        // Every session closed and its reader threads joined while the host they
        // report to still exists; then the runtime's threads.
        vornik::term::stop_terminals_and_runtime(app, code);
        vornik::host::set_active_host(nullptr);
    }
    // Closed connections send their goodbye from their own threads: give them a
    // moment before the process ends under them.
    vornik::ssh::wait_for_ssh_loops(std::chrono::seconds(2));
    std::fflush(nullptr);
    if (restart) {
        ::execv("/proc/self/exe", argv);
        std::perror("vornik: restart failed");
        return 1;
    }
    // Worker threads of the runtime and of WebKit may still run; end without
    // unwinding them.
    std::_Exit(code);
}
