// RDP desktops through the harness sshd: a stand-in bridge that misbehaves by mode
// (tests/rdp_desktop/fake/), a TCP peer behind sshd that records what the relay
// delivers, and the real bridge against xrdp (TLS, on an Xvnc display) and FreeRDP's
// shadow server (NLA).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "desktop/rdp_bridge.hpp"
#include "desktop/registry.hpp"
#include "harness/sshd.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "ssh/known_hosts.hpp"
#include "store/servers.hpp"
#include "store/store_fixture.hpp"
#include "support/command_call.hpp"
#include "support/run_co.hpp"
#include "support/ssh_session.hpp"
#include "term/session.hpp"

#include "../../rdp-helper/tests/harness.hpp"

using namespace vornik;
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {

constexpr auto kBound = 60s;

struct Frame {
    std::uint32_t channel;
    std::vector<std::uint8_t> bytes;
    int kind() const { return bytes.empty() ? -1 : bytes[0]; }
    int at(std::size_t i) const { return (bytes[i] << 8) | bytes[i + 1]; }
    std::string payload() const { return bytes.size() > 9 ? std::string(bytes.begin() + 9, bytes.end()) : std::string(); }
};

// Keeps every frame by channel; its backlog is what the test says it is.
class FrameHost : public host::HeadlessHost {
public:
    bool send_frame(std::string_view, std::uint32_t id, std::span<const std::uint8_t> bytes) override {
        {
            std::lock_guard lock(m_mutex);
            // Big bodies are kept by size only.
            Frame f{id, {}};
            f.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 4096)));
            m_sizes.push_back(bytes.size());
            m_frames.push_back(std::move(f));
        }
        m_cv.notify_all();
        return true;
    }
    void close_frame_channel(std::string_view, std::uint32_t id) override {
        {
            std::lock_guard lock(m_mutex);
            m_closed.insert(id);
        }
        m_cv.notify_all();
    }
    // Waits until every channel in `ids` was released: the desktops that held them
    // have let go of this host.
    bool wait_released(const std::vector<std::uint32_t>& ids) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] {
            for (auto id : ids)
                if (!m_closed.count(id)) return false;
            return true;
        });
    }
    std::size_t frame_backlog(std::string_view, std::uint32_t) override {
        m_backlog_asked.fetch_add(1);
        m_cv.notify_all();
        return m_backlog.load();
    }
    std::vector<Frame> frames(std::uint32_t channel) {
        std::lock_guard lock(m_mutex);
        std::vector<Frame> out;
        for (const auto& f : m_frames)
            if (f.channel == channel) out.push_back(f);
        return out;
    }
    std::size_t size_of_first(std::uint32_t channel, int kind) {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_frames.size(); ++i)
            if (m_frames[i].channel == channel && m_frames[i].kind() == kind) return m_sizes[i];
        return 0;
    }
    std::optional<Frame> wait_kind(std::uint32_t channel, int kind, std::chrono::milliseconds bound = kBound) {
        auto end = std::chrono::steady_clock::now() + bound;
        std::unique_lock lock(m_mutex);
        while (true) {
            for (const auto& f : m_frames)
                if (f.channel == channel && f.kind() == kind) return f;
            if (m_cv.wait_until(lock, end) == std::cv_status::timeout) return std::nullopt;
        }
    }
    bool wait_backlog_asked(std::uint64_t times) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] { return m_backlog_asked.load() >= times; });
    }
    std::atomic<std::size_t> m_backlog{0};
    std::atomic<std::uint64_t> m_backlog_asked{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Frame> m_frames;
    std::vector<std::size_t> m_sizes;
    std::set<std::uint32_t> m_closed;
};

// The RDP server as the relay reaches it: one connection at a time, every byte kept.
class RecordingPeer {
public:
    RecordingPeer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            while (true) {
                int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                {
                    std::lock_guard lock(m_mutex);
                    ++m_connections;
                }
                m_cv.notify_all();
                ::send(c, "S", 1, MSG_NOSIGNAL);  // the server speaks first, so the bridge can tell copying began
                char buf[4096];
                while (true) {
                    auto n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    {
                        std::lock_guard lock(m_mutex);
                        m_bytes.append(buf, static_cast<std::size_t>(n));
                    }
                    m_cv.notify_all();
                }
                ::close(c);
            }
        });
    }
    ~RecordingPeer() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }
    // Waits for the relay's channel to have reached us `n` times.
    bool wait_connections(int n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] { return m_connections >= n; });
    }
    std::string wait_bytes(std::size_t n) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, kBound, [&] { return m_bytes.size() >= n; });
        return m_bytes;
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_bytes;
    int m_connections = 0;
};

