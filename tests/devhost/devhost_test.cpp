// The dev host as a script drives it: the real program on loopback, its token, the
// commands, events and ordered frames over one WebSocket.
#include <poll.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <map>

#include "core/json.hpp"
#include "core/process.hpp"
#include "harness/sshd.hpp"
#include "ssh/known_hosts.hpp"
#include "support/loopback_peers.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "host/context.hpp"
#include "host/data_lane.hpp"
#include "term/output.hpp"

using namespace vornik;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

const std::string kProgram = test::program_path("vornik-devhost");

struct DevHost {
    test::TempDir dir;
    std::optional<Child> child;
    std::string port;
    std::string token;

    DevHost() {
        SpawnOptions o;
        o.err = Stdio::Inherit;
        o.env["VORNIK_CONFIG_DIR"] = dir.path().string();
        auto c = Child::spawn({kProgram}, o);
        if (!c) throw std::runtime_error(c.error().message());
        child.emplace(std::move(*c));
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (line.find('\n') == std::string::npos) {
            pollfd p{child->stdout_pipe().get(), POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0) throw std::runtime_error("no banner");
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char buf[256];
            ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("devhost ended: " + line);
            line.append(buf, static_cast<std::size_t>(n));
        }
        // VORNIK_DEVHOST http://127.0.0.1:<port>/?token=<64 hex>
        const std::string prefix = "VORNIK_DEVHOST http://127.0.0.1:";
        if (!line.starts_with(prefix)) throw std::runtime_error("bad banner: " + line);
        auto slash = line.find('/', prefix.size());
        port = line.substr(prefix.size(), slash - prefix.size());
        auto t = line.find("?token=");
        token = line.substr(t + 7, line.find('\n') - t - 7);
    }
    ~DevHost() {
        if (child) {
            child->kill(SIGTERM);
            child->wait();
        }
    }
};

struct Socket {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};

    // Connects and upgrades; the error when the host refuses.
    beast::error_code open(const DevHost& h, const std::string& target, const std::string& origin = "",
                           const std::string& cookie = "", const std::string& host = "") {
        tcp::resolver r(ioc);
        beast::get_lowest_layer(ws).expires_after(10s);
        beast::get_lowest_layer(ws).connect(r.resolve("127.0.0.1", h.port));
        beast::error_code ec;
        ws.set_option(websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
            if (!origin.empty()) req.set(http::field::origin, origin);
            if (!cookie.empty()) req.set(http::field::cookie, cookie);
        }));
        ws.read_message_max(64 * 1024 * 1024);
        ws.handshake(host.empty() ? "127.0.0.1:" + h.port : host, target, ec);
        return ec;
    }
    void send(const Json& j) { ws.write(asio::buffer(to_compact_json(j))); }
    // The next message, text or binary; fails the test after the bound.
    std::pair<bool, std::string> read() {
        beast::get_lowest_layer(ws).expires_after(10s);
        beast::flat_buffer b;
        ws.read(b);
        return {ws.got_binary(), beast::buffers_to_string(b.data())};
    }
    Json read_json() {
        for (;;) {
            auto [binary, text] = read();
            if (!binary) return Json::parse(text);
        }
    }
    Json reply(std::uint64_t id) {
        for (;;) {
            Json m = read_json();
            if (m["type"] == "reply" && m["id"] == id) return m;
        }
    }
};

int http_status(const DevHost& h, const std::string& target, const std::string& cookie = "", std::string* body = nullptr,
                http::response<http::string_body>* out = nullptr, const std::string& host = "") {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.expires_after(10s);
    tcp::resolver r(ioc);
    s.connect(r.resolve("127.0.0.1", h.port));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host.empty() ? "127.0.0.1:" + h.port : host);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    if (body) *body = res.body();
    if (out) *out = res;
    return res.result_int();
}

TEST(DevHost, PageNeedsTheTokenAndSetsItsCookie) {
    DevHost h;
    EXPECT_EQ(h.token.size(), 64u);
    EXPECT_EQ(http_status(h, "/"), 403);
    EXPECT_EQ(http_status(h, "/?token=" + std::string(64, '0')), 403);
    EXPECT_EQ(http_status(h, "/assets/app.js"), 403);
    http::response<http::string_body> res;
    std::string body;
    ASSERT_EQ(http_status(h, "/?token=" + h.token, "", &body, &res), 200);
    EXPECT_NE(body.find("<html"), std::string::npos);
    EXPECT_EQ(res[http::field::content_type], "text/html");
    EXPECT_EQ(res[http::field::set_cookie],
              "vornik_token=" + h.token + "; HttpOnly; SameSite=Strict; Path=/");
    std::string csp(res["Content-Security-Policy"]);
    EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:" + h.port), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
    // The cookie alone is enough afterwards, for any route of the interface.
    EXPECT_EQ(http_status(h, "/assets/app.js", "vornik_token=" + h.token), 200);
    EXPECT_EQ(http_status(h, "/servers/list?window=sftp-1", "other=1; vornik_token=" + h.token, &body), 200);
    EXPECT_NE(body.find("<html"), std::string::npos);
}

