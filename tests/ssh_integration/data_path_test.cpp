// The SSH data path against a real sshd: bulk streams in both directions, directly and
// through a chain, a reader that lags, the goodbye on every hop, the descriptors and
// the loop's own lifetime.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "harness/sshd.hpp"
#include "ssh/client.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "ssh/relay.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

using namespace vornik;
using namespace vornik::ssh;
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {

int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n - 1;  // the listing's own
}

// Waits (at most `bound`) until `ready` holds; a wait for an event, not a timing.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds bound = 20s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

std::string random_bytes(std::size_t n) {
    std::mt19937_64 gen(42);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        auto v = gen();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

asio::awaitable<Result<std::string>> read_to_end(Channel& ch) {
    std::string all;
    while (true) {
        auto d = co_await ch.read_some();
        if (!d) co_return std::unexpected(d.error());
        if (d->empty()) co_return all;
        all += *d;
    }
}

asio::awaitable<Result<std::unique_ptr<Channel>>> exec_channel(SshClient& client, const std::string& command_ref, std::size_t window) {
    std::string command = command_ref;
    auto opened = co_await open_session_channel(client);
    if (!opened) co_return std::unexpected(opened.error());
    (*opened)->set_receive_window(window);
    auto started = co_await (*opened)->request_exec(command);
    if (!started) co_return std::unexpected(started.error());
    co_return std::move(*opened);
}

// Downloads the file through `cat`, uploads it again through `cat >`, and gives both
// copies back (the upload as the server wrote it).
asio::awaitable<Result<std::pair<std::string, std::string>>> round_trip(SshClient& client, const std::string& src_ref,
                                                                       const std::string& dst_ref, const std::string& data_ref) {
    std::string src = src_ref, dst = dst_ref;
    const std::string& data = data_ref;
    auto down = co_await exec_channel(client, "cat " + src, SshLoop::kBulkWindow);
    if (!down) co_return std::unexpected(down.error());
    auto got = co_await read_to_end(**down);
    if (!got) co_return std::unexpected(got.error());
    auto up = co_await exec_channel(client, "cat > " + dst, SshLoop::kBulkWindow);
    if (!up) co_return std::unexpected(up.error());
    for (std::size_t i = 0; i < data.size(); i += 1 << 20) {
        auto w = co_await (*up)->write_all(std::string_view(data).substr(i, 1 << 20));
        if (!w) co_return std::unexpected(w.error());
    }
    if (auto e = co_await (*up)->send_eof(); !e) co_return std::unexpected(e.error());
    auto rest = co_await read_to_end(**up);  // the command ends after the end of data
    if (!rest) co_return std::unexpected(rest.error());
    co_return std::pair{std::move(*got), read_file(dst)};
}

// What the loop holds for the channel right now: taken by us and not yet by the
// reader, plus what libssh keeps received.
asio::awaitable<std::size_t> held_bytes(Channel& ch) {
    int id = ch.id();
    auto st = ch.state();
    auto op = [id, st](SshLoop& l, bool) -> std::optional<std::size_t> {
        std::size_t ours;
        {
            std::lock_guard g(st->mutex);
            ours = st->out.size();
        }
        ssh_channel c = l.channel(id);
        int lib = c ? ssh_channel_poll(c, 0) : 0;
        return ours + static_cast<std::size_t>(std::max(lib, 0));
    };
    co_return co_await ch.loop()->call<std::size_t>(std::move(op));
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

class DataPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::SshdOptions o;
        o.log_to_file = true;
        sshd = test::Sshd::start(o);
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        ctx = test::accepting_context(tmp);
    }

    // Logged in as the harness's /bin/sh user where there is one: a login shell's
    // start-up elsewhere (root's here) can cost seconds per command.
    ConnectParams login() {
        auto p = test::key_login(*sshd);
        if (auto user = sshd->password_user()) {
            p.auth = AuthType::Password;
            p.auth_type_text = "password";
            p.user = *user;
            p.password = Secret("vornik-test-pw");
        }
        return p;
    }

    ConnectParams chain(int jumps) {
        auto p = login();
        for (int i = 0; i < jumps; ++i) p.jumps.push_back(login());
        return p;
    }

    ConnectedChain connect(const ConnectParams& p) {
        auto r = run_co(connect_ssh_with_hops(p, ctx));
        if (!r) {
            ADD_FAILURE() << r.error().text();
            return {};
        }
        return *r;
    }

    std::unique_ptr<test::Sshd> sshd;
    test::TempDir tmp;
    ConnectContext ctx;
};

}  // namespace