std::string channel_arg(std::uint32_t id) { return fmt::format("__CHANNEL__:{}", id); }

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits for a file to contain `needle`; the whole text either way.
std::string wait_text(const std::filesystem::path& p, const std::string& needle, std::chrono::milliseconds bound = kBound) {
    auto end = std::chrono::steady_clock::now() + bound;
    std::string text;
    while (true) {
        text = read_file(p);
        if (text.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= end) return text;
        std::this_thread::sleep_for(20ms);
    }
}

// The lines a fake bridge read after its first two, in order.
std::vector<std::string> input_lines(const std::string& record) {
    std::vector<std::string> out;
    std::istringstream in(record);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("in ", 0) == 0) out.push_back(line.substr(3));
    return out;
}

class RdpOverSsh : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        host::set_active_host(&frames);
        app.manage(std::make_shared<app::AppState>(4));
        test::SshdOptions o;
        o.password_auth = false;
        o.log_to_file = sshd_log_to_file();
        sshd = test::Sshd::start(o);
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd is needed under CI";
            GTEST_SKIP() << "no sshd";
        }
        table = commands::build_command_table();
        session = open_session();
        ASSERT_FALSE(session.empty());
        desktop::testing::set_rdp_bridge_path(std::filesystem::path(VORNIK_FAKE_BRIDGE_BIN));
        record = tmp.path() / "bridge.txt";
        ::setenv("VORNIK_FAKE_BRIDGE_FILE", record.c_str(), 1);
        ::setenv("VORNIK_FAKE_BRIDGE_MODE", "echo", 1);
    }
    void TearDown() override {
        if (!session.empty()) desktop::close_session_desktop(session);
        for (const auto& id : opened) EXPECT_TRUE(wait_gone(id)) << id;
        EXPECT_TRUE(frames.wait_released(channels));
        // Nothing of these desktops may outlive the test: their tasks log and use the host.
        for (auto end = std::chrono::steady_clock::now() + kBound;
             desktop::testing::running_rdp_tasks() > 0 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(desktop::testing::running_rdp_tasks(), 0u);
        for (auto& c : connections) c->raise_close_signal();
        connections.clear();
        desktop::testing::set_rdp_bridge_path(std::nullopt);
        host::set_active_host(nullptr);
        StoreTest::TearDown();
    }

    virtual bool sshd_log_to_file() { return false; }

    std::string open_session(const std::string& server_id = "") {
        std::string id = fmt::format("rdp-s-{}-{}", ::getpid(), connections.size());
        auto c = test::register_ssh_session(*app.state(), id, *sshd, tmp, server_id, test::SessionStop::ClosesConnection);
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        if (!c) return {};
        connections.push_back(*c);
        return id;
    }

    test::CommandAnswer call(const std::string& name, Json args) { return test::call_command(table, app, name, std::move(args), kBound); }

    test::CommandAnswer open(std::uint32_t channel, Json extra = Json::object()) {
        Json opts{{"user", "u"}, {"password", "pw"}, {"host", "127.0.0.1"}, {"port", peer.port()}};
        for (auto& [k, v] : extra.items()) opts[k] = v;
        channels.push_back(channel);
        auto a = call("rdp_open", {{"sessionId", session}, {"opts", opts}, {"onFrame", channel_arg(channel)}});
        if (a.ok) opened.push_back(a.value.get<std::string>());
        return a;
    }

    // The desktop is gone from the session and its bridge reaped (no child of ours,
    // not even a zombie, is a bridge any more).
    bool wait_gone(const std::string& id) {
        auto end = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < end) {
            auto active = call("desktop_active", {{"sessionId", session}}).value;
            if ((active.is_null() || active["id"] != id) && bridge_children() == 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    static int bridge_children() {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            auto stat = read_file(e.path() / "stat");
            auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            const std::string comm = stat.substr(open + 1, close - open - 1);
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
            if (ppid == ::getpid() && (comm == "vornik-rdp" || comm.starts_with("vornik_fake_rdp"))) ++n;
        }
        return n;
    }

    std::string log_text() { return read_file(config() / "logs" / "rdp.log"); }
    std::string wait_log(const std::string& needle) { return wait_text(config() / "logs" / "rdp.log", needle); }

    FrameHost frames;
    app::App app{frames};
    app::CommandTable table;
    test::TempDir tmp;
    std::unique_ptr<test::Sshd> sshd;
    std::vector<std::shared_ptr<ssh::SshConnection>> connections;
    std::string session;
    std::filesystem::path record;
    RecordingPeer peer;
    std::vector<std::string> opened;
    std::vector<std::uint32_t> channels;  // every channel handed to a desktop
};

TEST_F(RdpOverSsh, InputReachesTheBridgeInOrderAndCloseQuitsIt) {
    auto a = open(7);
    ASSERT_TRUE(a.ok) << a.value.dump();
    const std::string id = a.value.get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("rdp-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
    ASSERT_TRUE(frames.wait_kind(7, 1));
    // The relay copies once the server's first byte reached the bridge: from then on
    // the close is what ends it.
    ASSERT_NE(wait_text(record, "server-byte\n").find("server-byte\n"), std::string::npos);
    auto active = call("desktop_active", {{"sessionId", session}});
    EXPECT_EQ(active.value, (Json{{"kind", "rdp"}, {"id", id}, {"width", 1024}, {"height", 768}}));

    // The command line holds the options and neither secret; the secrets come first on
    // standard input, the token as 64 hexadecimal digits.
    auto rec = wait_text(record, "token ");
    EXPECT_NE(rec.find("args [--port] ["), std::string::npos) << rec;
    EXPECT_NE(rec.find("[--user] [u] [--width] [1280] [--height] [800] [--color-depth] [16] [--network-profile] [vpn] [--economy]\n"),
              std::string::npos)
        << rec;
    EXPECT_NE(rec.find("password pw\n"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rec, m, std::regex("token ([0-9a-f]{64})\n"))) << rec;
    const std::string token = m[1];
    const std::string args_line = rec.substr(0, rec.find('\n'));
    EXPECT_EQ(args_line.find("pw"), std::string::npos) << args_line;
    EXPECT_EQ(args_line.find(token), std::string::npos) << args_line;

    for (auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"rdp_pointer", {{"x", 0}, {"y", 0}, {"buttons", 0}}},
             {"rdp_pointer", {{"x", 321}, {"y", 234}, {"buttons", 5}}},
             {"rdp_key", {{"code", 57427}, {"down", true}}},
             {"rdp_key", {{"code", 57427}, {"down", false}}},
             {"rdp_wheel", {{"vertical", true}, {"delta", 0}}},
             {"rdp_wheel", {{"vertical", true}, {"delta", -120}}},
             {"rdp_secure_attention", Json::object()},
             {"rdp_resize", {{"width", 1001}, {"height", 100}}},
         }) {
        args["id"] = id;
        auto r = call(name, args);
        EXPECT_TRUE(r.ok && r.value.is_null()) << name << r.value.dump();
    }
    channels.push_back(8);
    EXPECT_TRUE(call("rdp_attach", {{"id", id}, {"onFrame", channel_arg(8)}}).ok);
    EXPECT_TRUE(call("rdp_note", {{"line", "заметка окна"}}).ok);
    EXPECT_TRUE(call("rdp_close", {{"id", id}}).ok);
    EXPECT_TRUE(call("rdp_close", {{"id", id}}).ok);  // twice is harmless

    rec = wait_text(record, "in q\n");
    const std::vector<std::string> want{"p 0 0 0",    "p 321 234 5", "k 57427 1", "k 57427 0", "w 1 -120",
                                        "k 29 1",     "k 56 1",      "k 57427 1", "k 57427 0", "k 56 0",
                                        "k 29 0",     "s 1001 100",  "f",         "q"};
    EXPECT_EQ(input_lines(rec), want) << rec;

    // The end reached the window that attached last, and only it.
    auto closed = frames.wait_kind(8, 9);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->payload(), "сеанс закрыт");
    // No longer active once the window heard of the end, though the bridge may still be leaving.
    EXPECT_TRUE(call("desktop_active", {{"sessionId", session}}).value.is_null());
    EXPECT_TRUE(wait_gone(id));
    for (const auto& f : frames.frames(7)) EXPECT_NE(f.kind(), 9);
    auto gone = call("rdp_attach", {{"id", id}, {"onFrame", channel_arg(9)}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "Этот рабочий стол уже закрыт");

    auto log = wait_log("итог RDP-потока");
    EXPECT_NE(log.find(fmt::format("сеанс {}: помощник запущен, локальный порт ", id)), std::string::npos) << log;
    EXPECT_NE(log.find(", экран 1280x800\n"), std::string::npos) << log;
    EXPECT_NE(log.find("интерфейс: заметка окна\n"), std::string::npos);
    EXPECT_NE(log.find("сеанс закрыт - мост остановлен\n"), std::string::npos) << log;
    EXPECT_NE(log.find("поток кадров окончен: сеанс закрыт; всего кадров 1, 9 Б\n"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("итог RDP-потока за [0-9]+\\.[0-9]{3} с: к серверу 0 Б, от сервера 1 Б \\(до SSH/VPN\\)")))
        << log;
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("pw\n"), std::string::npos);
}