TEST(DevHost, WebSocketWithoutTokenOrFromAnotherOriginIsRefused) {
    DevHost h;
    EXPECT_TRUE(Socket().open(h, "/ws"));
    EXPECT_TRUE(Socket().open(h, "/ws?token=" + std::string(64, 'a')));
    EXPECT_TRUE(Socket().open(h, "/ws?token=" + h.token, "http://evil.example"));
    EXPECT_TRUE(Socket().open(h, "/ws?token=" + h.token, "http://127.0.0.1:1"));
    EXPECT_FALSE(Socket().open(h, "/ws?token=" + h.token, "http://127.0.0.1:" + h.port));
    EXPECT_FALSE(Socket().open(h, "/ws?token=" + h.token));
}

TEST(DevHost, CommandsEventsAndOrderedFrames) {
    DevHost h;
    Socket s;
    ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
    s.send({{"type", "hello"}, {"window", "main"}});

    s.send({{"type", "invoke"}, {"id", 1}, {"cmd", "app_paths"}, {"args", Json::object()}});
    Json r = s.reply(1);
    ASSERT_TRUE(r["ok"].get<bool>()) << r;
    EXPECT_EQ(r["value"]["config"], h.dir.path().string());
    EXPECT_EQ(r["value"]["logs"], (h.dir.path() / "logs").string());

    s.send({{"type", "invoke"}, {"id", 2}, {"cmd", "no_such_command"}, {"args", Json::object()}});
    r = s.reply(2);
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["value"], "Command no_such_command not found");

    s.send({{"type", "invoke"}, {"id", 3}, {"cmd", "devhost_emit_test"},
            {"args", {{"event", "session-data"}, {"payload", {{"id", "s1"}, {"data", "привет"}}}}}});
    bool got_event = false, got_reply = false;
    while (!got_event || !got_reply) {
        Json m = s.read_json();
        if (m["type"] == "event" && m["event"] == "session-data") {
            EXPECT_EQ(m["payload"]["data"], "привет");
            got_event = true;
        } else if (m["type"] == "reply" && m["id"] == 3) {
            got_reply = true;
        }
    }

    constexpr int kFrames = 200;
    s.send({{"type", "invoke"}, {"id", 4}, {"cmd", "devhost_frames_test"}, {"args", {{"onFrame", "__CHANNEL__:7"}, {"count", kFrames}}}});
    int next = 0;
    while (next < kFrames) {
        auto [binary, bytes] = s.read();
        if (!binary) continue;
        ASSERT_EQ(bytes.size(), 8u);
        auto u32 = [&](std::size_t at) {
            return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
        };
        EXPECT_EQ(u32(0), 7u);
        ASSERT_EQ(u32(4), std::uint32_t(next)) << "frames out of order";
        ++next;
    }
}

TEST(DevHost, FrameworkCommandsAreCheckedAgainstTheWindowPermissions) {
    DevHost h;
    Socket s;
    ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
    s.send({{"type", "hello"}, {"window", "tab-x1"}});
    s.send({{"type", "invoke"}, {"id", 1}, {"cmd", "plugin:app|version"}, {"args", Json::object()}});
    EXPECT_EQ(s.reply(1)["value"], host::kAppVersion);
    s.send({{"type", "invoke"}, {"id", 2}, {"cmd", "plugin:window|set_title"}, {"args", Json::object()}});
    Json r = s.reply(2);
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["value"], "Command plugin:window|set_title not allowed by ACL");

    Socket other;
    ASSERT_FALSE(other.open(h, "/ws?token=" + h.token));
    other.send({{"type", "hello"}, {"window", "stranger"}});
    other.send({{"type", "invoke"}, {"id", 1}, {"cmd", "plugin:event|listen"}, {"args", {{"event", "x"}}}});
    EXPECT_EQ(other.reply(1)["value"], "Command plugin:event|listen not allowed by ACL");
    // Nor are the program's own commands, outside the windows the grant names.
    other.send({{"type", "invoke"}, {"id", 2}, {"cmd", "app_platform"}, {"args", Json::object()}});
    EXPECT_EQ(other.reply(2)["value"], "Command app_platform not allowed by ACL");
}

