// The core's start-up on the headless host: it takes the profile and keeps it until
// it is stopped, so the start-up guards can be used and tested without a display.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "ssh/loop.hpp"
#include "platform/core_dumps.hpp"
#include "app/setup.hpp"
#include "commands/register.hpp"
#include "host/context.hpp"
#include "host/host.hpp"
#include "commands/wiring.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is an error value, not a reason to die
    vornik::ssh::keep_tls_library_until_exit();
#ifdef NDEBUG
    // A release build never leaves the master key or an opened password in a core file.
    vornik::platform::forbid_core_dumps();
#endif
    // Blocked before any thread exists, so every thread inherits the mask and a stop
    // request always reaches the sigwait below instead of killing the process.
    // The directory search's client must not read ~/.ldaprc or LDAP* variables; it
    // reads them once, so this is set before any thread can reach it.
    ::setenv("LDAPNOINIT", "1", 1);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto context = vornik::host::build_context_on_big_stack(
        {&vornik::host::embedded_assets(), vornik::host::embedded_blob_icon_32()});
    vornik::host::set_current_context(&context);

    vornik::host::HeadlessHost host;
    vornik::host::set_active_host(&host);
    vornik::app::App app(host);
    auto table = vornik::commands::build_command_table();
    vornik::commands::install_subsystem_hooks(context.version);
    auto setup = vornik::app::setup_app(app, vornik::app::setup_hooks());
    if (!setup) {
        std::fprintf(stderr, "setup failed: %s\n", setup.error().message().c_str());
        return 1;
    }
    std::fprintf(stderr, "%s %s: the core is running without a window; stop it with Ctrl+C\n",
                 context.product_name.c_str(), context.version.c_str());
    int sig = 0;
    sigwait(&set, &sig);
    // Closed connections send their goodbye from their own threads: give them a
    // moment before the process ends under them.
    vornik::ssh::wait_for_ssh_loops(std::chrono::seconds(2));
    return 0;
}
