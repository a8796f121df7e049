// Our SFTP client against a scripted subsystem, for what a real server never sends:
// replies out of order or cut into pieces, an oversized length, a reply of the wrong
// kind, an empty name list, an unknown status and garbage after VERSION.
#include <gtest/gtest.h>

#include <mutex>

#include "harness/script_server.hpp"
#include "harness/sshd.hpp"
#include "remotefs/sftp_codec.hpp"
#include "remotefs/sftp_session.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::remotefs;
using vornik::test::run_co;
using Script = std::function<std::vector<std::string>(const std::string&)>;

namespace {

std::string version_packet(const std::string& extra = {}) {
    return frame_packet(fxp::kVersion, std::nullopt, SftpWriter().u32(3).take()) + extra;
}
std::string status(std::uint32_t id, std::uint32_t code, const std::string& msg) {
    return frame_packet(fxp::kStatus, id, SftpWriter().u32(code).str(msg).str("").take());
}
std::string names(std::uint32_t id, const std::vector<std::string>& list) {
    SftpWriter w;
    w.u32(static_cast<std::uint32_t>(list.size()));
    for (auto& n : list) w.str(n).str(n).u32(0);
    return frame_packet(fxp::kName, id, w.take());
}
std::uint8_t type_of(const std::string& p) { return static_cast<std::uint8_t>(p[4]); }
std::uint32_t id_of(const std::string& p) {
    SftpReader r(std::string_view(p).substr(5));
    std::uint32_t id = 0;
    r.u32(id);
    return id;
}
std::string path_of(const std::string& p) {
    SftpReader r(std::string_view(p).substr(9));
    std::string s;
    r.str(s);
    return s;
}

class Scripted {
public:
    explicit Scripted(Script script) {
        test::ScriptOptions o;
        o.password = "pw";
        o.sftp = [this, script](const std::string& p) {
            std::lock_guard l(mutex);
            received.push_back(type_of(p));
            return script(p);
        };
        server = test::ScriptServer::start(std::move(o));
        if (!server) return;
        ctx = test::accepting_context(tmp);
        ssh::ConnectParams p;
        p.host = "127.0.0.1";
        p.port = static_cast<std::uint16_t>(server->port());
        p.user = "tester";
        p.password = ssh::Secret("pw");
        auto c = run_co(ssh::connect_ssh(p, ctx));
        if (!c) {
            ADD_FAILURE() << c.error().text();
            return;
        }
        conn = ssh::SshConnection::create("", {}, *c);
    }
    ~Scripted() {
        conn.reset();  // the server's session ends with its client
    }
    std::unique_ptr<SftpSession> open() {
        auto s = run_co(open_sftp_session(*conn));
        if (!s) {
            ADD_FAILURE() << s.error().message();
            return nullptr;
        }
        return std::move(*s);
    }
    std::vector<std::uint8_t> writes() {
        std::lock_guard l(mutex);
        std::vector<std::uint8_t> out;
        for (auto t : received)
            if (t == fxp::kOpen || t == fxp::kWrite || t == fxp::kRemove || t == fxp::kRename || t == fxp::kMkdir ||
                t == fxp::kSetstat || t == fxp::kRmdir)
                out.push_back(t);
        return out;
    }

    test::TempDir tmp;
    ssh::ConnectContext ctx;
    std::unique_ptr<test::ScriptServer> server;
    std::shared_ptr<ssh::SshConnection> conn;
    std::mutex mutex;
    std::vector<std::uint8_t> received;
};

}  // namespace

TEST(ScriptedSftp, RepliesOutOfOrderAndInPiecesReachTheirRequests) {
    std::vector<std::string> held;
    Scripted s([&](const std::string& p) -> std::vector<std::string> {
        if (type_of(p) == fxp::kInit) return {version_packet()};
        held.push_back(names(id_of(p), {"resolved" + path_of(p)}));
        if (held.size() < 3) return {};
        // The three answers in reverse, each cut into single bytes.
        std::vector<std::string> out;
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            for (char c : *it) out.emplace_back(1, c);
        held.clear();
        return out;
    });
    ASSERT_TRUE(s.conn);
    auto session = s.open();
    ASSERT_TRUE(session);
    std::vector<std::uint32_t> ids;
    for (std::string p : {"/a", "/b", "/c"}) {
        auto id = run_co(session->send(fxp::kRealpath, SftpWriter().str(p).take()));
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    std::vector<std::string> got;
    for (auto id : ids) {
        auto r = run_co(session->reply(id));
        ASSERT_TRUE(r) << r.error().message();
        auto n = expect_names(*r);
        ASSERT_TRUE(n);
        got.push_back((*n)[0].filename);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"resolved/a", "resolved/b", "resolved/c"}));
}

