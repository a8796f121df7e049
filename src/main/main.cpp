// The program's entry. The desktop window comes with the GTK host; until then this
// runs the core's start-up on the headless host and keeps the profile until it is
// stopped, so the start-up guards can be used and tested for real.
#include <csignal>
#include <cstdio>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "commands/register.hpp"
#include "host/context.hpp"
#include "host/host.hpp"
#include "policy/action_log.hpp"
#include "policy/syslog.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is an error value, not a reason to die
    // Blocked before any thread exists, so every thread inherits the mask and a stop
    // request always reaches the sigwait below instead of killing the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto context = vornik::host::build_context_on_big_stack();

    vornik::host::HeadlessHost host;
    vornik::app::App app(host);
    auto table = vornik::commands::build_command_table();
    auto& hooks = vornik::app::setup_hooks();
    hooks.apply_action_log_settings = vornik::policy::apply_action_log_settings;
    hooks.append_app_start = [version = context.version] { vornik::policy::append_app_start(version); };
    auto setup = vornik::app::setup_app(app, hooks);
    if (!setup) {
        std::fprintf(stderr, "setup failed: %s\n", setup.error().message().c_str());
        return 1;
    }
    std::fprintf(stderr, "%s %s: the core is running without a window (the desktop host is not built yet); "
                 "stop it with Ctrl+C\n", context.product_name.c_str(), context.version.c_str());
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
