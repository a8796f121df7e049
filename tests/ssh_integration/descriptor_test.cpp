// Connections and the process's other descriptors: a login or a failed connect must
// never close a descriptor it does not own, even one that took a number it gave back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness/sshd.hpp"
#include "ssh/connect.hpp"
#include "ssh/loop.hpp"
#include "store/config_dir.hpp"
#include "store/json_store.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace std::chrono_literals;

namespace {

// An ssh-agent of the test's own, holding `key`, named by SSH_AUTH_SOCK while it lives.
struct TestAgent {
    int pid = -1;
    explicit TestAgent(const test::TempDir& dir, const std::string& key) {
        const auto socket = (dir / "agent.sock").string();
        auto out = test::run_ok({"ssh-agent", "-s", "-a", socket});
        auto at = out.find("SSH_AGENT_PID=");
        if (at != std::string::npos) pid = std::atoi(out.c_str() + at + 14);
        ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
        test::run_ok({"ssh-add", "-q", key});
    }
    ~TestAgent() {
        ::unsetenv("SSH_AUTH_SOCK");
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

// Files opened right after a connection step: they take the lowest free numbers,
// among them any the step just gave back. `lost` counts those that are no longer open
// on their own file once the connection has gone.
struct HeldFiles {
    static constexpr int kCount = 16;  // more than the numbers a connection has in use at a time
    std::vector<int> fds;
    struct stat null_file {};
    HeldFiles() {
        ::stat("/dev/null", &null_file);
        for (int k = 0; k < kCount; ++k) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    int lost() {
        int n = 0;
        for (int fd : fds) {
            struct stat st {};
            bool open = ::fcntl(fd, F_GETFD) != -1 && ::fstat(fd, &st) == 0 && st.st_dev == null_file.st_dev &&
                        st.st_ino == null_file.st_ino;
            if (open) ::close(fd);
            else ++n;
        }
        fds.clear();
        return n;
    }
};

}  // namespace

// Each login of a two-hop chain goes through the agent, while another thread keeps
// saving secrets.json. Right after each login the test opens files, which take the
// lowest free numbers (among them any a login just gave back); once the connection is
// gone every one of them must still be open on its own file, and no save may fail.
TEST(Descriptors, AgentLoginsCloseOnlyTheirOwnBesideSaves) {
    auto sshd = test::Sshd::start();
    if (!sshd) {
        if (test::under_ci()) FAIL() << "sshd could not start";
        GTEST_SKIP() << "sshd not available";
    }
    static test::TempDir config;  // the configuration folder is fixed once per process
    ::setenv("VORNIK_CONFIG_DIR", config.path().c_str(), 1);
    ASSERT_EQ(store::config_dir(), config.path()) << "another test fixed the configuration folder";
    test::TempDir tmp;
    TestAgent agent(tmp, sshd->client_key());
    auto ctx = test::accepting_context(tmp);
    ssh::ConnectParams hop = test::key_login(*sshd);
    hop.auth = ssh::AuthType::Agent;
    hop.auth_type_text = "agent";
    hop.agent_key = test::key_fingerprint(sshd->client_key() + ".pub");
    ssh::ConnectParams target = hop;
    target.jumps = {hop};

    std::atomic<bool> saving{true};
    std::atomic<int> saves{0};
    std::string save_error;
    std::thread saver([&] {
        for (int i = 0; saving.load(); ++i) {
            auto r = store::save_json_file("secrets.json", Json{{"generation", i}});
            if (!r) {
                save_error = r.error().message();
                return;
            }
            saves.fetch_add(1);
        }
    });
    constexpr int kLogins = 6;
    int lost = 0;
    for (int i = 0; i < kLogins; ++i) {
        auto client = test::run_co(ssh::connect_ssh(target, ctx));
        ASSERT_TRUE(client) << client.error().text();
        HeldFiles held;
        client->reset();
        ASSERT_TRUE(ssh::wait_for_ssh_loops(10s)) << "a connection did not end";
        lost += held.lost();
    }
    saving.store(false);
    saver.join();
    EXPECT_EQ(lost, 0) << "descriptors of ours closed by agent logins";
    EXPECT_EQ(save_error, "");
    EXPECT_GT(saves.load(), 0);
}

// Another thread's files, opened and checked all along: a number closed twice while
// one of them had it shows up as a file of ours that is no longer open.
struct Witness {
    std::atomic<bool> running{true};
    std::atomic<int> lost{0};
    std::thread thread;
    Witness() {
        thread = std::thread([this] {
            struct stat null_file {};
            ::stat("/dev/null", &null_file);
            std::deque<int> ring;
            while (running.load()) {
                ring.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                for (int& fd : ring) {
                    struct stat st {};
                    bool open = fd >= 0 && ::fcntl(fd, F_GETFD) != -1 && ::fstat(fd, &st) == 0 &&
                                st.st_dev == null_file.st_dev && st.st_ino == null_file.st_ino;
                    if (!open) {
                        lost.fetch_add(1);
                        fd = -1;  // not ours any more: never closed by us
                    }
                }
                if (ring.size() > 8) {
                    if (ring.front() >= 0) ::close(ring.front());
                    ring.pop_front();
                }
            }
            for (int fd : ring)
                if (fd >= 0) ::close(fd);
        });
    }
    int stop() {
        running.store(false);
        thread.join();
        return lost.load();
    }
};

// sshd beyond MaxStartups drops the connection before its greeting; libssh closes the
// socket itself then, and the connection must not close that number a second time.
TEST(Descriptors, ARefusedStartUpClosesItsSocketOnce) {
    test::SshdOptions o;
    o.extra_config = "MaxStartups 1\n";
    auto sshd = test::Sshd::start(o);
    if (!sshd) {
        if (test::under_ci()) FAIL() << "sshd could not start";
        GTEST_SKIP() << "sshd not available";
    }
    test::TempDir tmp;
    auto ctx = test::accepting_context(tmp);
    // A login under way (connected, not authenticated) takes the one start-up.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket holder(io);
    holder.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(sshd->port())});
    char banner[64];
    holder.read_some(boost::asio::buffer(banner));  // sshd has taken it on
    Witness witness;
    for (int i = 0; i < 8; ++i) {
        auto refused = test::run_co(ssh::connect_ssh(test::key_login(*sshd), ctx));
        ASSERT_FALSE(refused);
        ASSERT_EQ(refused.error().text(), fmt::format("Подключение к 127.0.0.1:{} не удалось: {}", sshd->port(), ssh::kStartupRefused));
    }
    ASSERT_TRUE(ssh::wait_for_ssh_loops(10s)) << "a connection did not end";
    EXPECT_EQ(witness.stop(), 0) << "another thread's descriptors closed by refused connections";
}
