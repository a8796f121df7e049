// Agent logins and the process's other descriptors: a login must never close a
// descriptor it does not own, even one that took a number the login gave back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

// Whether `fd` is still open on the file `want` names.
bool still_open_on(int fd, const struct stat& want) {
    struct stat st {};
    if (::fcntl(fd, F_GETFD) == -1 || ::fstat(fd, &st) != 0) return false;
    return st.st_dev == want.st_dev && st.st_ino == want.st_ino;
}

}  // namespace

// Each login of a two-hop chain goes through the agent, while another thread keeps
// saving secrets.json. Right after each login the test opens files, which take the
// lowest free numbers (among them any a login just gave back); once the connection is
// gone every one of them must still be open on its own file, and no save may fail.
TEST(AgentDescriptors, AgentLoginsCloseOnlyTheirOwnDescriptorsBesideSaves) {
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
    struct stat null_file {};
    ASSERT_EQ(::stat("/dev/null", &null_file), 0);
    constexpr int kLogins = 6;
    constexpr int kHeld = 16;  // more than the numbers a login has in use at a time
    int lost = 0;
    for (int i = 0; i < kLogins; ++i) {
        auto client = test::run_co(ssh::connect_ssh(target, ctx));
        ASSERT_TRUE(client) << client.error().text();
        std::vector<int> held;
        for (int k = 0; k < kHeld; ++k) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        client->reset();
        ASSERT_TRUE(ssh::wait_for_ssh_loops(10s)) << "a connection did not end";
        for (int fd : held) {
            if (!still_open_on(fd, null_file)) ++lost;
            else ::close(fd);
        }
    }
    saving.store(false);
    saver.join();
    EXPECT_EQ(lost, 0) << "descriptors of ours closed by agent logins";
    EXPECT_EQ(save_error, "");
    EXPECT_GT(saves.load(), 0);
}