TEST(ScriptedSftp, EveryBadReplyHasItsTextAndNothingIsWritten) {
    struct Case {
        const char* what;
        std::function<std::string(std::uint32_t id)> reply;
        std::string want;
        bool starts = false;
    };
    const std::vector<Case> cases = {
        {"length over the bound", [](std::uint32_t) { return SftpWriter().u32(0x7fffffff).take() + "xxxx"; }, "Limit exceeded: ", true},
        {"a handle for REALPATH", [](std::uint32_t id) { return frame_packet(fxp::kHandle, id, SftpWriter().str("h").take()); },
         "Unexpected packet"},
        {"a name reply without names", [](std::uint32_t id) { return names(id, {}); }, "no file"},
        {"status 9", [](std::uint32_t id) { return status(id, 9, "odd"); }, "Status 9: odd"},
        {"a truncated name list", [](std::uint32_t id) { return frame_packet(fxp::kName, id, SftpWriter().u32(5).str("x").take()); },
         "Unexpected packet"},
    };
    for (const auto& c : cases) {
        Scripted s([&](const std::string& p) -> std::vector<std::string> {
            if (type_of(p) == fxp::kInit) return {version_packet()};
            return {c.reply(id_of(p))};
        });
        ASSERT_TRUE(s.conn);
        auto session = s.open();
        ASSERT_TRUE(session);
        auto r = run_co(session->realpath("/x"));
        ASSERT_FALSE(r) << c.what;
        if (c.starts) EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.what << ": " << r.error().message();
        else EXPECT_EQ(r.error().message(), c.want) << c.what;
        EXPECT_TRUE(s.writes().empty()) << c.what;
    }
}

TEST(ScriptedSftp, GarbageAfterVersionEndsTheSessionWithAText) {
    Scripted s([&](const std::string& p) -> std::vector<std::string> {
        if (type_of(p) == fxp::kInit) return {version_packet(std::string("\0\0\0\2zz", 6))};
        return {status(id_of(p), 0, "")};
    });
    ASSERT_TRUE(s.conn);
    auto session = s.open();
    ASSERT_TRUE(session);
    auto r = run_co(session->stat("/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unexpected packet");
    // Later requests fail at once with the same text: the stream is no longer trusted.
    auto again = run_co(session->stat("/y"));
    EXPECT_EQ(again.error().message(), "Unexpected packet");
    EXPECT_TRUE(s.writes().empty());
}

TEST(ScriptedSftp, AGarbledVersionFailsTheOpening) {
    Scripted s([&](const std::string& p) -> std::vector<std::string> {
        if (type_of(p) == fxp::kInit) return {frame_packet(fxp::kVersion, std::nullopt, SftpWriter().u32(3).str("half").take())};
        return {};
    });
    ASSERT_TRUE(s.conn);
    auto r = run_co(open_sftp_session(*s.conn));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unexpected packet");
}

TEST(ScriptedSftp, AQueuedRequestLeavesWhenItsReplyIsAwaitedAndAnUnansweredOneTimesOut) {
    // "/never" is never answered; every other path is.
    Scripted s([&](const std::string& p) -> std::vector<std::string> {
        if (type_of(p) == fxp::kInit) return {version_packet()};
        if (path_of(p) == "/never") return {};
        return {names(id_of(p), {"resolved" + path_of(p)})};
    });
    ASSERT_TRUE(s.conn);
    auto channel = run_co(open_sftp_channel(*s.conn));
    ASSERT_TRUE(channel) << channel.error().message();
    auto started = run_co(SftpSession::start(*channel, std::chrono::milliseconds(300)));
    ASSERT_TRUE(started) << started.error().message();
    auto& session = *started;

    auto never = session->queue(fxp::kRealpath, SftpWriter().str("/never").take());
    auto queued = session->queue(fxp::kRealpath, SftpWriter().str("/queued").take());
    ASSERT_TRUE(never && queued);
    // Nothing sent them: awaiting a reply does.
    auto r = run_co(session->reply(*queued));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*expect_names(*r))[0].filename, "resolved/queued");
    // The unanswered one ends with the timeout, and the session goes on.
    auto lost = run_co(session->reply(*never));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), std::string(kTimeout));
    auto after = run_co(session->realpath("/after"));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, "resolved/after");
    // A stopped wait gives nothing back and leaves the session usable.
    const std::atomic<bool> stopped{true};
    auto id = run_co(session->send(fxp::kRealpath, SftpWriter().str("/never").take()));
    ASSERT_TRUE(id);
    EXPECT_FALSE(run_co(session->reply_unless(*id, stopped)).has_value());
    EXPECT_TRUE(run_co(session->realpath("/last")));
}