TEST_F(RdpOverSsh, OptionsReachTheCommandLine) {
    struct Case {
        Json opts;
        const char* args;  // after --port N
    };
    const Case cases[] = {
        {{{"domain", " "}, {"economy", false}, {"autologon", true}, {"networkProfile", "lan"}, {"colorDepth", 15}},
         "[--user] [u] [--domain] [ ] [--width] [1280] [--height] [800] [--color-depth] [15] [--network-profile] [lan]\n"},
        {{{"domain", nullptr}, {"economy", true}, {"autologon", false}, {"width", 1920}, {"height", 1080}},
         "[--user] [u] [--width] [1920] [--height] [1080] [--color-depth] [16] [--network-profile] [vpn] [--economy] "
         "[--no-autologon]\n"},
    };
    std::uint32_t ch = 30;
    for (const auto& c : cases) {
        std::filesystem::remove(record);
        auto a = open(ch++, c.opts);
        ASSERT_TRUE(a.ok) << a.value.dump();
        auto rec = wait_text(record, "token ");
        EXPECT_NE(rec.find(c.args), std::string::npos) << rec;
        call("rdp_close", {{"id", a.value}});
        EXPECT_TRUE(wait_gone(a.value.get<std::string>()));
    }
}

// The token and the first RDP bytes arrive in one segment: only the token is taken.
TEST_F(RdpOverSsh, TheRelayConsumesExactlyTheTokenAndCarriesTheRest) {
    ::setenv("VORNIK_FAKE_BRIDGE_MODE", "relay", 1);
    auto a = open(7);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(peer.wait_bytes(15), "RDP-FIRST-BYTES");
    // The server's first byte is on its way back meanwhile: close once the bridge has it.
    EXPECT_NE(wait_text(record, "server-byte").find("server-byte"), std::string::npos);
    call("rdp_close", {{"id", a.value}});
    EXPECT_TRUE(wait_gone(a.value.get<std::string>()));
    auto log = wait_log("итог RDP-потока");
    EXPECT_TRUE(std::regex_search(log, std::regex("итог RDP-потока за [0-9.]+ с: к серверу 15 Б, от сервера 1 Б"))) << log;
}