TEST(DevHost, ScriptedDialogAnswersComeBackInOrder) {
    DevHost h;
    Socket s;
    ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
    s.send({{"type", "hello"}, {"window", "main"}});
    s.send({{"type", "dialog-script"}, {"answers", {"/tmp/a.txt", nullptr, Json::array({"/x", "/y"}), true}}});
    auto call = [&](int id, const char* cmd, Json args) {
        s.send({{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}});
        return s.reply(id)["value"];
    };
    EXPECT_EQ(call(1, "plugin:dialog|save", {{"title", "Сохранить отчёт"}}), "/tmp/a.txt");
    EXPECT_EQ(call(2, "plugin:dialog|open", Json::object()), nullptr);
    EXPECT_EQ(call(3, "plugin:dialog|open", {{"multiple", true}}), Json::array({"/x", "/y"}));
    EXPECT_EQ(call(4, "plugin:dialog|message", {{"message", "Удалить?"}, {"buttons", "OkCancel"}}), true);
    // Nothing scripted: cancelled, never waiting.
    EXPECT_EQ(call(5, "plugin:dialog|message", {{"message", "Удалить?"}}), false);
}

}  // namespace

namespace {

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default) and adds its
// shadow, so under it a resident figure says nothing of the host's own bounds: the
// bounds below are held by the plain builds, the byte counts by every build.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerSlackKib = 512 * 1024;
#else
constexpr long kSanitizerSlackKib = 0;
#endif

// Kibibytes of a process's resident memory line ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& key) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

void use_sh(const DevHost& h) {
    std::ofstream(h.dir.path() / "settings.json") << R"({"localShell":"/bin/sh"})";
}

std::string open_local(Socket& s, std::uint64_t call) {
    s.send({{"type", "invoke"}, {"id", call}, {"cmd", "session_open_local"}, {"args", {{"p", Json::object()}}}});
    Json r = s.reply(call);
    EXPECT_TRUE(r["ok"].get<bool>()) << r;
    return r["value"].get<std::string>();
}

}  // namespace

TEST(DevHost, TheSocketWantsTheTokenInItsAddressAndThisServersHost) {
    DevHost h;
    // The cookie alone is not enough: the browser sends it to every server on 127.0.0.1.
    EXPECT_TRUE(Socket().open(h, "/ws", "", "vornik_token=" + h.token));
    // A name that merely resolves here (a rebound DNS name) is refused, page and socket.
    const std::string foreign = "rebound.example:" + h.port;
    EXPECT_TRUE(Socket().open(h, "/ws?token=" + h.token, "", "", foreign));
    EXPECT_EQ(http_status(h, "/?token=" + h.token, "", nullptr, nullptr, foreign), 403);
    EXPECT_EQ(http_status(h, "/assets/app.js", "vornik_token=" + h.token, nullptr, nullptr, foreign), 403);
    // A page let in by the cookie learns the token from its document.
    std::string body;
    ASSERT_EQ(http_status(h, "/servers/list?window=sftp-1", "vornik_token=" + h.token, &body), 200);
    EXPECT_NE(body.find(R"(<meta name="vornik-token" content=")" + h.token + "\">"), std::string::npos);
    EXPECT_FALSE(Socket().open(h, "/ws?token=" + h.token, "http://127.0.0.1:" + h.port));
}

TEST(DevHost, AnUnreadableCallIsAnsweredOrItsConnectionClosedWithAReason) {
    DevHost h;
    Socket s;
    ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
    s.send({{"type", "hello"}, {"window", "main"}});
    // A lone surrogate escape, which a page can produce: the JSON reader refuses it.
    s.ws.write(asio::buffer(std::string(R"({"type":"invoke","id":7,"cmd":"app_platform","args":{"s":"\ud800"}})")));
    Json r = s.reply(7);
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_TRUE(r["value"].get<std::string>().starts_with("Сообщение окна не разобрано: ")) << r;
    // The connection goes on serving.
    s.send({{"type", "invoke"}, {"id", 8}, {"cmd", "app_platform"}, {"args", Json::object()}});
    EXPECT_EQ(s.reply(8)["value"], "linux");
    // Without a readable call number there is nobody to answer: the host says why it ends.
    s.ws.write(asio::buffer(std::string(R"({"type":"invoke","cmd":)")));
    beast::error_code ec;
    for (;;) {
        beast::get_lowest_layer(s.ws).expires_after(10s);
        beast::flat_buffer b;
        s.ws.read(b, ec);
        if (ec) break;
    }
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(s.ws.reason().code, websocket::close_code::bad_payload);
    EXPECT_EQ(std::string(s.ws.reason().reason.c_str()), "сообщение окна не разобрано");
}

