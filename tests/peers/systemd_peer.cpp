// Starts the systemd host of the monitoring tests (a private Docker engine and the
// container) for the browser tests, which cannot link the C++ harness. Prints one line
// "VORNIK_PEER {json}" when the host answers, then holds it until its standard input
// closes or it gets SIGTERM/SIGINT, and takes everything down.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/dockerd.hpp"
#include "harness/systemd_host.hpp"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }
}  // namespace

int main() {
    struct sigaction sa{};
    sa.sa_handler = on_stop;  // no SA_RESTART: the read below returns
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    auto engine = vornik::test::Dockerd::start();
    if (!engine) {
        std::fprintf(stderr, "no Docker engine (needs root and docker.io)\n");
        return 2;
    }
    auto host = vornik::test::SystemdHost::start(*engine);
    if (!host) {
        std::fprintf(stderr, "the systemd container did not come up\n");
        return 3;
    }
    using S = vornik::test::SystemdHost;
    nlohmann::json info{{"port", host->port()},
                        {"key", host->client_key()},
                        {"container", host->name()},
                        {"dockerHost", engine->docker_host()},
                        {"docker", vornik::test::Dockerd::cli()},
                        {"plainUser", S::kPlainUser},
                        {"sudoUser", S::kSudoUser},
                        {"noPasswordUser", S::kNoPasswordUser},
                        {"password", S::kPassword},
                        {"failingUnit", S::kFailingUnit},
                        {"demoUnit", S::kDemoUnit}};
    std::printf("VORNIK_PEER %s\n", info.dump().c_str());
    std::fflush(stdout);
    char buf[256];
    while (!g_stop) {
        auto n = ::read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    host.reset();
    engine.reset();
    return 0;
}
