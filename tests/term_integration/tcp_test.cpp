#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/app.hpp"
#include "core/fd.hpp"
#include "support/recording_host.hpp"
#include "term/input.hpp"
#include "term/session.hpp"
#include "term/tcp.hpp"

using namespace vornik;
using namespace vornik::term;
using namespace std::chrono_literals;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// A scripted peer on 127.0.0.1: the test sends and reads on the accepted socket.
struct Peer {
    Fd listener, conn;
    std::uint16_t port = 0;

    // `receive_buffer`: the accepted connection's receive buffer (and so its window),
    // when not the system's.
    explicit Peer(int receive_buffer = 0) {
        listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (receive_buffer > 0)
            ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener.get(), 4);
        socklen_t len = sizeof a;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    bool accept() {
        pollfd p{listener.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        conn.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return bool(conn);
    }
    void send(const std::string& s) { ASSERT_EQ(::send(conn.get(), s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    // Reads until `want` bytes arrived or the bound passed.
    std::string read(std::size_t want, std::chrono::milliseconds bound = 5s) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd p{conn.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[512];
                ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        return got;
    }
};

struct TcpTest : ::testing::Test {
    test::RecordingHost host;
    app::App app{host};
    // Managed, so the "connected" notice a session schedules knows when the
    // application of a finished test is gone.
    std::shared_ptr<app::AppState> owned = std::make_shared<app::AppState>(4);
    app::AppState& state = *owned;
    Peer peer;

    void SetUp() override { app.manage(owned); }

    bool saw(const std::string& id, const std::string& text) {
        return host.wait_until([&] { return host.data_of(id).find(text) != std::string::npos; });
    }
};

TEST_F(TcpTest, TelnetNegotiatesTypesAndResizes) {
    auto id = open_tcp_session(app, state, "main",
                               Json{{"host", " 127.0.0.1 "}, {"port", peer.port}, {"telnetEol", "cr-nul"}, {"cols", 5}, {"rows", 999}});
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(host.payloads("session-data", *id)[0]["data"], fmt::format("\x1b[90m[telnet 127.0.0.1:{}]\x1b[0m\n", peer.port));

    peer.send(bytes({255, 253, 24, 255, 250, 24, 1, 255, 240}));
    std::string ttype = bytes({255, 251, 24, 255, 250, 24, 0}) + "xterm-256color" + bytes({255, 240});
    EXPECT_EQ(peer.read(ttype.size()), ttype);

    // Before the window-size option is agreed a resize sends nothing.
    session_resize(state, Json{{"id", *id}, {"cols", 90}, {"rows", 30}});
    peer.send(bytes({255, 253, 31}));
    std::string naws_open = bytes({255, 251, 31, 255, 250, 31, 0, 20, 0, 200, 255, 240});
    EXPECT_EQ(peer.read(naws_open.size()), naws_open);
    peer.send(std::string("hello\r\0world", 12) + bytes({255, 255}));
    // CR NUL is a bare CR; the literal 255 is not UTF-8, so the pipe drops it.
    ASSERT_TRUE(saw(*id, "hello\rworld"));

    session_resize(state, Json{{"id", *id}, {"cols", 120}, {"rows", 40}});
    std::string naws = bytes({255, 250, 31, 0, 120, 0, 40, 255, 240});
    EXPECT_EQ(peer.read(naws.size()), naws);

    session_write(state, *id, "ls\r");
    EXPECT_EQ(peer.read(4), std::string("ls\r\0", 4));
    ASSERT_TRUE(telnet_command(state, *id, "are-you-there"));
    EXPECT_EQ(peer.read(2), bytes({255, 246}));
    auto bad = telnet_command(state, *id, "brk");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Неизвестная команда telnet: brk");

    peer.conn.reset();
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", *id).empty(); }));
    EXPECT_EQ(host.payloads("session-exit", *id)[0]["error"], "Соединение закрыто удалённой стороной");
    EXPECT_NE(find_session(state, *id), nullptr);
    session_close(app, state, "main", *id);
    EXPECT_EQ(find_session(state, *id), nullptr);
}

// A patterned text whose pieces cannot be mistaken for one another.
std::string patterned(std::size_t size, std::size_t seed = 0) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i / 7 + seed) % 26);
    return s;
}

// A peer with a small window that starts reading only after a long while and then
// reads in small pieces gets every byte of a paste far larger than all the buffers on
// the way, in order, sent as the page sends it: a piece the session has no room for
// yet is offered again.
TEST_F(TcpTest, APeerThatReadsLateAndSlowlyGetsAllOfALargePaste) {
    Peer slow(4096);
    auto id = open_tcp_session(app, state, "main", Json{{"connection", "raw"}, {"host", "127.0.0.1"}, {"port", slow.port}});
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_TRUE(slow.accept());
    const std::string paste = patterned(4 * 1024 * 1024);
    std::string got;
    std::thread reader([&] {
        // Longer than any bound a writer could have on a peer that takes nothing.
        std::this_thread::sleep_for(3s);
        got = slow.read(paste.size(), 120s);
    });
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    for (std::size_t at = 0; at < paste.size() && std::chrono::steady_clock::now() < give_up;) {
        std::string piece = paste.substr(at, 64 * 1024);
        if (session_write(state, *id, piece)) at += piece.size();
        else std::this_thread::sleep_for(10ms);
    }
    reader.join();
    EXPECT_EQ(got.size(), paste.size());
    EXPECT_TRUE(got == paste);
    session_close(app, state, "main", *id);
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", *id).empty(); }));
}

// A peer that takes nothing fills the session's queue: the next write is refused
// whole, with the reason, and nothing of it goes; all that was taken before arrives
// once the peer reads, and then input is taken again.
TEST_F(TcpTest, AFullQueueRefusesTheNextWriteWholeWithItsReason) {
    Peer tight(4096);
    auto id = open_tcp_session(app, state, "main", Json{{"connection", "raw"}, {"host", "127.0.0.1"}, {"port", tight.port}});
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_TRUE(tight.accept());
    std::string taken;
    Result<void> r;
    // The kernel's buffers hold a few MiB at most: the queue fills long before the cap.
    for (std::size_t i = 0; i < 2048; ++i) {
        std::string piece = patterned(64 * 1024, i);
        r = session_write(state, *id, piece);
        if (!r) break;
        taken += piece;
    }
    ASSERT_FALSE(r) << "never refused after " << taken.size() << " bytes";
    EXPECT_TRUE(r.error().message().starts_with("Ввод не принят: очередь ввода заполнена - сессия ещё не приняла "))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(" КиБ прежнего ввода")) << r.error().message();
    EXPECT_GE(taken.size(), InputQueue::kLimit - 64 * 1024);
    std::string got = tight.read(taken.size(), 120s);
    EXPECT_EQ(got.size(), taken.size());
    EXPECT_TRUE(got == taken);
    ASSERT_TRUE(session_write(state, *id, "end"));
    EXPECT_EQ(tight.read(3), "end");
    session_close(app, state, "main", *id);
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", *id).empty(); }));
}