// A call larger than a window's message may be is answered with the reason and costs
// the window nothing else: the same connection serves the next call, and a text the
// hash tool's own bound refuses (under the message bound) is refused with its text.
TEST(DevHost, AnOversizedCallIsAnsweredAndTheConnectionStays) {
    DevHost h;
    Socket s;
    ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
    s.send({{"type", "hello"}, {"window", "main"}});
    // As a page writes it: the call's number before its arguments.
    s.ws.write(asio::buffer(R"({"type":"invoke","id":1,"cmd":"tools_hash","args":{"algo":"sha256","text":")" +
                            std::string(100u << 20, 'x') + R"("}})"));
    Json r = s.reply(1);
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["value"], "Сообщение окна слишком велико: 101 МиБ при пределе 64 МиБ - вызов не выполнен") << r;
    s.send({{"type", "invoke"}, {"id", 2}, {"cmd", "tools_hash"}, {"args", {{"algo", "sha256"}, {"text", std::string(40u << 20, 'x')}}}});
    r = s.reply(2);
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["value"], "Текст слишком велик: 40 МиБ при пределе 32 МиБ") << r;
    s.send({{"type", "invoke"}, {"id", 3}, {"cmd", "tools_hash"}, {"args", {{"algo", "MD5"}, {"text", "abc"}}}});
    r = s.reply(3);
    ASSERT_TRUE(r["ok"].get<bool>()) << r;
    EXPECT_EQ(r["value"]["hex"], "900150983cd24fb0d6963f7d28e17f72");
}