// Each way a bridge can go wrong, and what the log and the window learn of it.
TEST_F(RdpOverSsh, ABridgeThatGoesWrongEndsTheDesktop) {
    struct Case {
        const char* mode;
        const char* log_line;
        const char* reason;  // the closed message the window gets
    };
    const Case cases[] = {
        {"wrong-token", "к локальному сокету постучался не наш помощник - соединение отклонено\n", "сеанс закрыт"},
        {"short", "к локальному сокету постучался не наш помощник - соединение отклонено\n", "сеанс закрыт"},
        {"silent", "помощник не подключился к локальному сокету - сеанс не начался\n", "сеанс закрыт"},
        {"cut", "поток кадров окончен: кадр оборвался на середине: early eof; всего кадров 0, 0 Б\n",
         "кадр оборвался на середине: early eof"},
        {"closed", "помощник закрыл сеанс: сервер отказал\n", "сервер отказал"},
        // The relay sees the bridge's connection end, and closes the desktop, before the goodbye is written.
        {"closed-late", "помощник закрыл сеанс: сервер отказал\n", "сервер отказал"},
        {"big", "поток кадров окончен: невозможная длина кадра 67108865 - протокол разъехался; всего кадров 1, 67108864 Б\n",
         "невозможная длина кадра 67108865 - протокол разъехался"},
    };
    std::uint32_t ch = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove(config() / "logs" / "rdp.log");
        ::setenv("VORNIK_FAKE_BRIDGE_MODE", c.mode, 1);
        auto a = open(ch);
        ASSERT_TRUE(a.ok) << a.value.dump();
        const std::string id = a.value.get<std::string>();
        auto closed = frames.wait_kind(ch, 9);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->payload(), c.reason);
        EXPECT_TRUE(wait_gone(id));
        auto log = wait_log(c.log_line);
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        int closed_count = 0;
        for (const auto& f : frames.frames(ch)) closed_count += f.kind() == 9;
        EXPECT_EQ(closed_count, 1);
        if (std::string(c.mode).starts_with("closed")) {
            EXPECT_NE(log.find(fmt::format("поток кадров окончен: помощник больше не отвечает: early eof; всего кадров 1, {} Б\n",
                                           9 + std::string_view("сервер отказал").size())),
                      std::string::npos)
                << log;
        }
        if (std::string(c.mode) == "big") {
            EXPECT_EQ(frames.size_of_first(ch, 2), 64u * 1024 * 1024);
        }
        ++ch;
    }
}

