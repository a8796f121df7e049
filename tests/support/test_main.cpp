#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ssh/loop.hpp"
#include "support/test_main.hpp"

namespace {

std::atomic<bool> g_end_without_unwinding{false};

// A test that hangs is killed by ctest with nothing but its early output to show. Once
// one runs far longer than any test should, the watchdog prints its name and, where
// gdb is installed, every thread's stack, so a hang seen once on CI can be read.
struct WatchState {
    std::mutex mutex;  // guards name
    std::string name;
    std::atomic<std::int64_t> started{0};
    std::atomic<bool> dumped{false};
};

std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void watch_tests(WatchState& st, std::int64_t limit) {
    while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        auto started = st.started.load();
        if (started == 0 || st.dumped.load() || seconds_now() - started < limit) continue;
        st.dumped.store(true);
        std::string name;
        {
            std::lock_guard lock(st.mutex);
            name = st.name;
        }
        std::fprintf(stderr, "\n[watchdog] %s has run for %lld s; the threads now:\n", name.c_str(),
                     static_cast<long long>(seconds_now() - started));
        std::fflush(nullptr);
        if (::access("/usr/bin/gdb", X_OK) == 0) {
            auto cmd = fmt::format("/usr/bin/gdb -batch -nx -p {} -ex 'thread apply all bt' 1>&2 2>/dev/null", ::getpid());
            [[maybe_unused]] int rc = std::system(cmd.c_str());
        }
    }
}

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    Watchdog() {
        // Read here, before any test runs: tests set variables of their own, and
        // getenv on another thread while setenv changes the table can crash.
        const char* env = std::getenv("VORNIK_TEST_WATCHDOG_SECONDS");
        const std::int64_t limit = env ? std::atoll(env) : 240;
        // The state is never freed: the detached thread may still look at it while
        // the test framework destroys its listeners at exit.
        if (limit > 0) std::thread([st = m_state, limit] { watch_tests(*st, limit); }).detach();
    }
    void OnTestStart(const ::testing::TestInfo& info) override {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->name = fmt::format("{}.{}", info.test_suite_name(), info.name());
        }
        m_state->started.store(seconds_now());
        m_state->dumped.store(false);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { m_state->started.store(0); }

private:
    WatchState* m_state = new WatchState;
};

}  // namespace

void vornik::test::end_without_unwinding() { g_end_without_unwinding.store(true); }

int main(int argc, char** argv) {
    // As in the program: a peer that closed its pipe is an error value, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    vornik::ssh::keep_tls_library_until_exit();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    int rc = RUN_ALL_TESTS();
    // Connections a test let go may still be closing on their own threads.
    vornik::ssh::wait_for_ssh_loops(std::chrono::seconds(10));
    if (g_end_without_unwinding.load()) {
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}
