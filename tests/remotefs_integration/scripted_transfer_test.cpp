// The download reader against a scripted SFTP server, for what a real one rarely sends:
// short answers before the end, answers out of order, the end of the file before its
// stated size, answers that do not fit the request, and a server that stops answering.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "harness/script_server.hpp"
#include "harness/sshd.hpp"
#include "remotefs/engines.hpp"
#include "remotefs/sftp_codec.hpp"
#include "remotefs/sftp_session.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::remotefs;
using vornik::test::run_co;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPeerSize = 300000;  // ten reads of the default length

char peer_byte(std::uint64_t i) { return static_cast<char>((i * 131 + 7) % 251); }
std::string peer_bytes(std::uint64_t from, std::uint64_t n) {
    std::string s(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) s[i] = peer_byte(from + i);
    return s;
}

std::string peer_status(std::uint32_t id, std::uint32_t code) {
    return frame_packet(fxp::kStatus, id, SftpWriter().u32(code).str("x").str("").take());
}

struct ReadAsk {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
};

enum class Peer { Short, Reversed, EndsEarly, DataPastEnd, Oversized, Stalls };

// A server of one file of kPeerSize bytes, answering READs as `mode` says.
class FilePeer {
public:
    explicit FilePeer(Peer mode) : m_mode(mode) {
        test::ScriptOptions o;
        o.password = "pw";
        o.sftp = [this](const std::string& p) { return answer(p); };
        server = test::ScriptServer::start(std::move(o));
        if (!server) return;
        ctx = test::accepting_context(tmp);
        ssh::ConnectParams cp;
        cp.host = "127.0.0.1";
        cp.port = static_cast<std::uint16_t>(server->port());
        cp.user = "tester";
        cp.password = ssh::Secret("pw");
        auto c = run_co(ssh::connect_ssh(cp, ctx));
        if (!c) {
            ADD_FAILURE() << c.error().text();
            return;
        }
        conn = ssh::SshConnection::create("", {}, *c);
    }
    ~FilePeer() { conn.reset(); }

    std::atomic<int> reads{0};
    test::TempDir tmp, local;
    ssh::ConnectContext ctx;
    std::unique_ptr<test::ScriptServer> server;
    std::shared_ptr<ssh::SshConnection> conn;

private:
    std::vector<std::string> answer(const std::string& p) {
        auto type = static_cast<std::uint8_t>(p[4]);
        if (type == fxp::kInit) return {frame_packet(fxp::kVersion, std::nullopt, SftpWriter().u32(3).take())};
        SftpReader r(std::string_view(p).substr(5));
        std::uint32_t id = 0;
        r.u32(id);
        if (type == fxp::kStat) {
            SftpAttrs a;
            a.size = kPeerSize;
            a.permissions = 0100644;
            return {frame_packet(fxp::kAttrs, id, SftpWriter().attrs(a).take())};
        }
        if (type == fxp::kOpen) return {frame_packet(fxp::kHandle, id, SftpWriter().str("h").take())};
        if (type == fxp::kClose) return {peer_status(id, fx::kOk)};
        if (type != fxp::kRead) return {peer_status(id, fx::kFailure)};
        ReadAsk ask;
        std::string handle;
        ask.id = id;
        r.str(handle);
        r.u64(ask.offset);
        r.u32(ask.len);
        ++reads;
        return read_answer(ask);
    }

    std::string data(const ReadAsk& a, std::uint64_t n) {
        return frame_packet(fxp::kData, a.id, SftpWriter().str(peer_bytes(a.offset, n)).take());
    }