TEST_F(RdpOverSsh, ABridgeThatIgnoresQuitIsKilledAfterTwoSeconds) {
    ::setenv("VORNIK_FAKE_BRIDGE_MODE", "deaf", 1);
    auto a = open(7);
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_TRUE(frames.wait_kind(7, 1));
    call("rdp_close", {{"id", a.value}});
    EXPECT_TRUE(wait_gone(a.value.get<std::string>()));
    EXPECT_NE(log_text().find("помощник не ушёл за 2 с - снимаем\n"), std::string::npos) << log_text();
    EXPECT_NE(read_file(record).find("in q\n"), std::string::npos);
}

// A line that is not UTF-8 does not stop the reader: a megabyte more of standard error
// does not block the bridge, whose next message still arrives.
TEST_F(RdpOverSsh, StandardErrorIsReadPastALineThatIsNotUtf8) {
    ::setenv("VORNIK_FAKE_BRIDGE_MODE", "stderr", 1);
    auto a = open(7);
    ASSERT_TRUE(a.ok) << a.value.dump();
    auto resize = frames.wait_kind(7, 1);
    ASSERT_TRUE(resize);
    EXPECT_EQ(resize->at(5), 640);
    auto log = wait_log("помощник: последняя строка\n");
    EXPECT_NE(log.find("помощник: \xEF\xBF\xBD\xEF\xBF\xBD плохая строка\n"), std::string::npos);
    EXPECT_NE(log.find("помощник: последняя строка\n"), std::string::npos);
    call("rdp_close", {{"id", a.value}});
}

// While the window holds more than the bound unread, the pump reads nothing more.
TEST_F(RdpOverSsh, ASlowWindowHoldsTheBridgeBack) {
    frames.m_backlog = desktop::kRdpBacklogBound + 1;
    auto a = open(7);
    ASSERT_TRUE(a.ok) << a.value.dump();
    const auto asked = frames.m_backlog_asked.load();
    ASSERT_TRUE(frames.wait_backlog_asked(asked + 3));
    EXPECT_TRUE(frames.frames(7).empty());
    frames.m_backlog = 0;
    ASSERT_TRUE(frames.wait_kind(7, 1));
    // Held back again, the close still ends it at once.
    frames.m_backlog = desktop::kRdpBacklogBound + 1;
    call("rdp_close", {{"id", a.value}});
    EXPECT_TRUE(wait_gone(a.value.get<std::string>()));
}