TEST_F(TcpTest, RawPassesEveryByteAndTheUsersCloseHasNoError) {
    auto id = open_tcp_session(app, state, "main", Json{{"connection", "raw"}, {"host", "127.0.0.1"}, {"port", peer.port}});
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(host.payloads("session-data", *id)[0]["data"],
              fmt::format("\x1b[90m[TCP 127.0.0.1:{} · без согласования]\x1b[0m\n", peer.port));
    peer.send(bytes({255, 253, 24}) + "ok");
    ASSERT_TRUE(saw(*id, "ok"));
    EXPECT_EQ(peer.read(1, 200ms), "");  // nothing answered
    session_write(state, *id, "a\rb");
    EXPECT_EQ(peer.read(3), "a\rb");
    session_resize(state, Json{{"id", *id}, {"cols", 120}, {"rows", 40}});
    auto cmd = telnet_command(state, *id, "break");
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().message(), "Команды telnet доступны только в telnet-сессии");
    session_close(app, state, "main", *id);
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", *id).empty(); }));
    EXPECT_EQ(host.payloads("session-exit", *id)[0]["error"], nullptr);
    EXPECT_EQ(peer.read(1, 200ms), "");
}

TEST_F(TcpTest, RefusalTexts) {
    Fd closed(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(closed.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(closed.get(), reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t dead = ntohs(a.sin_port);  // bound, never listening: refused
    const std::pair<Json, std::string> cases[] = {
        {Json{{"connection", "ssh"}, {"host", "x"}}, "Это не TCP-подключение: ssh"},
        {Json{{"connection", "raw"}, {"host", "127.0.0.1"}}, "Укажите порт: у TCP-подключения нет значения по умолчанию"},
        {Json{{"connection", "raw"}, {"host", "127.0.0.1"}, {"port", 0}}, "Укажите порт: у TCP-подключения нет значения по умолчанию"},
        {Json{{"connection", "raw"}, {"host", "127.0.0.1"}, {"port", 70000}}, "Укажите порт: у TCP-подключения нет значения по умолчанию"},
        // A telnet profile stored before ports were checked does not fall back to 23.
        {Json{{"host", "127.0.0.1"}, {"port", 70000}}, "Поле port: порт должен быть целым числом от 1 до 65535"},
        {Json{{"host", "127.0.0.1"}, {"port", "23"}}, "Поле port: порт должен быть целым числом от 1 до 65535"},
        {Json{{"host", "  "}}, "Не указан адрес хоста"},
        {Json{{"serverId", "nobody"}}, "Сервер не найден"},
        {Json{{"host", "127.0.0.1"}, {"port", dead}}, fmt::format("127.0.0.1:{} отказал в соединении - на этом порту никто не слушает", dead)},
    };
    for (const auto& [p, want] : cases) {
        auto r = open_tcp_session(app, state, "main", p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().message(), want) << p;
    }
    auto unknown = open_tcp_session(app, state, "main", Json{{"host", "name.invalid"}, {"port", 23}});
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().message() == "Имя name.invalid не разрешается в адрес" ||
                unknown.error().message().starts_with("Не удалось разобрать адрес name.invalid: "))
        << unknown.error().message();
    EXPECT_TRUE(state.sessions.lock_or_recover()->empty());
}

// A name that resolves to more than one address (IPv6 first, then IPv4, as "localhost"
// often does): an address that refuses is passed over and the next one is tried.
TEST_F(TcpTest, EachResolvedAddressIsTriedInTurn) {
    Fd closed(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in dead{};
    dead.sin_family = AF_INET;
    dead.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(closed.get(), reinterpret_cast<sockaddr*>(&dead), sizeof dead);
    socklen_t len = sizeof dead;
    ::getsockname(closed.get(), reinterpret_cast<sockaddr*>(&dead), &len);  // bound, never listening
    sockaddr_in live{};
    live.sin_family = AF_INET;
    live.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    live.sin_port = htons(peer.port);
    addrinfo second{};
    second.ai_family = AF_INET;
    second.ai_socktype = SOCK_STREAM;
    second.ai_addr = reinterpret_cast<sockaddr*>(&live);
    second.ai_addrlen = sizeof live;
    addrinfo first = second;
    first.ai_addr = reinterpret_cast<sockaddr*>(&dead);
    first.ai_next = &second;

    auto both = connect_any(&first, 10s);
    ASSERT_TRUE(both.socket) << both.error;
    ASSERT_TRUE(peer.accept());
    // Only the refusing one: its error comes back.
    first.ai_next = nullptr;
    auto refused = connect_any(&first, 10s);
    EXPECT_FALSE(refused.socket);
    EXPECT_EQ(refused.error, ECONNREFUSED);
    EXPECT_FALSE(refused.timed_out);
}

}  // namespace