// A window that stops reading for a while: the shell is held back through its pty
// instead of the host queueing the flood, so the host's memory stays near its idle
// figure; once the window reads on, every byte arrives and nothing was dropped.
TEST(DevHost, AWindowThatStopsReadingHoldsTheShellBackNotTheHostsMemory) {
    DevHost h;
    use_sh(h);
    Socket s;
    ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
    s.send({{"type", "hello"}, {"window", "main"}});
    std::string id = open_local(s, 1);
    s.send({{"type", "invoke"}, {"id", 2}, {"cmd", "session_write"}, {"args", {{"id", id}, {"data", "echo ready-$((6*7))\r"}}}});
    std::string data;
    while (data.find("ready-42") == std::string::npos) {
        Json m = s.read_json();
        if (m["type"] == "event" && m["event"] == "session-data" && m["payload"]["id"] == id) data += m["payload"]["data"].get<std::string>();
    }
    const long idle = status_kib(h.child->pid(), "VmRSS");
    ASSERT_GT(idle, 0);
    constexpr std::size_t kFlood = 96u * 1024 * 1024;
    s.send({{"type", "invoke"}, {"id", 3}, {"cmd", "session_write"},
            {"args", {{"id", id}, {"data", fmt::format("head -c {} /dev/zero | tr '\\0' '\\121'; echo; echo flood-$((6*7))\r", kFlood)}}}});
    // The window is busy elsewhere for a while (a slow page); the shell floods meanwhile.
    std::this_thread::sleep_for(3s);
    const long stalled = status_kib(h.child->pid(), "VmRSS");
    EXPECT_LT(stalled - idle, 64 * 1024 + kSanitizerSlackKib) << "idle " << idle << " KiB, window stalled " << stalled << " KiB";
    data.clear();
    while (data.find("flood-42") == std::string::npos) {
        Json m = s.read_json();
        if (m["type"] == "event" && m["event"] == "session-data" && m["payload"]["id"] == id) data += m["payload"]["data"].get<std::string>();
    }
    EXPECT_EQ(data.find("часть вывода пропущена"), std::string::npos);
    EXPECT_EQ(static_cast<std::size_t>(std::count(data.begin(), data.end(), 'Q')), kFlood);
    const long peak = status_kib(h.child->pid(), "VmHWM");
    EXPECT_LT(peak - idle, 64 * 1024 + kSanitizerSlackKib) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

// A page that acknowledges session output: what it has been sent but has not handled
// yet stays within the session's budget however long the page takes (the socket's and
// the browser's buffers count as in flight), and every byte arrives once it catches up.
TEST(DevHost, APageThatAcknowledgesOutputBoundsWhatWaitsForIt) {
    DevHost h;
    use_sh(h);
    Socket s;
    ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
    s.send({{"type", "hello"}, {"window", "main"}, {"acks", true}});
    std::string id = open_local(s, 1);
    std::string data;
    std::size_t unacked = 0;
    auto take = [&](const Json& m) {
        if (m.value("ack", false)) ++unacked;
        if (m["type"] != "event" || m["event"] != "session-data" || m["payload"]["id"] != id) return;
        EXPECT_TRUE(m.value("ack", false)) << "session output asks to be acknowledged";
        data += m["payload"]["data"].get<std::string>();
    };
    auto ack_all = [&] {
        if (unacked > 0) s.send({{"type", "ack"}, {"n", unacked}});
        unacked = 0;
    };
    s.send({{"type", "invoke"}, {"id", 2}, {"cmd", "session_write"}, {"args", {{"id", id}, {"data", "echo ready-$((6*7))\r"}}}});
    while (data.find("ready-42") == std::string::npos) {
        take(s.read_json());
        ack_all();
    }
    constexpr std::size_t kFlood = 16u * 1024 * 1024;
    data.clear();
    s.send({{"type", "invoke"}, {"id", 3}, {"cmd", "session_write"},
            {"args", {{"id", id}, {"data", fmt::format("head -c {} /dev/zero | tr '\\0' '\\121'; echo; echo flood-$((6*7))\r", kFlood)}}}});
    // The page reads on but is too busy to handle anything for a while.
    while (data.size() < 64 * 1024) take(s.read_json());
    std::this_thread::sleep_for(2s);
    // A call's answer overtakes output still queued in the host, not output already
    // written: everything read before it is all the host let out meanwhile.
    s.send({{"type", "invoke"}, {"id", 4}, {"cmd", "session_replay"}, {"args", {{"id", id}}}});
    for (;;) {
        Json m = s.read_json();
        if (m["type"] == "reply" && m["id"] == 4) break;
        take(m);
    }
    EXPECT_LT(data.size(), term::kInFlightBudget + term::kBatchMax) << "output let out to a page that handled none of it";
    ack_all();
    while (data.find("flood-42") == std::string::npos) {
        take(s.read_json());
        ack_all();
    }
    EXPECT_EQ(data.find("часть вывода пропущена"), std::string::npos);
    EXPECT_EQ(static_cast<std::size_t>(std::count(data.begin(), data.end(), 'Q')), kFlood);
}

// Four tabs flood while a fifth is idle: the idle tab's answer and echo come after a
// bounded amount of the floods, not after whatever backlog the floods built up.
TEST(DevHost, AFloodInOtherTabsDoesNotHoldBackAnIdleTabsEcho) {
    DevHost h;
    use_sh(h);
    Socket s;
    ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
    s.send({{"type", "hello"}, {"window", "main"}});
    std::vector<std::string> floods;
    for (int i = 0; i < 4; ++i) floods.push_back(open_local(s, 10 + i));
    const std::string idle = open_local(s, 20);
    // The floods run at the lowest priority: what is measured is the host's order, and four
    // of them on two cores would otherwise keep the idle tab's shell waiting for the
    // scheduler, 64 MiB of flood and more, before it had typed anything to send.
    for (std::size_t i = 0; i < floods.size(); ++i)
        s.send({{"type", "invoke"}, {"id", 30 + i}, {"cmd", "session_write"},
                {"args", {{"id", floods[i]}, {"data", "nice -n 19 yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789\r"}}}});
    std::size_t flood_bytes = 0;
    auto read_one = [&](std::string& idle_data, bool& answered, std::uint64_t answer_id) {
        Json m = s.read_json();
        if (m["type"] == "reply" && m["id"] == answer_id) answered = true;
        if (m["type"] != "event" || m["event"] != "session-data") return;
        const std::string sid = m["payload"]["id"].get<std::string>();
        const std::string& d = m["payload"]["data"].get_ref<const std::string&>();
        if (sid == idle) idle_data += d;
        else flood_bytes += d.size();
    };
    std::string idle_data;
    bool answered = false;
    // The floods run for a while first, so a host that queues them has a backlog.
    while (flood_bytes < 32u * 1024 * 1024) read_one(idle_data, answered, 0);
    const std::size_t at_send = flood_bytes;
    s.send({{"type", "invoke"}, {"id", 40}, {"cmd", "session_write"}, {"args", {{"id", idle}, {"data", "echo echo-$((6*7))\r"}}}});
    std::size_t at_answer = 0;
    while (idle_data.find("echo-42") == std::string::npos) {
        read_one(idle_data, answered, 40);
        if (answered && at_answer == 0) at_answer = flood_bytes - at_send + 1;
        ASSERT_LT(flood_bytes - at_send, 64u * 1024 * 1024) << "the idle tab's echo is still behind the floods";
    }
    EXPECT_TRUE(answered);
    EXPECT_LT(at_answer, 16u * 1024 * 1024) << "the answer waited behind session output";
    for (std::size_t i = 0; i < floods.size(); ++i)
        s.send({{"type", "invoke"}, {"id", 50 + i}, {"cmd", "session_close"}, {"args", {{"id", floods[i]}}}});
}

// Four tabs flood a page that acknowledges output and then stops handling it: the host
// lets out a bounded amount of all the floods together (not a budget per tab), and an
// idle tab's echo still gets through meanwhile; once the page handles everything,
// every byte arrives and nothing was dropped.
TEST(DevHost, APageThatFallsBehindHoldsAllFloodsTogetherAndStillGetsAnEcho) {
    DevHost h;
    use_sh(h);
    Socket s;
    ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
    s.send({{"type", "hello"}, {"window", "main"}, {"acks", true}});
    std::map<std::string, std::string> data;  // session output by session
    std::size_t unhandled = 0;                // messages read and not acknowledged yet
    auto take = [&](const Json& m) {
        if (m.value("ack", false)) ++unhandled;
        if (m["type"] == "event" && m["event"] == "session-data")
            data[m["payload"]["id"].get<std::string>()] += m["payload"]["data"].get<std::string>();
    };
    auto ack_all = [&] {
        if (unhandled > 0) s.send({{"type", "ack"}, {"n", unhandled}});
        unhandled = 0;
    };
    auto call = [&](std::uint64_t id, const std::string& cmd, const Json& args, bool acking) {
        s.send({{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}});
        for (;;) {
            Json m = s.read_json();
            if (m["type"] == "reply" && m["id"] == id) return m;
            take(m);
            if (acking) ack_all();
        }
    };
    auto wait_for = [&](const std::string& id, const std::string& marker, bool acking) {
        while (data[id].find(marker) == std::string::npos) {
            take(s.read_json());
            if (acking) ack_all();
        }
    };
    std::vector<std::string> tabs;
    for (int i = 0; i < 5; ++i) {
        Json r = call(10 + i, "session_open_local", {{"p", Json::object()}}, true);
        ASSERT_TRUE(r["ok"].get<bool>()) << r;
        tabs.push_back(r["value"].get<std::string>());
        call(20 + i, "session_write", {{"id", tabs.back()}, {"data", "echo ready-$((6*7))\r"}}, true);
        // Up to the prompt after the answer: nothing of the tab is left on its way.
        auto& d = data[tabs.back()];
        while (d.find("ready-42") == std::string::npos ||
               d.find_first_of("$#", d.rfind("ready-42")) == std::string::npos ||
               d.back() != ' ') {
            take(s.read_json());
            ack_all();
        }
    }
    const std::string idle = tabs.back();
    tabs.pop_back();
    // Everything so far is handled; from here the page only reads.
    ack_all();
    constexpr std::size_t kFlood = 4u * 1024 * 1024;
    auto flood_bytes = [&] {
        std::size_t n = 0;
        for (const auto& t : tabs) n += data[t].size();
        return n;
    };
    for (const auto& t : tabs) data[t].clear();
    for (std::size_t i = 0; i < tabs.size(); ++i)
        s.send({{"type", "invoke"}, {"id", 30 + i}, {"cmd", "session_write"},
                {"args", {{"id", tabs[i]}, {"data", fmt::format("head -c {} /dev/zero | tr '\\0' '\\121'; echo; echo flood-$((6*7))\r", kFlood)}}}});
    while (flood_bytes() < 64 * 1024) take(s.read_json());
    std::this_thread::sleep_for(2s);
    // An answer overtakes output still queued in the host: what came before it is all
    // the host let out to a page that handled none of it.
    call(40, "session_replay", {{"id", idle}}, false);
    const std::size_t let_out = flood_bytes();
    // At most the budget a lone busy tab gets (the floods need not start together, and
    // until a second one is under way the first may fill it), and a message of each tab
    // that was idle when it came.
    EXPECT_LT(let_out, host::kPageUnackedBudget + 4 * term::kBatchMax) << "the floods together ran ahead of the page";
    // The idle tab had nothing waiting: a typed key's echo goes out although the page
    // is behind.
    data[idle].clear();
    call(41, "session_write", {{"id", idle}, {"data", "x"}}, false);
    wait_for(idle, "x", false);
    EXPECT_LT(flood_bytes() - let_out, 5 * term::kBatchMax) << "the echo let the floods out again";
    ack_all();
    for (const auto& t : tabs) wait_for(t, "flood-42", true);
    for (const auto& t : tabs) {
        EXPECT_EQ(data[t].find("часть вывода пропущена"), std::string::npos);
        EXPECT_EQ(static_cast<std::size_t>(std::count(data[t].begin(), data[t].end(), 'Q')), kFlood);
    }
}

// A window that stops reading while a container's log floods: the stream stops taking
// its channel's data (the SSH window then holds `docker logs` back on the server), so
// the host's memory stays near its idle figure instead of queueing the log for the
// window; once the window reads on, every line arrives, and the command answers after
// the last one.
TEST(DevHost, AWindowThatStopsReadingHoldsALogStreamBackNotTheHostsMemory) {
    // The server's `docker` is a stand-in that prints a large log and ends.
    test::TempDir bin;
    ::chmod(bin.path().c_str(), 0755);
    constexpr std::size_t kLines = 1u << 20;  // 100 bytes each: 100 MiB of log
    const std::string line(99, 'L');
    {
        std::ofstream f(bin.path() / "docker");
        f << fmt::format("#!/bin/sh\nyes {} | head -n {}\necho log-end-$((6*7))\n", line, kLines);
    }
    ::chmod((bin.path() / "docker").c_str(), 0755);
    test::SshdOptions o;
    o.password_auth = false;
    o.extra_config = fmt::format("SetEnv PATH={}:/usr/bin:/bin\n", bin.path().string());
    auto sshd = test::Sshd::start(o);
    if (!sshd) GTEST_SKIP() << "no sshd";
    DevHost h;
    std::ofstream(h.dir.path() / "servers.json")
        << to_compact_json(Json::array({{{"id", "s1"}, {"name", "s1"}, {"host", "127.0.0.1"}, {"port", sshd->port()},
                                          {"username", sshd->user()}, {"authType", "key"},
                                          {"privateKeyPath", sshd->client_key()}}}));
    Socket s;
    ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
    // As the page: it acknowledges what it has handled.
    s.send({{"type", "hello"}, {"window", "main"}, {"acks", true}});
    std::string log;
    std::optional<Json> logs_answer;
    auto take = [&](const Json& m) {
        if (m.value("ack", false)) s.send({{"type", "ack"}, {"n", 1}});
        if (m["type"] == "reply" && m["id"] == 3) logs_answer = m;
        if (m["type"] != "event") return;
        if (m["event"] == "session-hostkey")
            s.send({{"type", "invoke"}, {"id", 100}, {"cmd", "session_hostkey_respond"},
                    {"args", {{"requestId", m["payload"]["requestId"]}, {"accept", true}}}});
        if (m["event"] == "docker-logs") log += m["payload"]["chunk"].get<std::string>();
    };
    s.send({{"type", "invoke"}, {"id", 1}, {"cmd", "session_open_ssh"}, {"args", {{"p", {{"serverId", "s1"}}}}}});
    Json opened;
    for (;;) {
        Json m = s.read_json();
        if (m["type"] == "reply" && m["id"] == 1) {
            opened = m;
            break;
        }
        take(m);
    }
    ASSERT_TRUE(opened["ok"].get<bool>()) << opened;
    const std::string id = opened["value"].get<std::string>();
    const long idle = status_kib(h.child->pid(), "VmRSS");
    ASSERT_GT(idle, 0);
    s.send({{"type", "invoke"}, {"id", 3}, {"cmd", "docker_logs"}, {"args", {{"id", id}, {"containerId", "web"}}}});
    // The first pieces arrive; then the window is busy elsewhere and reads nothing for a
    // while, the log flooding meanwhile.
    while (log.size() < 64 * 1024) take(s.read_json());
    long stalled = 0;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(100ms);
        stalled = std::max(stalled, status_kib(h.child->pid(), "VmRSS"));
    }
    EXPECT_LT(stalled - idle, 48 * 1024 + kSanitizerSlackKib) << "idle " << idle << " KiB, window stalled " << stalled << " KiB";
    while (!logs_answer) take(s.read_json());
    EXPECT_TRUE((*logs_answer)["ok"].get<bool>()) << *logs_answer;
    // Every line, in order, before the answer; nothing dropped or replaced.
    EXPECT_EQ(log.size(), kLines * 100 + std::string("log-end-42\n").size());
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), kLines + 1);
    EXPECT_TRUE(log.ends_with("\nlog-end-42\n"));
    EXPECT_EQ(log.find("\xEF\xBF\xBD"), std::string::npos);
    const long peak = status_kib(h.child->pid(), "VmHWM");
    EXPECT_LT(peak - idle, 48 * 1024 + kSanitizerSlackKib) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