// Requests refused before anything starts: no bridge runs, no "rdp.open" is recorded.
TEST_F(RdpOverSsh, RequestsRefusedBeforeAnythingStarts) {
    struct Case {
        Json opts;
        std::string want;
    };
    // The argument decoder's refusals never reach the command, which alone releases
    // the channel; only the command's own refusals are counted here.
    const Case cases[] = {
        {{{"password", "a\nb"}}, "пароль RDP не может содержать перевод строки"},
        {{{"password", "a\rb"}}, "пароль RDP не может содержать перевод строки"},
        {{{"password", std::string("a\0b", 3)}}, "пароль RDP не может содержать перевод строки"},
        {{{"networkProfile", "LAN"}}, "неизвестный профиль сети RDP: LAN"},
        {{{"networkProfile", "wan"}}, "неизвестный профиль сети RDP: wan"},
        {{{"port", 70000}}, "invalid args `opts` for command `rdp_open`: invalid value: integer `70000`, expected u16"},
        {{{"user", nullptr}}, "invalid args `opts` for command `rdp_open`: missing field `user`"},
    };
    std::uint32_t ch = 50;
    for (const auto& c : cases) {
        auto a = open(ch++, c.opts);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, c.want);
        if (c.want.starts_with("invalid args")) channels.pop_back();
    }
    EXPECT_FALSE(std::filesystem::exists(record));
    auto none = call("rdp_open", {{"sessionId", "no-such"}, {"opts", {{"user", "u"}, {"password", "p"}}}, {"onFrame", channel_arg(60)}});
    EXPECT_EQ(none.value, "Сессия не подключена");
}

TEST_F(RdpOverSsh, ABridgeThatCannotStartLeavesNothingRunning) {
    desktop::testing::set_rdp_bridge_path(tmp.path() / "no-such-bridge");
    auto a = open(7);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.get<std::string>().starts_with("не запустить помощника RDP: ")) << a.value.dump();
    EXPECT_TRUE(call("desktop_active", {{"sessionId", session}}).value.is_null());
}

// Closing the SSH tab closes its desktop.
TEST_F(RdpOverSsh, TheSessionsTeardownEndsItsDesktop) {
    auto a = open(7);
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_TRUE(frames.wait_kind(7, 1));
    desktop::close_session_desktop(session);
    EXPECT_TRUE(wait_gone(a.value.get<std::string>()));
    EXPECT_NE(wait_text(record, "in q\n").find("in q\n"), std::string::npos);
    // A second open on the session replaces nothing left behind.
    auto b = open(8);
    ASSERT_TRUE(b.ok) << b.value.dump();
    ASSERT_TRUE(frames.wait_kind(8, 1));
    auto c = open(9);  // the earlier desktop goes first
    ASSERT_TRUE(c.ok);
    EXPECT_TRUE(frames.wait_kind(8, 9));
    EXPECT_EQ(call("desktop_active", {{"sessionId", session}}).value["id"], c.value);
}

// A session of a saved server: the desktop gets a connection of its own, which the
// tab's teardown ends with an SSH goodbye.
class RdpOverDedicated : public RdpOverSsh {
protected:
    bool sshd_log_to_file() override { return true; }
};

TEST_F(RdpOverDedicated, ClosingTheTabEndsTheDesktopAndItsConnection) {
    auto lf = rdptest::run_capture("ssh-keygen -lf " + sshd->host_key_pub() + " -E sha256");
    auto fp = lf.substr(lf.find(' ') + 1);
    fp = fp.substr(0, fp.find(' '));
    ASSERT_TRUE(ssh::remember_host_key(ssh::default_known_hosts_storage(), fmt::format("127.0.0.1:{}", sshd->port()), fp));
    ASSERT_TRUE(store::upsert_server(Json{{"id", "rdp-srv"}, {"name", "RDP"}, {"host", "127.0.0.1"}, {"port", sshd->port()},
                                          {"username", sshd->user()}, {"authType", "key"}, {"privateKeyPath", sshd->client_key()}}));
    desktop::close_session_desktop(session);
    session = open_session("rdp-srv");
    ASSERT_FALSE(session.empty());
    auto a = open(7);
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_NE(wait_text(record, "server-byte\n").find("server-byte\n"), std::string::npos);
    EXPECT_NE(log_text().find("рабочий стол: своё SSH-соединение, окно 128 КиБ, сжатие zlib\n"), std::string::npos) << log_text();
    // Both sessions' own connections stay up to the end of the test: the one goodbye
    // the server hears is the desktop's connection's.
    EXPECT_EQ(read_file(sshd->log_path()).find("Received disconnect"), std::string::npos);
    desktop::close_session_desktop(session);  // what the tab's teardown does
    EXPECT_TRUE(wait_gone(a.value.get<std::string>()));
    auto sshd_log = wait_text(sshd->log_path(), "Received disconnect");
    EXPECT_NE(sshd_log.find("Received disconnect"), std::string::npos) << sshd_log;
    EXPECT_NE(sshd_log.find(":11: desktop closed"), std::string::npos) << sshd_log;
}

