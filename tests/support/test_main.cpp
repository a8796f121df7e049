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

namespace {

// A test that hangs is killed by ctest with nothing but its early output to show. Once
// one runs far longer than any test should, the watchdog prints its name and, where
// gdb is installed, every thread's stack, so a hang seen once on CI can be read.
class Watchdog : public ::testing::EmptyTestEventListener {
public:
    Watchdog() {
        std::thread([this] { watch(); }).detach();
    }
    void OnTestStart(const ::testing::TestInfo& info) override {
        {
            std::lock_guard lock(m_mutex);
            m_name = fmt::format("{}.{}", info.test_suite_name(), info.name());
        }
        m_started.store(now());
        m_dumped.store(false);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { m_started.store(0); }

private:
    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void watch() {
        const char* env = std::getenv("VORNIK_TEST_WATCHDOG_SECONDS");
        const std::int64_t limit = env ? std::atoll(env) : 240;
        if (limit <= 0) return;
        while (true) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            auto started = m_started.load();
            if (started == 0 || m_dumped.load() || now() - started < limit) continue;
            m_dumped.store(true);
            std::string name;
            {
                std::lock_guard lock(m_mutex);
                name = m_name;
            }
            std::fprintf(stderr, "\n[watchdog] %s has run for %lld s; the threads now:\n", name.c_str(),
                         static_cast<long long>(now() - started));
            std::fflush(nullptr);
            if (::access("/usr/bin/gdb", X_OK) == 0) {
                auto cmd = fmt::format("/usr/bin/gdb -batch -nx -p {} -ex 'thread apply all bt' 1>&2 2>/dev/null", ::getpid());
                [[maybe_unused]] int rc = std::system(cmd.c_str());
            }
        }
    }

    std::mutex m_mutex;  // guards m_name
    std::string m_name;
    std::atomic<std::int64_t> m_started{0};
    std::atomic<bool> m_dumped{false};
};

}  // namespace

int main(int argc, char** argv) {
    // As in the program: a peer that closed its pipe is an error value, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    int rc = RUN_ALL_TESTS();
    // Connections a test let go may still be closing on their own threads.
    vornik::ssh::wait_for_ssh_loops(std::chrono::seconds(10));
    return rc;
}
