// The syslog export against real collectors on the loopback interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fd.hpp"
#include "log_fixture.hpp"
#include "policy/log_commands.hpp"

using namespace vornik;
using namespace vornik::policy;
using namespace std::chrono_literals;

namespace {

template <typename F>
bool wait_until(F pred, std::chrono::milliseconds bound = 5s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

bool readable(int fd, std::chrono::milliseconds bound) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
}

// A UDP collector on 127.0.0.1 (or ::1): each datagram is one line.
struct UdpCollector {
    Fd fd;
    std::uint16_t port = 0;

    static std::optional<UdpCollector> open(bool v6 = false) {
        UdpCollector c;
        c.fd = Fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (!c.fd || ::bind(c.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
        ::getsockname(c.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
        c.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        return c;
    }
    std::optional<std::string> next(std::chrono::milliseconds bound = 5s) {
        if (!readable(fd.get(), bound)) return std::nullopt;
        std::string buf(65536, '\0');
        ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
};

// A TCP collector on 127.0.0.1 reading octet-counted frames (RFC 6587).
struct TcpCollector {
    Fd listener;
    Fd conn;
    std::uint16_t port = 0;
    int accepted = 0;
    std::string buffer;

    static TcpCollector open(std::uint16_t port = 0) {
        auto c = try_open(port);
        EXPECT_TRUE(c) << "TCP port " << port << " is taken";
        return c ? std::move(*c) : TcpCollector{};
    }
    // Nothing where the port is taken (another program on the machine may hold it).
    static std::optional<TcpCollector> try_open(std::uint16_t port) {
        TcpCollector c;
        c.listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(c.listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::bind(c.listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
        if (::listen(c.listener.get(), 4) != 0) return std::nullopt;
        socklen_t len = sizeof a;
        ::getsockname(c.listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
        c.port = ntohs(a.sin_port);
        return c;
    }
    // The next frame's message, accepting the connection first when needed.
    std::optional<std::string> next(std::chrono::milliseconds bound = 5s) {
        auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (auto frame = take_frame()) return frame;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            if (!conn) {
                if (!readable(listener.get(), left)) return std::nullopt;
                conn = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                ++accepted;
                continue;
            }
            if (!readable(conn.get(), left)) return std::nullopt;
            char buf[4096];
            ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            buffer.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::optional<std::string> take_frame() {
        auto space = buffer.find(' ');
        if (space == std::string::npos) return std::nullopt;
        std::size_t len = std::stoul(buffer.substr(0, space));
        if (buffer.size() < space + 1 + len) return std::nullopt;
        std::string msg = buffer.substr(space + 1, len);
        buffer.erase(0, space + 1 + len);
        return msg;
    }
    void close() {
        conn.reset();
        listener.reset();
    }
};

Json export_to(const std::string& host, std::uint16_t port, const char* protocol) {
    return Json{{"actionLogSyslog", {{"enabled", true}, {"host", host}, {"port", port}, {"protocol", protocol}}}};
}

TEST(SyslogLine, FollowsRfc5424WithTheRecordAsMessage) {
    Json r = Json{{"action", "ssh.connect"}, {"actor", {{"machine", "ws 1"}, {"user", "u"}}}, {"t", "2024-01-02T03:04:05.006Z"}};
    EXPECT_EQ(format_syslog_line(r), "<134>1 2024-01-02T03:04:05.006Z ws1 Vornik - ssh.connect - " + canonical_json(r));

    struct Case {
        Json record;
        std::string prefix;
    };
    const Case cases[] = {
        {Json::object(), "<134>1 - - Vornik - - - {}"},
        {Json{{"actor", {{"machine", " \t\u00e9 "}}}, {"action", 5}, {"t", 1}}, "<134>1 - - Vornik - - - "},
        {Json{{"actor", {{"machine", std::string(300, 'm')}}}}, "<134>1 - " + std::string(255, 'm') + " Vornik - - - "},
        {Json{{"action", std::string(40, 'a') + "\u00e9"}}, "<134>1 - - Vornik - " + std::string(32, 'a') + " - "},
        {Json{{"action", "é"}}, "<134>1 - - Vornik - - - "},
    };
    for (const auto& c : cases) EXPECT_EQ(format_syslog_line(c.record).rfind(c.prefix, 0), 0u) << format_syslog_line(c.record);
}

TEST(SyslogTarget, FollowsTheSettingRules) {
    struct Case {
        Json setting;
        std::optional<SyslogTarget> want;
    };
    auto s = [](Json members) { return Json{{"actionLogSyslog", members}}; };
    const Case cases[] = {
        {s({{"enabled", true}, {"host", "  log.example "}, {"protocol", "TCP"}}), SyslogTarget{"log.example", 514, false}},
        {s({{"enabled", true}, {"host", "h"}, {"port", 6514}, {"protocol", "tcp"}}), SyslogTarget{"h", 6514, true}},
        {s({{"enabled", true}, {"host", "h"}, {"protocol", " tcp"}}), SyslogTarget{"h", 514, false}},
        {s({{"enabled", true}, {"host", "h"}, {"port", 0}}), std::nullopt},
        {s({{"enabled", true}, {"host", "h"}, {"port", 70000}}), std::nullopt},
        {s({{"enabled", true}, {"host", "h"}, {"port", -1}}), SyslogTarget{"h", 514, false}},
        {s({{"enabled", true}, {"host", "h"}, {"port", 5.5}}), SyslogTarget{"h", 514, false}},
        {s({{"enabled", true}, {"host", "h"}, {"port", "600"}}), SyslogTarget{"h", 514, false}},
        {s({{"enabled", "true"}, {"host", "h"}}), std::nullopt},
        {s({{"enabled", true}, {"host", "   "}}), std::nullopt},
        {s({{"enabled", true}}), std::nullopt},
        {s({{"enabled", false}, {"host", "h"}}), std::nullopt},
        {Json{{"actionLogSyslog", "h:514"}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_syslog_target(c.setting);
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.setting.dump();
        if (got && c.want) EXPECT_EQ(*got, *c.want) << c.setting.dump();
    }
}

class SyslogExport : public test::ActionLogTest {};

TEST_F(SyslogExport, EveryRecordGoesToAUdpCollectorAsOneDatagram) {
    auto collector = UdpCollector::open();
    ASSERT_TRUE(collector);
    apply_action_log_settings(export_to("127.0.0.1", collector->port, "udp"), false);
    EXPECT_EQ(action_log_status()["syslog"], (Json{{"host", "127.0.0.1"}, {"port", collector->port}, {"tcp", false}}));
    auto sent = syslog_status().sent;
    append("ssh.connect", Json{{"a", 1}});
    auto line = collector->next();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, format_syslog_line(records_of(only_file()).at(0)));
    EXPECT_TRUE(wait_until([&] { return syslog_status().sent == sent + 1; }));
}

TEST_F(SyslogExport, AnIpv6CollectorIsReachedOverUdp) {
    auto collector = UdpCollector::open(/*v6=*/true);
    if (!collector) GTEST_SKIP() << "no IPv6 loopback here";
    apply_action_log_settings(export_to("::1", collector->port, "udp"), false);
    append("x");
    auto line = collector->next();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" Vornik - x - "), std::string::npos);
}

TEST_F(SyslogExport, TcpFramesAreOctetCountedAndTheConnectionSurvivesARestartOfTheCollector) {
    auto collector = TcpCollector::open();
    std::uint16_t port = collector.port;
    apply_action_log_settings(export_to("127.0.0.1", port, "tcp"), false);
    append("one");
    auto first = collector.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, format_syslog_line(records_of(only_file()).at(0)));
    // The same settings again keep the thread and its connection.
    apply_action_log_settings(export_to("127.0.0.1", port, "tcp"), false);
    append("two");
    ASSERT_TRUE(collector.next());
    EXPECT_EQ(collector.accepted, 1);

    // The collector goes away and comes back on the same port: the next line finds
    // the old connection closed and goes out on a new one.
    collector.close();
    auto again = TcpCollector::open(port);
    append("three");
    auto third = again.next();
    ASSERT_TRUE(third);
    EXPECT_NE(third->find(" Vornik - three - "), std::string::npos);

    // With nobody listening a line costs one failed attempt, and the thread goes on.
    again.close();
    auto failed = syslog_status().failed;
    append("lost");
    EXPECT_TRUE(wait_until([&] { return syslog_status().failed == failed + 1; }));
    auto back = TcpCollector::open(port);
    append("four");
    auto fourth = back.next();
    ASSERT_TRUE(fourth);
    EXPECT_NE(fourth->find(" Vornik - four - "), std::string::npos);
}

TEST_F(SyslogExport, ChangingTheProtocolRestartsTheExport) {
    // The same port number for both protocols: a UDP port whose TCP twin is free (a test
    // beside this one may hold the TCP port of the number the system gave).
    std::optional<UdpCollector> udp;
    std::optional<TcpCollector> found;
    for (int tries = 0; tries < 50 && !found; ++tries) {
        udp = UdpCollector::open();
        ASSERT_TRUE(udp);
        found = TcpCollector::try_open(udp->port);
    }
    ASSERT_TRUE(found) << "no port free for both protocols";
    auto& tcp = *found;
    apply_action_log_settings(export_to("127.0.0.1", udp->port, "udp"), false);
    append("a");
    ASSERT_TRUE(udp->next());
    apply_action_log_settings(export_to("127.0.0.1", udp->port, "tcp"), false);
    EXPECT_EQ(action_log_status()["syslog"]["tcp"], true);
    append("b");
    auto line = tcp.next();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" Vornik - b - "), std::string::npos);
    EXPECT_FALSE(udp->next(200ms));
}

TEST_F(SyslogExport, SwitchingTheLogOffAndOnIsAnnouncedToTheCollector) {
    auto collector = UdpCollector::open();
    ASSERT_TRUE(collector);
    auto settings = export_to("127.0.0.1", collector->port, "udp");
    apply_action_log_settings(settings, true);  // already on: nothing to announce
    Json off = settings;
    off["actionLog"] = false;  // stops the export even though it is asked for
    apply_action_log_settings(off, true);
    EXPECT_FALSE(action_log_enabled());
    EXPECT_EQ(action_log_status()["syslog"], nullptr);
    auto disabled = collector->next();
    ASSERT_TRUE(disabled);
    EXPECT_NE(disabled->find(" Vornik - journal.disabled - "), std::string::npos);

    apply_action_log_settings(settings, true);
    EXPECT_TRUE(action_log_enabled());
    auto enabled = collector->next();
    ASSERT_TRUE(enabled);
    EXPECT_NE(enabled->find(" Vornik - journal.enabled - "), std::string::npos);
    auto r = records_of(only_file());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["action"], "journal.disabled");
    EXPECT_EQ(r[0]["detail"], Json::object());
    EXPECT_EQ(r[1]["action"], "journal.enabled");

    apply_action_log_settings(Json{{"actionLog", false}}, false);  // start-up: never announced
    apply_action_log_settings(Json::object(), false);
    EXPECT_EQ(records_of(only_file()).size(), 2u);
}

TEST_F(SyslogExport, AFailedWriteIsNoticedAndTheRecordStillExported) {
    auto collector = UdpCollector::open();
    ASSERT_TRUE(collector);
    apply_action_log_settings(export_to("127.0.0.1", collector->port, "udp"), false);
    dir.write("action-log", "not a folder");
    ::testing::internal::CaptureStderr();
    append("lost");
    ::testing::internal::GetCapturedStderr();
    auto notice = collector->next();
    auto record = collector->next();
    ASSERT_TRUE(notice && record);
    auto json_of = [](const std::string& line) { return Json::parse(line.substr(line.find(" - {") + 3)); };
    Json n = json_of(*notice);
    EXPECT_EQ(n["action"], "journal.write.failed");
    EXPECT_EQ(n["ok"], false);
    EXPECT_EQ(n["error"], *action_log_last_write_error());
    std::vector<std::string> keys;
    for (const auto& [k, v] : n.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "actor", "error", "ok", "t"}));
    EXPECT_EQ(json_of(*record)["action"], "lost");
    EXPECT_EQ(json_of(*record)["seq"], 1);
}

}  // namespace

namespace {

TEST(SyslogQueue, ALineThatFindsTheQueueFullCountsAsFailed) {
    policy::detail::LineQueue q;
    auto failed = syslog_status().failed;
    for (std::size_t i = 0; i < kSyslogQueueLimit; ++i) q.push("l" + std::to_string(i));
    EXPECT_EQ(syslog_status().failed, failed);
    q.push("overflow");
    EXPECT_EQ(syslog_status().failed, failed + 1);
    EXPECT_EQ(q.pop(), "l0");
    q.push("after");  // room again
    q.close();
    q.push("closed");  // dropped silently
    EXPECT_EQ(syslog_status().failed, failed + 1);
    std::size_t n = 0;
    std::string last;
    while (auto line = q.pop()) {
        ++n;
        last = *line;
    }
    EXPECT_EQ(n, kSyslogQueueLimit);  // 9,999 left + "after"
    EXPECT_EQ(last, "after");
}

}  // namespace