// A host without system windows cannot capture: the log says why and the answer is false.
TEST_F(RdpOverSsh, CaptureOnAHostWithoutWindowsAnswersFalse) {
    auto a = open(7);
    ASSERT_TRUE(a.ok) << a.value.dump();
    for (bool on : {true, false}) {
        auto r = call("rdp_capture", {{"id", a.value}, {"on", on}});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, false);
    }
    EXPECT_NE(log_text().find("интерфейс: перехват сочетаний не включён: нет окна: "), std::string::npos) << log_text();
    call("rdp_close", {{"id", a.value}});
}

// ---- The real bridge ----

std::string pointer_of(const rdptest::XDisplay& d) {
    return rdptest::run_capture("DISPLAY=" + d.name() + " xdotool getmouselocation 2>/dev/null");
}

class RealBridge : public RdpOverSsh {
protected:
    void SetUp() override {
        RdpOverSsh::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        desktop::testing::set_rdp_bridge_path(std::filesystem::path(VORNIK_RDP_BRIDGE_BIN));
    }
    // Opens against `port`, waits for pixels, moves the pointer and closes.
    void run_desktop(std::uint16_t port, const std::string& user, const std::string& password, const rdptest::XDisplay& x, int w, int h) {
        auto a = open(7, {{"user", user}, {"password", password}, {"port", port}, {"width", w}, {"height", h}, {"networkProfile", "lan"}});
        ASSERT_TRUE(a.ok) << a.value.dump();
        const std::string id = a.value.get<std::string>();
        auto raw = frames.wait_kind(7, 2);
        ASSERT_TRUE(raw) << log_text();
        auto resize = frames.frames(7).front();
        EXPECT_EQ(resize.kind(), 1);
        EXPECT_EQ(resize.at(5), w);
        EXPECT_EQ(resize.at(7), h);
        EXPECT_EQ(call("desktop_active", {{"sessionId", session}}).value,
                  (Json{{"kind", "rdp"}, {"id", id}, {"width", w}, {"height", h}}));
        call("rdp_pointer", {{"id", id}, {"x", 321}, {"y", 234}, {"buttons", 0}});
        bool moved = false;
        for (auto end = std::chrono::steady_clock::now() + kBound; !moved && std::chrono::steady_clock::now() < end;) {
            moved = pointer_of(x).find("x:321 y:234") != std::string::npos;
            if (!moved) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(moved) << pointer_of(x);
        // Copying long enough gives a metrics line before the summary.
        auto log = wait_log("метрики RDP-потока: ");
        EXPECT_TRUE(std::regex_search(log, std::regex("метрики RDP-потока: к серверу [0-9]+\\.[0-9]{3} Мбит/с, от сервера [0-9]+\\.[0-9]{3} "
                                                      "Мбит/с; всего [0-9]+/[0-9]+ Б \\(до SSH/VPN\\)\n")))
            << log;
        call("rdp_close", {{"id", id}});
        EXPECT_TRUE(wait_gone(id));
        log = wait_log("итог RDP-потока");
        EXPECT_NE(log.find(fmt::format("сеанс {}: помощник запущен", id)), std::string::npos);
        EXPECT_NE(log.find("поток кадров окончен: сеанс закрыт"), std::string::npos) << log;
        EXPECT_EQ(log.find(password), std::string::npos);
        EXPECT_EQ(log.find("помощник не ушёл"), std::string::npos) << log;  // "q" was enough
    }
    rdptest::TempDir peers;
};

TEST_F(RealBridge, XrdpWithTls) {
    rdptest::XDisplay x;
    ASSERT_TRUE(rdptest::start_xvnc(x, peers, 1024, 768));
    rdptest::RdpServer server;
    ASSERT_TRUE(rdptest::start_xrdp(server, peers, x)) << peers.path;
    run_desktop(server.port, "u", "ignored", x, 1024, 768);
}

TEST_F(RealBridge, FreerdpShadowWithNla) {
    rdptest::XDisplay x;
    rdptest::RdpServer server;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
        ASSERT_TRUE(rdptest::start_xvfb(x, peers, 1024, 768));
        up = rdptest::start_shadow(server, peers, x, "alice", "s3cret word");
        if (!up) x.child.stop();
    }
    ASSERT_TRUE(up) << peers.path;
    run_desktop(server.port, "alice", "s3cret word", x, 1024, 768);
}

}  // namespace

