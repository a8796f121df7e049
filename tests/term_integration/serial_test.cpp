#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "core/process.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"
#include "term/input.hpp"
#include "term/serial.hpp"
#include "term/session.hpp"

using namespace vornik;
using namespace vornik::term;
using namespace std::chrono_literals;

namespace {

// Two pseudo-terminals joined by socat: the session opens one end, the test plays
// the device on the other.
struct PtyPair {
    test::TempDir dir;
    std::optional<Child> socat;
    std::string a, b;

    bool start() {
        a = (dir / "ttyA").string();
        b = (dir / "ttyB").string();
        SpawnOptions o;
        o.out = Stdio::Null;
        o.err = Stdio::Null;
        auto c = Child::spawn({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, o);
        if (!c) return false;
        socat.emplace(std::move(*c));
        for (int i = 0; i < 500; ++i) {
            if (std::filesystem::exists(a) && std::filesystem::exists(b)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

std::string read_for(int fd, std::size_t want, std::chrono::milliseconds bound = 5s) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    return got;
}

struct SerialTest : ::testing::Test {
    test::RecordingHost host;
    app::App app{host};
    // Managed, so the "connected" notice a session schedules knows when the
    // application of a finished test is gone.
    std::shared_ptr<app::AppState> owned = std::make_shared<app::AppState>(4);
    app::AppState& state = *owned;
    PtyPair pair;

    void SetUp() override {
        app.manage(owned);
        ASSERT_TRUE(pair.start()) << "socat did not make its pty pair";
    }
};

TEST_F(SerialTest, BytesFlowBothWaysAndThePortIsHeldExclusively) {
    Json serial{{"port", " " + pair.a + " "}, {"baudRate", 9600}, {"dataBits", 9}, {"parity", "ODD"},
                {"flowControl", "hardware"}};
    auto id = open_serial_session(app, state, "main", Json{{"serverId", nullptr}, {"serial", serial}});
    ASSERT_TRUE(id) << id.error().message();
    auto banners = host.payloads("session-data", *id);
    ASSERT_FALSE(banners.empty());
    EXPECT_EQ(banners[0]["data"], "\x1b[90m[ " + pair.a + "  · 9600 бод · 9N1 · поток: RTS/CTS]\x1b[0m\r\n");

    int dev = ::open(pair.b.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(dev, 0);
    ASSERT_EQ(::write(dev, "from device", 11), 11);
    ASSERT_TRUE(host.wait_until([&] { return host.data_of(*id).find("from device") != std::string::npos; }));
    session_write(state, *id, "typed\r");
    EXPECT_EQ(read_for(dev, 6), "typed\r");

    auto second = open_serial_session(app, state, "main", Json{{"serial", {{"port", pair.a}}}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Порт " + pair.a + " занят другой программой");

    // A pseudo-terminal has no modem lines: the system's refusal comes back as it is.
    auto dtr = serial_set_signal(state, *id, "dtr", true);
    if (!dtr) {
        EXPECT_NE(dtr.error().message().find("os error"), std::string::npos);
    }
    auto upper = serial_set_signal(state, *id, "DTR", true);
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().message(), "Допустимы только dtr и rts");
    auto brk = serial_send_break(state, *id);
    if (!brk) {
        EXPECT_NE(brk.error().message().find("os error"), std::string::npos);
    }

    session_resize(state, Json{{"id", *id}, {"cols", 100}, {"rows", 30}});  // nothing for a line
    session_close(app, state, "main", *id);
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", *id).empty(); }));
    EXPECT_EQ(host.payloads("session-exit", *id)[0]["error"], nullptr);
    ::close(dev);
    // Closed, the port can be opened again.
    auto again = open_serial_session(app, state, "main", Json{{"serial", {{"port", pair.a}}}});
    ASSERT_TRUE(again) << again.error().message();
    session_close(app, state, "main", *again);
    // The reader reports the close from its own thread: the test's host must outlive it.
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", *again).empty(); }));
}

TEST_F(SerialTest, ALostLineEndsTheSessionButKeepsItRegistered) {
    auto id = open_serial_session(app, state, "main", Json{{"serial", {{"port", pair.a}}}});
    ASSERT_TRUE(id) << id.error().message();
    pair.socat->kill(SIGTERM);
    pair.socat->wait();
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", *id).empty(); }));
    auto err = host.payloads("session-exit", *id)[0]["error"];
    ASSERT_TRUE(err.is_string());
    EXPECT_TRUE(err.get<std::string>().starts_with("Порт отключён: ")) << err;
    EXPECT_NE(find_session(state, *id), nullptr);
    session_close(app, state, "main", *id);
}

TEST(SerialOpen, RefusalTexts) {
    test::RecordingHost host;
    app::App app{host};
    app::AppState state{4};
    const std::pair<Json, std::string> cases[] = {
        {Json::object(), "Не заданы настройки COM-порта"},
        {Json("x"), "Не заданы настройки COM-порта"},
        {Json{{"serial", {{"port", "   "}}}}, "Не выбран COM-порт"},
        {Json{{"serial", 5}}, "Не выбран COM-порт"},
        {Json{{"serverId", "no-such-server"}}, "Сервер не найден"},
        {Json{{"serial", {{"port", "/dev/vornik-no-such-port"}}}},
         "Порт /dev/vornik-no-such-port недоступен - устройство отключено или порт занят другой программой"},
    };
    for (const auto& [p, want] : cases) {
        auto r = open_serial_session(app, state, "main", p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().message(), want) << p;
    }
    auto brk = serial_send_break(state, "nope");
    ASSERT_FALSE(brk);
    EXPECT_EQ(brk.error().message(), "Это не сессия COM-порта");
    auto sig = serial_set_signal(state, "nope", "bogus", true);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().message(), "Это не сессия COM-порта");
    EXPECT_TRUE(list_serial_ports().is_array());
}

// A device that starts reading only after a long while gets every byte of a large
// paste; the line is drained as the writer goes, and nothing is cut.
TEST_F(SerialTest, ALargePasteWaitsForADeviceThatReadsLate) {
    auto id = open_serial_session(app, state, "main", Json{{"serial", {{"port", pair.a}, {"baudRate", 115200}}}});
    ASSERT_TRUE(id) << id.error().message();
    int dev = ::open(pair.b.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(dev, 0);
    std::string paste(500'000, '\0');
    for (std::size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<char>('A' + (i / 5) % 26);
    auto written = session_write(state, *id, paste);
    ASSERT_TRUE(written) << written.error().message();
    // Longer than any bound a writer could have on a line that takes nothing.
    std::this_thread::sleep_for(3s);
    std::string got = read_for(dev, paste.size(), 120s);
    EXPECT_EQ(got.size(), paste.size());
    EXPECT_TRUE(got == paste);
    ::close(dev);
    session_close(app, state, "main", *id);
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", *id).empty(); }));
}

}  // namespace