// A multi-host run's answer goes straight to the window while its results wait behind
// the page's acknowledgements: it must wait for them, or the view takes the answer for
// the end of the run and misses the last hosts.
TEST(DevHost, AMultiHostRunIsAnsweredOnlyAfterTheWindowHasEveryResult) {
    test::SshdOptions o;
    o.password_auth = false;
    auto sshd = test::Sshd::start(o);
    if (!sshd) GTEST_SKIP() << "no sshd";
    DevHost h;
    constexpr int kHosts = 4;
    Json servers = Json::array();
    std::vector<std::string> ids;
    for (int i = 0; i < kHosts; ++i) {
        ids.push_back(fmt::format("s{}", i));
        servers.push_back({{"id", ids.back()}, {"name", ids.back()}, {"host", "127.0.0.1"}, {"port", sshd->port()},
                           {"username", sshd->user()}, {"authType", "key"}, {"privateKeyPath", sshd->client_key()}});
    }
    std::ofstream(h.dir.path() / "servers.json") << to_compact_json(servers);
    ASSERT_TRUE(ssh::remember_host_key(ssh::file_known_hosts_storage((h.dir.path() / "known_hosts.json").string()),
                                       fmt::format("127.0.0.1:{}", sshd->port()), test::key_fingerprint(sshd->host_key_pub())));
    Socket s;
    ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
    s.send({{"type", "hello"}, {"window", "main"}, {"acks", true}});
    // Each result carries its host's output tail, about 256 KiB: more than the window
    // may hold unacknowledged, so later results wait in the host.
    s.send({{"type", "invoke"}, {"id", 7}, {"cmd", "multi_exec"},
            {"args", {{"serverIds", ids}, {"command", "head -c 300000 /dev/zero | tr '\\0' x"}, {"concurrency", kHosts}}}});
    int results = 0;
    std::optional<int> results_at_answer;
    bool busy_done = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!results_at_answer || results < kHosts) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no answer, " << results << " results";
        Json m = s.read_json();
        if (m["type"] == "event" && m["event"] == "session-hostkey")
            s.send({{"type", "invoke"}, {"id", 100}, {"cmd", "session_hostkey_respond"},
                    {"args", {{"requestId", m["payload"]["requestId"]}, {"accept", true}}}});
        if (m["type"] == "event" && m["event"] == "multi-exec-result") {
            ++results;
        }
        if (m["type"] == "reply" && m["id"] == 7) {
            ASSERT_TRUE(m["ok"].get<bool>()) << m;
            results_at_answer = results;
        }
        if (!busy_done && results == 1) {
            // The page is busy for a while with the first result before it acknowledges
            // it; the run ends meanwhile.
            std::this_thread::sleep_for(1500ms);
            busy_done = true;
        }
        if (m.value("ack", false)) s.send({{"type", "ack"}, {"n", 1}});
    }
    EXPECT_EQ(*results_at_answer, kHosts) << "the answer overtook the results";
}