    std::vector<std::string> read_answer(const ReadAsk& a) {
        std::uint64_t left = a.offset >= kPeerSize ? 0 : kPeerSize - a.offset;
        switch (m_mode) {
        case Peer::Short:
            // Never more than 1000 bytes, whatever was asked.
            if (!left) return {peer_status(a.id, fx::kEof)};
            return {data(a, std::min<std::uint64_t>({a.len, left, 1000}))};
        case Peer::Reversed: {
            // The first ten answers wait for each other and leave last first.
            m_held.push_back(left ? data(a, std::min<std::uint64_t>(a.len, left)) : peer_status(a.id, fx::kEof));
            if (m_held.size() < 10) return {};
            std::vector<std::string> out(m_held.rbegin(), m_held.rend());
            m_held.clear();
            return out;
        }
        case Peer::EndsEarly:
            if (a.offset >= kPeerSize / 2) return {peer_status(a.id, fx::kEof)};
            return {data(a, std::min<std::uint64_t>(a.len, kPeerSize / 2 - a.offset))};
        case Peer::DataPastEnd:
            if (a.offset == 0) return {peer_status(a.id, fx::kEof)};
            return {data(a, std::min<std::uint64_t>(a.len, left))};
        case Peer::Oversized: return {data(a, a.len + 1)};
        case Peer::Stalls: return {};
        }
        return {};
    }

    Peer m_mode;
    std::vector<std::string> m_held;
};

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool leaves_part(const fs::path& dir) {
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".part") != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(ScriptedTransfer, OddAnswersGiveTheWholeFileOrATextAndNoPartFile) {
    struct Case {
        Peer peer;
        std::uint64_t want_size;  // 0: the download fails
        std::string want_error;
    };
    const std::vector<Case> cases = {
        {Peer::Short, kPeerSize, ""},
        {Peer::Reversed, kPeerSize, ""},
        // The file ended early (it shrank): what there was, without a gap.
        {Peer::EndsEarly, kPeerSize / 2, ""},
        {Peer::DataPastEnd, 0, "файл изменился на сервере во время скачивания"},
        {Peer::Oversized, 0, std::string(kUnexpectedPacket)},
    };
    for (const auto& c : cases) {
        FilePeer peer(c.peer);
        ASSERT_TRUE(peer.conn);
        auto target = peer.local.path() / "f.bin";
        auto session = run_co(open_sftp_session(*peer.conn));
        ASSERT_TRUE(session) << session.error().message();
        Transfer t{.direction = "download", .local_path = target.string(), .remote_path = "/f.bin"};
        OpenFlag open = peer.conn->alive;
        ControlPtr none;
        auto r = run_co(sftp_get_file(**session, t, open, none));
        if (c.want_size) {
            ASSERT_TRUE(r) << static_cast<int>(c.peer) << ": " << r.error().message();
            EXPECT_EQ(*r, c.want_size);
            EXPECT_EQ(file_text(target), peer_bytes(0, c.want_size)) << static_cast<int>(c.peer);
        } else {
            ASSERT_FALSE(r) << static_cast<int>(c.peer);
            EXPECT_EQ(r.error().message(), c.want_error);
            EXPECT_FALSE(fs::exists(target));
        }
        EXPECT_FALSE(leaves_part(peer.local.path())) << static_cast<int>(c.peer);
    }
}

TEST(ScriptedTransfer, ACancelEndsAReadThatNeverAnswers) {
    FilePeer peer(Peer::Stalls);
    ASSERT_TRUE(peer.conn);
    auto target = peer.local.path() / "f.bin";
    auto session = run_co(open_sftp_session(*peer.conn));
    ASSERT_TRUE(session);
    Transfer t{.direction = "download", .local_path = target.string(), .remote_path = "/f.bin"};
    OpenFlag open = peer.conn->alive;
    auto control = std::make_shared<TransferControl>("k");
    std::thread canceller([&] {
        // Once the server holds reads it will never answer, the user cancels.
        while (peer.reads.load() == 0) std::this_thread::yield();
        control->cancel();
    });
    auto r = run_co(sftp_get_file(**session, t, open, control), std::chrono::seconds(20));
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Передача отменена");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(leaves_part(peer.local.path()));
}