TEST_F(DataPathTest, BulkStreamsArriveWholeDirectlyAndThroughAChain) {
    const std::string data = random_bytes(24u << 20);
    tmp.write("src.bin", data);
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);  // the login user writes here too
    std::filesystem::permissions(tmp / "src.bin", std::filesystem::perms::all);
    for (int jumps : {0, 2}) {
        SCOPED_TRACE(jumps);
        auto c = connect(chain(jumps));
        ASSERT_TRUE(c.client);
        // Only a first hop reached over TCP is handed to libssh directly.
        EXPECT_TRUE(c.hops.empty() ? c.client->loop()->direct_transport() : c.hops.front()->loop()->direct_transport());
        if (!c.hops.empty()) EXPECT_FALSE(c.client->loop()->direct_transport());
        auto dst = (tmp / ("dst" + std::to_string(jumps) + ".bin")).string();
        auto r = run_co(round_trip(*c.client, (tmp / "src.bin").string(), dst, data), 120s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->first == data) << "download: " << r->first.size() << " of " << data.size();
        EXPECT_TRUE(r->second == data) << "upload: " << r->second.size() << " of " << data.size();
        disconnect_connection(c.hops, c.client);
    }
}

TEST_F(DataPathTest, AReaderThatLagsCostsNoMoreThanTheWindow) {
    // The server sends far more than any window; the reader stops taking data until
    // the loop has stopped too, then the loop's holdings are sampled while the server
    // keeps pushing. A bulk window grows well past libssh's default; the default
    // window stays small (the terminal's back-pressure).
    struct Case {
        std::size_t window, bound;
    } cases[] = {
        // (libssh's own window, which it tops up after each read, comes on top:
        // the most it can overshoot ours.)
        {SshLoop::kBulkWindow, SshLoop::kBulkWindow + (std::size_t{3} << 20)},
        // The default: our 1 MiB (plus one read) and libssh's own small window.
        {0, std::size_t{3} << 20},
    };
    auto c = connect(chain(0));
    ASSERT_TRUE(c.client);
    for (auto& k : cases) {
        SCOPED_TRACE(k.window);
        constexpr std::size_t kTotal = 96u << 20;
        auto ch = run_co(exec_channel(*c.client, fmt::format("head -c {} /dev/zero", kTotal), k.window));
        ASSERT_TRUE(ch) << ch.error().message();
        auto& st = *(*ch)->state();
        // The loop fills our side up to its bound and stops there.
        std::size_t fill = k.window ? k.window / 2 : SshLoop::kChannelBuffer;
        ASSERT_TRUE(eventually([&] {
            std::lock_guard g(st.mutex);
            return st.out.size() >= fill;
        })) << "the loop never held " << fill;
        std::size_t most = 0;
        for (int i = 0; i < 30; ++i) {
            most = std::max(most, run_co(held_bytes(**ch)));
            run_co(pause_for(10ms));
        }
        EXPECT_LE(most, k.bound);
        // (More than the default window's whole bound: the window grew.)
        if (k.window) EXPECT_GT(most, std::size_t{3} << 20) << "the window did not grow";
        // Reading on delivers every byte.
        auto rest = run_co(read_to_end(**ch), 120s);
        ASSERT_TRUE(rest) << rest.error().message();
        EXPECT_EQ(rest->size(), kTotal);
    }
    disconnect_connection(c.hops, c.client);
}