namespace {

// The server's certificate is kept on first use; a server that comes back on the same
// port with another one ends in a question before any password, until the user takes
// the new key, which is then kept.
TEST_F(RealBridge, TheServerKeyIsKeptAndAChangedOneIsAskedAbout) {
    rdptest::XDisplay x;
    ASSERT_TRUE(rdptest::start_xvnc(x, peers, 800, 600));
    rdptest::RdpServer server;
    ASSERT_TRUE(rdptest::start_xrdp(server, peers, x)) << peers.path;
    const std::string label = fmt::format("rdp 127.0.0.1:{} via 127.0.0.1:{}", server.port, sshd->port());
    auto kept = [&]() -> std::optional<std::string> {
        for (const auto& k : ssh::read_known_hosts(ssh::default_known_hosts_storage()))
            if (k.host == label) return k.fingerprint;
        return std::nullopt;
    };
    const Json opts{{"port", server.port}, {"width", 800}, {"height", 600}, {"networkProfile", "lan"}};
    auto open_live = [&](std::uint32_t ch, Json extra) {
        auto a = open(ch, extra);
        ASSERT_TRUE(a.ok) << a.value.dump();
        ASSERT_TRUE(frames.wait_kind(ch, 2)) << log_text();
        for (const auto& f : frames.frames(ch)) EXPECT_NE(f.kind(), 10);  // nothing to ask
        call("rdp_close", {{"id", a.value}});
        EXPECT_TRUE(wait_gone(a.value.get<std::string>()));
    };

    ASSERT_FALSE(kept());
    open_live(30, opts);
    const auto first = kept();
    ASSERT_TRUE(first);
    EXPECT_NE(log_text().find("помощник: открытый ключ сервера: " + *first), std::string::npos) << log_text();
    open_live(31, opts);  // the same key again: no question
    EXPECT_EQ(kept(), first);

    // The server again, on the same port, with a new certificate and key.
    server.child.stop();
    ASSERT_TRUE(rdptest::start_xrdp(server, peers, x, server.port)) << peers.path;
    auto a = open(32, opts);
    ASSERT_TRUE(a.ok) << a.value.dump();
    auto question = frames.wait_kind(32, 10);
    ASSERT_TRUE(question) << log_text();
    auto q = Json::parse(question->payload());
    EXPECT_EQ(q["host"], label);
    EXPECT_EQ(q["previous"], *first);
    const std::string fresh = q["fingerprint"].get<std::string>();
    EXPECT_NE(fresh, *first);
    auto closed = frames.wait_kind(32, 9);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->payload(), "ключ сервера не совпадает с запомненным - пароль не отправлен");
    // Ended before the logon: the server never showed a screen.
    for (const auto& f : frames.frames(32)) EXPECT_NE(f.kind(), 1);
    EXPECT_TRUE(wait_gone(a.value.get<std::string>()));
    EXPECT_EQ(kept(), first);

    // A key that is no fingerprint is refused before anything starts.
    Json bad = opts;
    bad["serverKey"] = "SHA256:short";
    EXPECT_FALSE(open(33, bad).ok);

    // Taken by the user: the desktop opens and the new key is kept.
    Json accepted = opts;
    accepted["serverKey"] = fresh;
    open_live(34, accepted);
    EXPECT_EQ(kept(), fresh);
    open_live(35, opts);
}

}  // namespace