// A page that says `binary` in its hello gets session output's text raw in binary
// messages ([u32 0][u32 head length][head][text]), nothing escaped, each to be
// acknowledged; one that does not still gets JSON events.
TEST(DevHost, APageThatTakesRawTextGetsSessionOutputInBinaryMessages) {
    DevHost h;
    use_sh(h);
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "json");
        Socket s;
        ASSERT_FALSE(s.open(h, "/ws?token=" + h.token));
        s.send({{"type", "hello"}, {"window", "main"}, {"acks", true}, {"binary", binary}});
        std::string id = open_local(s, 1);
        s.send({{"type", "invoke"}, {"id", 2}, {"cmd", "session_write"},
                {"args", {{"id", id}, {"data", "printf 'q\"u\\\\o\\033[1m\\320\\266-%s\\n' $((6*7))\r"}}}});
        std::string data;
        int raw = 0, json = 0;
        while (data.find("-42") == std::string::npos) {
            auto [is_binary, m] = s.read();
            if (is_binary) {
                ASSERT_GE(m.size(), 8u);
                ASSERT_EQ(m.substr(0, 4), std::string(4, '\0'));
                const std::size_t n = (std::size_t(static_cast<unsigned char>(m[4])) << 24) |
                                      (std::size_t(static_cast<unsigned char>(m[5])) << 16) |
                                      (std::size_t(static_cast<unsigned char>(m[6])) << 8) | static_cast<unsigned char>(m[7]);
                ASSERT_LE(8 + n, m.size());
                Json head = Json::parse(m.substr(8, n));
                EXPECT_EQ(head["event"], "session-data");
                EXPECT_EQ(head["text"], "data");
                EXPECT_EQ(head["ack"], true);
                EXPECT_EQ(head["payload"], Json({{"id", id}}));
                data += m.substr(8 + n);
                ++raw;
                s.send({{"type", "ack"}, {"n", 1}});
                continue;
            }
            Json j = Json::parse(m);
            if (j["type"] == "event" && j["event"] == "session-data" && j["payload"]["id"] == id) {
                data += j["payload"]["data"].get<std::string>();
                ++json;
            }
            if (j.value("ack", false)) s.send({{"type", "ack"}, {"n", 1}});
        }
        EXPECT_NE(data.find("q\"u\\o\x1b[1m\xD0\xB6-42"), std::string::npos) << data;
        EXPECT_EQ(raw > 0, binary);
        EXPECT_EQ(json > 0, !binary);
        s.send({{"type", "invoke"}, {"id", 3}, {"cmd", "session_close"}, {"args", {{"id", id}}}});
        s.reply(3);
    }
}