TEST_F(DataPathTest, ACopyOnTheLoopToASocketThatLagsHoldsNoMoreThanTheWindow) {
    // A command's output copied by the loop itself into a socket nobody reads yet:
    // the copy stops at the bulk window (the kernel's socket buffers aside), and the
    // whole output arrives once the reader starts.
    auto c = connect(chain(0));
    ASSERT_TRUE(c.client);
    constexpr std::size_t kTotal = 96u << 20;
    auto ch = run_co(exec_channel(*c.client, fmt::format("head -c {} /dev/zero", kTotal), 0));
    ASSERT_TRUE(ch) << ch.error().message();
    const int id = (*ch)->id();
    auto loop = (*ch)->loop();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd ours(sv[0]), reader(sv[1]);
    auto [stop, stop_watch] = CancelSignal::create();
    auto channel = std::move(*ch);
    auto copy = asio::co_spawn(Runtime::instance().task_executor(), relay_on_loop(ours, channel, stop_watch), asio::use_future);
    auto held = [&] {
        auto op = [id](SshLoop& l, bool) -> std::optional<std::size_t> {
            ssh_channel c = l.channel(id);
            int lib = c ? ssh_channel_poll(c, 0) : 0;
            return l.bridge_held(id) + static_cast<std::size_t>(std::max(lib, 0));
        };
        return run_co(loop->call<std::size_t>(std::move(op)));
    };
    ASSERT_TRUE(eventually([&] { return held() >= SshLoop::kBulkWindow / 2; })) << "the copy never filled its window";
    std::size_t most = 0;
    for (int i = 0; i < 30; ++i) {
        most = std::max(most, held());
        run_co(pause_for(10ms));
    }
    // (libssh's own window, which it tops up after each read, comes on top.)
    EXPECT_LE(most, SshLoop::kBulkWindow + (std::size_t{3} << 20));
    EXPECT_GT(most, std::size_t{3} << 20) << "the window did not grow";
    std::size_t got = 0;
    std::vector<char> buf(1 << 16);
    while (true) {
        auto n = ::read(reader.get(), buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, kTotal);
    // The command's end reached the socket as end of file; the copy ends with our end.
    reader.reset();
    ASSERT_EQ(copy.wait_for(30s), std::future_status::ready);
    disconnect_connection(c.hops, c.client);
}

TEST_F(DataPathTest, ACopyCutWhileItsSocketLagsEndsAndClosesTheSocket) {
    // Cut while its socket lags (nobody reads it, the window is full), the copy ends
    // and the socket closes: the reader sees the end after at most what was already
    // held, and the connection goes on serving other channels.
    auto c = connect(chain(0));
    ASSERT_TRUE(c.client);
    auto ch = run_co(exec_channel(*c.client, fmt::format("head -c {} /dev/zero", 96u << 20), 0));
    ASSERT_TRUE(ch) << ch.error().message();
    const int id = (*ch)->id();
    auto loop = (*ch)->loop();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd ours(sv[0]), reader(sv[1]);
    auto [stop, stop_watch] = CancelSignal::create();
    auto channel = std::move(*ch);
    auto copy = asio::co_spawn(Runtime::instance().task_executor(), relay_on_loop(ours, channel, stop_watch), asio::use_future);
    auto held = [&] {
        auto op = [id](SshLoop& l, bool) -> std::optional<std::size_t> { return l.bridge_held(id); };
        return run_co(loop->call<std::size_t>(std::move(op)));
    };
    ASSERT_TRUE(eventually([&] { return held() >= SshLoop::kBulkWindow / 2; })) << "the copy never filled its window";
    stop.cancel();
    ASSERT_EQ(copy.wait_for(30s), std::future_status::ready);
    std::size_t got = 0;
    std::vector<char> buf(1 << 16);
    while (true) {
        auto n = ::read(reader.get(), buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_LT(got, std::size_t{96} << 20) << "the cut copy went on";
    // The connection is unharmed: another command runs on it.
    auto again = run_co(exec_channel(*c.client, "echo still here", 0));
    ASSERT_TRUE(again) << again.error().message();
    disconnect_connection(c.hops, c.client);
}

TEST_F(DataPathTest, ABulkDownloadSendsTheServerAWindowMessageOnlyPerHalfWindow) {
    // Every message back costs the server a wake-up and a decryption: while a bulk
    // stream downloads, what we send is the window's top-ups, one per half window
    // read, whether the reader is a task or the loop's own copy into a socket.
    constexpr std::size_t kTotal = 64u << 20;
    // A window adjustment is 36 bytes on the wire; the open, the command, its end and
    // the close a few hundred together. Topping up on every read sent hundreds.
    constexpr std::uint64_t kBound = (kTotal / (SshLoop::kBulkWindow / 2) + 24) * 36;
    enum class Reader { Task, LoopCopy };
    for (auto reader_kind : {Reader::Task, Reader::LoopCopy}) {
        SCOPED_TRACE(static_cast<int>(reader_kind));
        auto c = connect(chain(0));
        ASSERT_TRUE(c.client);
        auto loop = c.client->loop();
        // Two calls: the second runs after a whole turn, whose end counts what it sent.
        auto settled_sent = [&] {
            for (int i = 0; i < 2; ++i) run_co(loop->call<int>([](SshLoop&, bool) -> std::optional<int> { return 0; }));
            return loop->sent_bytes();
        };
        const std::uint64_t before = settled_sent();
        auto ch = run_co(exec_channel(*c.client, fmt::format("head -c {} /dev/zero", kTotal), SshLoop::kBulkWindow));
        ASSERT_TRUE(ch) << ch.error().message();
        std::size_t got = 0;
        if (reader_kind == Reader::Task) {
            auto all = run_co(read_to_end(**ch), 120s);
            ASSERT_TRUE(all) << all.error().message();
            got = all->size();
        } else {
            int sv[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            Fd ours(sv[0]), reader(sv[1]);
            auto [stop, stop_watch] = CancelSignal::create();
            auto channel = std::move(*ch);
            auto copy = asio::co_spawn(Runtime::instance().task_executor(), relay_on_loop(ours, channel, stop_watch), asio::use_future);
            std::vector<char> buf(1 << 16);
            while (true) {
                auto n = ::read(reader.get(), buf.data(), buf.size());
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            reader.reset();
            ASSERT_EQ(copy.wait_for(30s), std::future_status::ready);
        }
        EXPECT_EQ(got, kTotal);
        EXPECT_LE(settled_sent() - before, kBound);
        disconnect_connection(c.hops, c.client);
    }
}

TEST_F(DataPathTest, EveryHopSaysGoodbyeTargetFirstThenCloses) {
    for (int jumps : {0, 1, 2}) {
        SCOPED_TRACE(jumps);
        auto before = read_file(sshd->log_path());
        auto c = connect(chain(jumps));
        ASSERT_TRUE(c.client);
        auto ch = run_co(exec_channel(*c.client, "cat", 0));
        ASSERT_TRUE(ch) << ch.error().message();
        disconnect_connection(c.hops, c.client);
        // Torn down: the channel learns it, and nothing more can be sent on it.
        auto r = run_co((*ch)->read_some());
        EXPECT_FALSE(r && !r->empty());
        EXPECT_FALSE(run_co((*ch)->write_all("x")));
        std::size_t hops = static_cast<std::size_t>(jumps) + 1;
        std::string log;
        EXPECT_TRUE(eventually([&] {
            log = read_file(sshd->log_path()).substr(before.size());
            return count_of(log, "Disconnected from") >= hops;
        })) << log;
        EXPECT_EQ(count_of(log, "Received disconnect from"), hops) << log;
        // Each says why it leaves, not libssh's "Bye Bye".
        EXPECT_EQ(count_of(log, ":11: session close"), hops) << log;
        // (The harness's own port probes close before the key exchange.)
        EXPECT_EQ(count_of(log, "Connection closed by 127"), count_of(log, "kex_exchange_identification")) << log;
        EXPECT_EQ(count_of(log, "Connection reset"), 0u) << log;
    }
}

TEST_F(DataPathTest, DescriptorsReturnAfterTwoHundredSessions) {
    auto cycle = [&](int i) {
        auto c = connect(chain(i % 10 == 0 ? 1 : 0));
        if (!c.client) return;
        auto ch = run_co(open_session_channel(*c.client));
        EXPECT_TRUE(ch) << i;
        if (i % 4 == 0) {
            auto r = run_co(run_remote_command(*c.client, "true"));
            EXPECT_TRUE(r) << i;
        }
        if (ch) ch->reset();  // the channel goes before the connection
        disconnect_connection(c.hops, c.client);
    };
    cycle(1);  // the runtime's own descriptors exist from here on
    int start = open_descriptors();
    // Ten at a time, as a window full of tabs would open them.
    std::vector<std::thread> openers;
    for (int t = 0; t < 10; ++t)
        openers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) cycle(t * 20 + i);
        });
    for (auto& t : openers) t.join();
    int end = 0;
    EXPECT_TRUE(eventually([&] { return (end = open_descriptors()) <= start; })) << start << " -> " << end;
}

TEST_F(DataPathTest, AnIdleConnectionSleepsUntilThereIsWork) {
    ctx.keepalive.interval = 3600s;
    auto c = connect(chain(1));
    ASSERT_TRUE(c.client);
    auto r = run_co(run_remote_command(*c.client, "echo ready"));
    ASSERT_TRUE(r);
    // The command's channel is still being closed on both hops after its answer: count
    // only once neither loop has turned for 100 ms (bounded, a loaded machine is slow).
    auto quiet_turns = [&] {
        auto last = std::pair{c.client->loop()->turns(), c.hops.front()->loop()->turns()};
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            auto now = std::pair{c.client->loop()->turns(), c.hops.front()->loop()->turns()};
            if (now == last) break;
            last = now;
        }
        return last;
    };
    auto [inner0, outer0] = quiet_turns();
    std::this_thread::sleep_for(500ms);  // a 20 ms poll would turn 25 times here
    EXPECT_LE(c.client->loop()->turns() - inner0, 5u);
    EXPECT_LE(c.hops.front()->loop()->turns() - outer0, 5u);
    // And it still works at once when there is.
    r = run_co(run_remote_command(*c.client, "echo again"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "again\n");
    disconnect_connection(c.hops, c.client);
}

TEST_F(DataPathTest, KeepaliveCountsTheServersAnswersOnADirectSocket) {
    // Three unanswered probes a third of a second apart: a loaded two-core machine can
    // leave sshd unscheduled for a few hundred milliseconds, never for a second.
    ctx.keepalive.interval = 300ms;
    ctx.keepalive.max_unanswered = 3;
    auto c = connect(test::key_login(*sshd));
    ASSERT_TRUE(c.client);
    ASSERT_TRUE(c.client->loop()->direct_transport());
    // Ten intervals with a server that answers every probe: still alive.
    std::this_thread::sleep_for(3000ms);
    EXPECT_TRUE(c.client->alive());
    // A server that stops answering is found dead.
    std::vector<pid_t> stopped;
    auto pid_text = read_file(sshd->dir() / "sshd.pid");
    pid_t main_pid = static_cast<pid_t>(std::stol(pid_text));
    std::vector<pid_t> parents{main_pid};
    while (!parents.empty()) {
        pid_t parent = parents.back();
        parents.pop_back();
        for (auto& e : std::filesystem::directory_iterator("/proc")) {
            auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            auto stat = read_file(e.path() / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state;
            pid_t ppid;
            rest >> state >> ppid;
            if (ppid == parent) {
                pid_t child = static_cast<pid_t>(std::stol(name));
                ::kill(child, SIGSTOP);
                stopped.push_back(child);
                parents.push_back(child);
            }
        }
    }
    ASSERT_FALSE(stopped.empty());
    EXPECT_TRUE(eventually([&] { return !c.client->alive(); }));
    for (pid_t p : stopped) ::kill(p, SIGCONT);
    disconnect_connection(c.hops, c.client);
}

TEST(SshLoopLifetime, TheLastOwnerLettingGoOnTheLoopThreadEndsItSafely) {
    auto probe = SshLoop::create();  // the first loop creates libssh's own descriptors
    ASSERT_TRUE(probe);
    probe->reset();
    int start = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        auto made = SshLoop::create();
        ASSERT_TRUE(made);
        auto holder = std::make_shared<std::shared_ptr<SshLoop>>(std::move(*made));
        auto& loop = **holder;
        auto released = std::make_shared<std::atomic<bool>>(false);
        loop.post([holder, released](SshLoop&, bool) {
            holder->reset();  // the last owner, on the loop's own thread
            released->store(true);
            return true;
        });
        ASSERT_TRUE(eventually([&] { return released->load(); }));
    }
    // Every loop ended and freed its session, its socketpair and its wake-up descriptor.
    int end = 0;
    EXPECT_TRUE(eventually([&] { return (end = open_descriptors()) <= start; })) << start << " -> " << end;
}
