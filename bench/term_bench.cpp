// Terminal sessions against OpenSSH on the same loopback sshd: throughput of a large
// `cat` in an SSH shell delivered as `session-data` to an in-process consumer and,
// separately, through the dev host's WebSocket to a client that parses every event
// (every byte counted, drop notices counted), how fast a flood stops after Ctrl-C, and the
// echo delay of one keystroke on an idle shell. Prints tables; nothing here asserts a
// speed.
//
//   vornik_bench_term_bench [--busy N] [--rounds R]   the tables above, with N busy loops
//                                                     of this program's own running beside
//   vornik_bench_term_bench --flood N                 N SSH sessions flooding through the
//       dev host's WebSocket beside one idle tab: the host's peak memory against its idle
//       figure, the idle tab's echo against its own figure before the floods, every byte
//       of every flood counted and drop notices counted.
//
// The remote account is a plain /bin/sh user (root's shell start-up on a workstation
// can take seconds), and every figure is taken after the shell has answered once, so
// what is measured is the session, not the login.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <poll.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "app/app.hpp"
#include "bench_sshd.hpp"
#include "result.hpp"
#include "app/app_state.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "host/host.hpp"
#include "ssh/prompts.hpp"
#include "store/json_store.hpp"
#include "term/input.hpp"
#include "term/session.hpp"
#include "term/ssh_terminal.hpp"

using namespace vornik;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using namespace vornik::bench;

// scripts/bench --quick moves an eighth of it.
const std::size_t kTotal = quick() ? 32u << 20 : 256u << 20;
constexpr std::size_t kLine = 100;  // bytes per line of the generated file, newline included

// The profile store is read once per process, so its folder is chosen before main.
const std::string kConfigDir = [] {
    std::string tmpl = (fs::temp_directory_path() / "vornik-termbench-cfg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("VORNIK_CONFIG_DIR", tmpl.c_str(), 1);
    return tmpl;
}();

// Everything one side's terminal shows, as it arrives: byte count, the time of the
// last byte, a short tail to look for markers in, and drop notices.
class Sink {
public:
    void feed(std::string_view d) {
        auto now = Clock::now();
        {
            std::lock_guard lock(m_mutex);
            if (m_bytes == m_mark_bytes) m_first_after_mark = now;
            m_bytes += d.size();
            m_last = now;
            if (d.find("часть вывода пропущена") != std::string_view::npos) ++m_drops;
            m_tail.append(d.size() > 4096 ? d.substr(d.size() - 4096) : d);
            if (!m_marker.empty() && !m_marker_seen && m_tail.find(m_marker) != std::string::npos) {
                m_marker_seen = true;
                m_marker_at = now;
            }
            if (m_tail.size() > 8192) m_tail.erase(0, m_tail.size() - 256);
        }
        m_cv.notify_all();
    }
    void eof() {
        {
            std::lock_guard lock(m_mutex);
            m_eof = true;
        }
        m_cv.notify_all();
    }

    // Starts a measurement: the marker to wait for and the byte count from here on.
    void mark(std::string marker = {}) {
        std::lock_guard lock(m_mutex);
        m_marker = std::move(marker);
        m_marker_seen = false;
        m_tail.clear();
        m_mark_bytes = m_bytes;
    }
    // The moment the marker arrived, or nothing within `bound`.
    std::optional<Clock::time_point> wait_marker(std::chrono::milliseconds bound) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, bound, [&] { return m_marker_seen || m_eof; }) || !m_marker_seen) return std::nullopt;
        return m_marker_at;
    }
    // Bytes since the mark.
    std::uint64_t since_mark() {
        std::lock_guard lock(m_mutex);
        return m_bytes - m_mark_bytes;
    }
    bool wait_bytes(std::uint64_t n, std::chrono::milliseconds bound) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, bound, [&] { return m_bytes - m_mark_bytes >= n || m_eof; }) && m_bytes - m_mark_bytes >= n;
    }
    Clock::time_point first_after_mark() {
        std::lock_guard lock(m_mutex);
        return m_first_after_mark;
    }
    // Waits until nothing arrived for `quiet` (or `bound` passed); the last byte's time.
    Clock::time_point wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
        auto deadline = Clock::now() + bound;
        std::unique_lock lock(m_mutex);
        while (Clock::now() < deadline && !m_eof) {
            if (Clock::now() - m_last >= quiet) break;
            m_cv.wait_for(lock, 20ms);
        }
        return m_last;
    }
    int drops() {
        std::lock_guard lock(m_mutex);
        return m_drops;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_bytes = 0, m_mark_bytes = 0;
    Clock::time_point m_last = Clock::now(), m_first_after_mark{}, m_marker_at{};
    std::string m_tail, m_marker;
    bool m_marker_seen = false, m_eof = false;
    int m_drops = 0;
};

// The in-process consumer: `session-data` of our session goes to the sink, host-key
// questions are remembered for the answering thread.
class Consumer : public host::HeadlessHost {
public:
    Sink sink;
    void emit(std::string_view event, const Json& payload) override {
        if (event == "session-data") {
            if (auto* d = payload.contains("data") ? payload["data"].get_ptr<const std::string*>() : nullptr) sink.feed(*d);
        } else if (event == "session-hostkey") {
            std::lock_guard lock(m_mutex);
            m_questions.push_back(payload.value("requestId", ""));
        }
    }
    std::vector<std::string> take_questions() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_questions, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_questions;
};

using Writer = std::function<void(std::string_view)>;

// Types `echo <tag>-$((n+1))` and waits for the computed answer: the shell is up.
bool wait_shell(Sink& sink, const Writer& write, const std::string& tag) {
    sink.mark(fmt::format("{}-{}", tag, 42));
    write(fmt::format("echo {}-$((41+1))\r", tag));
    return sink.wait_marker(120s).has_value();
}

struct Throughput {
    double seconds = -1;
    std::uint64_t bytes = 0;
    int drops = 0;
};

Throughput cat_big(Sink& sink, const Writer& write, const fs::path& big) {
    int drops0 = sink.drops();
    sink.mark("CAT-END-42");
    auto t0 = Clock::now();
    write(fmt::format("cat {}; echo CAT-END-$((40+2))\r", big.string()));
    auto at = sink.wait_marker(600s);
    if (!at) return {};
    return {std::chrono::duration<double>(*at - t0).count(), sink.since_mark(), sink.drops() - drops0};
}

struct Flood {
    double stop_ms = -1;
    std::uint64_t after_bytes = 0;
};

// Starts the flood, lets 16 MiB go by, types Ctrl-C and times the last byte.
Flood flood_stop(Sink& sink, const Writer& write) {
    sink.mark();
    write("cat /dev/zero | base64\r");
    if (!sink.wait_bytes(16u << 20, 60s)) return {};
    sink.mark();
    auto t0 = Clock::now();
    write("\x03");
    auto last = sink.wait_quiet(1500ms, 60s);
    Flood f{std::chrono::duration<double, std::milli>(last - t0).count(), sink.since_mark()};
    wait_shell(sink, write, "AFTER");
    return f;
}

struct Echo {
    double median = -1, p95 = -1, max = -1;
};

// One character at a time on an idle shell, each erased again before the next.
Echo echo_delay(Sink& sink, const Writer& write, int rounds = 40) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        sink.wait_quiet(50ms, 2s);
        sink.mark();
        auto t0 = Clock::now();
        write("x");
        if (!sink.wait_bytes(1, 5s)) return {};
        ms.push_back(std::chrono::duration<double, std::milli>(sink.first_after_mark() - t0).count());
        sink.wait_quiet(30ms, 2s);
        write("\x7f");
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

// A /bin/sh account for the remote side: the test harness's one when it exists,
// otherwise one made now with a random password (sshd refuses a locked account even
// for keys). Not root: the current user then, whatever its shell.
std::string remote_user() {
    if (::geteuid() != 0) return ::getpwuid(::geteuid())->pw_name;
    for (const char* name : {"vornikpw", "vornikbench"})
        if (::getpwnam(name)) return name;
    if (!sh({"useradd", "-m", "-s", "/bin/sh", "vornikbench"})) return "root";
    unsigned char pw[16];
    random_bytes(pw);
    sh({"chpasswd"}, "vornikbench:" + to_hex(pw) + "\n");
    return "vornikbench";
}

void make_big(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::string line;
    for (std::size_t n = 0, i = 0; n < kTotal; n += kLine, ++i) {
        line = fmt::format("{:010} ", i);
        while (line.size() < kLine - 1) line.push_back(static_cast<char>('a' + (line.size() + i) % 26));
        line.push_back('\n');
        out.write(line.data(), static_cast<std::streamsize>(std::min(kLine, kTotal - n)));
    }
    out.close();
    ::chmod(path.c_str(), 0644);
}

std::vector<std::string> ssh_argv(const BenchSshd& d, std::vector<std::string> tail) {
    std::vector<std::string> a{"ssh", "-tt", "-e", "none", "-i", d.key(), "-p", std::to_string(d.port), "-o", "BatchMode=yes",
                               "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                               fmt::format("{}@127.0.0.1", d.user)};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

// Wall seconds of a whole `ssh -tt host <cmd>` with its output to /dev/null.
double ssh_wall(const BenchSshd& d, const std::string& cmd) {
    SpawnOptions so;
    so.in = Stdio::Null;
    so.out = Stdio::Null;
    so.err = Stdio::Null;
    auto t0 = Clock::now();
    auto c = Child::spawn(ssh_argv(d, {cmd}), so);
    if (!c || c->wait() != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// An interactive `ssh -tt` whose terminal output goes to a sink and whose keyboard is a pipe.
struct OpenSshShell {
    Child child;
    Sink sink;
    std::thread reader;
    static std::unique_ptr<OpenSshShell> start(const BenchSshd& d) {
        SpawnOptions so;
        so.in = Stdio::Pipe;
        so.out = Stdio::Pipe;
        so.err = Stdio::Null;
        auto c = Child::spawn(ssh_argv(d, {}), so);
        if (!c) return nullptr;
        auto s = std::unique_ptr<OpenSshShell>(new OpenSshShell{std::move(*c)});
        s->reader = std::thread([p = s.get()] {
            std::vector<char> buf(1 << 16);
            while (true) {
                auto n = ::read(p->child.stdout_pipe().get(), buf.data(), buf.size());
                if (n <= 0) break;
                p->sink.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
            }
            p->sink.eof();
        });
        return s;
    }
    void write(std::string_view data) {
        while (!data.empty()) {
            auto n = ::write(child.stdin_pipe().get(), data.data(), data.size());
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ~OpenSshShell() {
        child.stdin_pipe().reset();
        child.kill(15);
        child.wait();
        if (reader.joinable()) reader.join();
    }
};


// The dev host as a window sees it: the real program on loopback, our session's
// `session-data` events parsed from its WebSocket into a sink, host-key questions
// accepted, commands sent as `invoke` messages. One I/O thread owns the socket.
class DevHostClient {
public:
    Sink sink;
    // Acknowledges session output once handled, as the page does (`--no-acks`: as a
    // client that only reads).
    static inline bool acks = true;
    // Takes session output's text raw in binary messages, as the page does (`--json`:
    // escaped inside JSON events, as before).
    static inline bool binary = true;

    static std::unique_ptr<DevHostClient> start(const std::string& program, const fs::path& config_dir) {
        auto c = std::unique_ptr<DevHostClient>(new DevHostClient);
        SpawnOptions so;
        so.err = Stdio::Inherit;
        so.env["VORNIK_CONFIG_DIR"] = config_dir.string();
        auto child = Child::spawn({program, "--port", "0"}, so);
        if (!child) return nullptr;
        c->m_child.emplace(std::move(*child));
        std::string line;
        auto deadline = Clock::now() + 30s;
        while (line.find('\n') == std::string::npos) {
            pollfd p{c->m_child->stdout_pipe().get(), POLLIN, 0};
            if (Clock::now() > deadline || ::poll(&p, 1, 500) < 0) return nullptr;
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char buf[256];
            auto n = ::read(c->m_child->stdout_pipe().get(), buf, sizeof buf);
            if (n <= 0) return nullptr;
            line.append(buf, static_cast<std::size_t>(n));
        }
        const std::string prefix = "VORNIK_DEVHOST http://127.0.0.1:";
        if (!line.starts_with(prefix)) return nullptr;
        std::string port = line.substr(prefix.size(), line.find('/', prefix.size()) - prefix.size());
        auto t = line.find("?token=");
        std::string token = line.substr(t + 7, line.find('\n') - t - 7);
        namespace beast = boost::beast;
        asio::ip::tcp::resolver r(c->m_ioc);
        beast::error_code ec;
        beast::get_lowest_layer(c->m_ws).connect(r.resolve("127.0.0.1", port), ec);
        if (ec) return nullptr;
        // As a browser's socket: a typed key's call and an acknowledgement go at once.
        beast::get_lowest_layer(c->m_ws).socket().set_option(asio::ip::tcp::no_delay(true), ec);
        c->m_ws.handshake("127.0.0.1:" + port, "/ws?token=" + token, ec);
        if (ec) return nullptr;
        c->m_ws.write(asio::buffer(fmt::format(R"({{"type":"hello","window":"main","acks":{},"binary":{}}})", acks ? "true" : "false",
                                               binary ? "true" : "false")),
                      ec);
        if (ec) return nullptr;
        c->read_next();
        c->m_thread = std::thread([p = c.get()] { p->m_ioc.run(); });
        return c;
    }

    // Sends a command and waits for its answer (null when none came within `bound`).
    std::optional<Json> invoke(const std::string& cmd, Json args, std::chrono::seconds bound = 60s) {
        std::uint64_t id;
        std::future<Json> answer;
        {
            std::lock_guard lock(m_mutex);
            id = ++m_next_id;
            answer = m_replies[id].get_future();
        }
        send(Json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
        if (answer.wait_for(bound) != std::future_status::ready) return std::nullopt;
        return answer.get();
    }
    // Sends a command without waiting for its answer (typing).
    void invoke_async(const std::string& cmd, Json args) {
        std::uint64_t id;
        {
            std::lock_guard lock(m_mutex);
            id = ++m_next_id;
        }
        send(Json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    }
    void watch(std::string session) {
        std::lock_guard lock(m_mutex);
        m_session = std::move(session);
    }
    // A sink of its own for another session's output.
    Sink& watch_more(const std::string& session) {
        std::lock_guard lock(m_mutex);
        auto& slot = m_more[session];
        if (!slot) slot = std::make_unique<Sink>();
        return *slot;
    }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }

    ~DevHostClient() {
        asio::post(m_ioc, [this] {
            boost::beast::error_code ec;
            boost::beast::get_lowest_layer(m_ws).close();
            m_ioc.stop();
        });
        if (m_thread.joinable()) m_thread.join();
        if (m_child) {
            m_child->kill(15);
            m_child->wait();
        }
    }

private:
    DevHostClient() = default;

    void send(std::string text) {
        asio::post(m_ioc, [this, text = std::move(text)]() mutable {
            m_out.push_back(std::move(text));
            if (m_out.size() == 1) write_next();
        });
    }
    void write_next() {
        m_ws.async_write(asio::buffer(m_out.front()), [this](boost::beast::error_code ec, std::size_t) {
            if (ec) return;
            m_out.pop_front();
            if (!m_out.empty()) write_next();
        });
    }
    void read_next() {
        m_ws.async_read(m_in, [this](boost::beast::error_code ec, std::size_t) {
            if (ec) {
                sink.eof();
                return;
            }
            if (m_ws.got_text()) on_message(boost::beast::buffers_to_string(m_in.data()));
            else on_binary(boost::beast::buffers_to_string(m_in.data()));
            m_in.consume(m_in.size());
            flush_acks();
            read_next();
        });
    }
    // As the page does: the messages handled are counted, and the count goes out once
    // no more has arrived meanwhile, so messages that queued up while the client was
    // busy share one acknowledgement (a browser's network thread queues what arrives
    // for the page's next tasks; the socket's unread bytes are that queue here).
    void flush_acks() {
        if (m_unacked == 0) return;
        boost::beast::error_code ec;
        if (boost::beast::get_lowest_layer(m_ws).socket().available(ec) > 0 && !ec) return;
        send(fmt::format(R"({{"type":"ack","n":{}}})", std::exchange(m_unacked, 0)));
    }
    // [u32 0][u32 BE head length][head JSON][text]: an event whose text came raw.
    void on_binary(const std::string& m) {
        if (m.size() < 8 || m[0] || m[1] || m[2] || m[3]) return;
        const std::size_t n = (std::size_t(static_cast<unsigned char>(m[4])) << 24) | (std::size_t(static_cast<unsigned char>(m[5])) << 16) |
                              (std::size_t(static_cast<unsigned char>(m[6])) << 8) | std::size_t(static_cast<unsigned char>(m[7]));
        if (8 + n > m.size()) return;
        Json head = Json::parse(m.substr(8, n), nullptr, false);
        if (!head.is_object()) return;
        if (acks && head.value("ack", false)) ++m_unacked;
        if (head.value("event", "") != "session-data") return;
        const std::string id = head["payload"].value("id", "");
        std::string_view data(m.data() + 8 + n, m.size() - 8 - n);
        std::string session;
        Sink* other = nullptr;
        {
            std::lock_guard lock(m_mutex);
            session = m_session;
            if (auto it = m_more.find(id); it != m_more.end()) other = it->second.get();
        }
        if (id == session) sink.feed(data);
        else if (other) other->feed(data);
    }
    void on_message(const std::string& text) {
        Json m = Json::parse(text, nullptr, false);
        if (!m.is_object()) return;
        const std::string type = m.value("type", "");
        if (type == "reply") {
            std::lock_guard lock(m_mutex);
            auto it = m_replies.find(m.value("id", std::uint64_t{0}));
            if (it == m_replies.end()) return;
            it->second.set_value(m.contains("value") ? m["value"] : Json());
            m_replies.erase(it);
            return;
        }
        if (type != "event") return;
        const std::string event = m.value("event", "");
        const Json& payload = m["payload"];
        // Parsed and handed on below: that is what the page acknowledges too.
        if (acks && m.value("ack", false)) ++m_unacked;
        if (event == "session-data") {
            std::string session;
            Sink* other = nullptr;
            const std::string id = payload.value("id", "");
            {
                std::lock_guard lock(m_mutex);
                session = m_session;
                if (auto it = m_more.find(id); it != m_more.end()) other = it->second.get();
            }
            if (!payload.contains("data") || !payload["data"].is_string()) return;
            if (id == session) sink.feed(payload["data"].get_ref<const std::string&>());
            else if (other) other->feed(payload["data"].get_ref<const std::string&>());
        } else if (event == "session-hostkey") {
            invoke_async("session_hostkey_respond", Json{{"requestId", payload.value("requestId", "")}, {"accept", true}});
        }
    }

    std::optional<Child> m_child;
    asio::io_context m_ioc;
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws{m_ioc};
    boost::beast::flat_buffer m_in;
    std::deque<std::string> m_out;
    std::size_t m_unacked = 0;  // messages handled and not yet acknowledged (the I/O thread's)
    std::thread m_thread;
    std::mutex m_mutex;
    std::uint64_t m_next_id = 0;
    std::map<std::uint64_t, std::promise<Json>> m_replies;
    std::string m_session;
    std::map<std::string, std::unique_ptr<Sink>> m_more;
};

// The dev host next to this program (build/bin beside build/bench), or VORNIK_DEVHOST.
std::string devhost_program() {
    if (const char* p = std::getenv("VORNIK_DEVHOST"); p && *p) return p;
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
        if (fs::exists(dir / "bin" / "vornik-devhost")) return (dir / "bin" / "vornik-devhost").string();
    return {};
}

double mibs(const Throughput& t) { return t.seconds > 0 ? (t.bytes / 1048576.0) / t.seconds : 0.0; }

// Kibibytes of a process's "VmRSS" / "VmHWM" line.
long status_kib(pid_t pid, const std::string& key) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// Busy loops of this program's own, for the figures under load.
struct BusyLoops {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit BusyLoops(int n) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~BusyLoops() {
        stop = true;
        for (auto& t : threads) t.join();
    }
};

const std::size_t kFloodFile = quick() ? 16u << 20 : 64u << 20;

// N sessions flood through the dev host beside one idle tab.
int flood_run(const BenchSshd& sshd, int floods) {
    auto program = devhost_program();
    if (program.empty()) {
        std::fprintf(stderr, "vornik-devhost not found (set VORNIK_DEVHOST)\n");
        return 1;
    }
    auto file = sshd.dir / "flood";
    {
        std::ofstream out(file, std::ios::binary);
        std::string line(kLine - 1, 'f');
        line.push_back('\n');
        for (std::size_t n = 0; n < kFloodFile; n += kLine) out.write(line.data(), kLine);
    }
    ::chmod(file.c_str(), 0644);
    const std::uint64_t lines = kFloodFile / kLine;
    const std::uint64_t expected = kFloodFile + lines;
    fs::path dev_config = fs::path(kConfigDir + "-flood");
    fs::create_directories(dev_config);
    fs::copy_file(fs::path(kConfigDir) / "servers.json", dev_config / "servers.json", fs::copy_options::overwrite_existing);
    auto dev = DevHostClient::start(program, dev_config);
    if (!dev) return 1;
    auto open = [&]() -> std::string {
        auto answer = dev->invoke("session_open_ssh", Json{{"p", {{"serverId", "bench"}, {"cols", 200}, {"rows", 50}}}});
        return answer && answer->is_string() ? answer->get<std::string>() : std::string();
    };
    // The idle tab first, then the flooding ones, one after another (sshd's MaxStartups).
    std::string idle = open();
    if (idle.empty()) return 1;
    dev->watch(idle);
    auto write_to = [&](const std::string& id) {
        return Writer([&dev, id](std::string_view d) { dev->invoke_async("session_write", Json{{"id", id}, {"data", std::string(d)}}); });
    };
    Writer idle_w = write_to(idle);
    if (!wait_shell(dev->sink, idle_w, "READY")) return 1;
    std::vector<std::string> ids;
    std::vector<Sink*> sinks;
    for (int i = 0; i < floods; ++i) {
        auto id = open();
        if (id.empty()) {
            std::fprintf(stderr, "flood session %d did not open\n", i);
            return 1;
        }
        sinks.push_back(&dev->watch_more(id));
        ids.push_back(id);
        if (!wait_shell(*sinks.back(), write_to(id), "READY")) return 1;
    }
    const long idle_kib = status_kib(dev->pid(), "VmRSS");
    auto quiet = echo_delay(dev->sink, idle_w, 30);
    std::printf("the client acknowledges session output: %s\n", DevHostClient::acks ? "yes" : "no (--no-acks)");
    std::printf("load before the floods: %s\n", loadavg().c_str());
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        sinks[i]->mark("FLOOD-END-42");
        write_to(ids[i])(fmt::format("cat {}; echo FLOOD-END-$((40+2))\r", file.string()));
    }
    // Wait until every flood is under way, then type in the idle tab.
    for (auto* k : sinks) k->wait_bytes(4u << 20, 120s);
    auto busy = echo_delay(dev->sink, idle_w, 30);
    std::string load_during = loadavg();
    double last = 0;
    std::uint64_t short_by = 0;
    int drops = 0;
    for (auto* k : sinks) {
        auto at = k->wait_marker(900s);
        if (at) last = std::max(last, std::chrono::duration<double>(*at - t0).count());
        auto got = k->since_mark();
        if (got < expected) short_by += expected - got;
        drops += k->drops();
    }
    const long peak_kib = status_kib(dev->pid(), "VmHWM");
    std::printf("load during the floods: %s\n", load_during.c_str());
    std::printf("\n| %d SSH floods of %zu MiB + 1 idle tab over the dev host WebSocket | figure | target |\n|---|---|---|\n", floods,
                kFloodFile >> 20);
    std::printf("| host memory idle (VmRSS) | %.1f MiB | |\n", idle_kib / 1024.0);
    std::printf("| host memory peak (VmHWM) | %.1f MiB | |\n", peak_kib / 1024.0);
    std::printf("| peak above idle | %.1f MiB | ≤ 64 MiB |\n", (peak_kib - idle_kib) / 1024.0);
    std::printf("| idle tab echo, median: alone / beside the floods | %.2f / %.2f ms | |\n", quiet.median, busy.median);
    std::printf("| idle tab echo beside the floods ÷ alone (median) | %.2f | ≤ 2 |\n", quiet.median > 0 ? busy.median / quiet.median : 0.0);
    std::printf("| idle tab echo p95: alone / beside | %.2f / %.2f ms | |\n", quiet.p95, busy.p95);
    std::printf("| bytes missing over all floods (%llu expected each) | %llu | 0 |\n", static_cast<unsigned long long>(expected),
                static_cast<unsigned long long>(short_by));
    std::printf("| drop notices | %d | 0 |\n", drops);
    std::printf("| all floods through | %.1f s (%.0f MiB/s together) | |\n", last,
                last > 0 ? floods * (expected / 1048576.0) / last : 0.0);
    const std::string flood_fault = short_by || drops ? fmt::format("{} bytes missing, {} drop notices", short_by, drops) : "";
    emit({.key = "flood-echo",
          .what = fmt::format("idle tab's echo beside {} SSH floods of {} MiB through the dev host (median)", floods, kFloodFile >> 20),
          .unit = "ms",
          .ours = busy.median,
          .reference = quiet.median,
          .ratios = {quiet.median > 0 ? busy.median / quiet.median : NAN},
          .ratio = "beside / alone",
          .fault = flood_fault});
    emit({.key = "flood-memory",
          .what = fmt::format("dev host's peak memory with {} floods + 1 idle tab (VmHWM; reference: idle)", floods),
          .unit = "MiB",
          .ours = peak_kib / 1024.0,
          .reference = idle_kib / 1024.0,
          .ratios = {idle_kib > 0 ? double(peak_kib) / idle_kib : NAN},
          .ratio = "peak / idle",
          .fault = flood_fault});
    for (auto& id : ids) dev->invoke("session_close", Json{{"id", id}}, 10s);
    dev->invoke("session_close", Json{{"id", idle}}, 10s);
    dev.reset();
    fs::remove_all(dev_config);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int busy_n = 0, rounds = 3, floods = 0;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--no-acks") DevHostClient::acks = false;
        else if (std::string_view(argv[i]) == "--json") DevHostClient::binary = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view a = argv[i];
        if (a == "--busy") busy_n = std::atoi(argv[i + 1]);
        else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--flood") floods = std::atoi(argv[i + 1]);
    }
    auto sshd = BenchSshd::start(remote_user());
    auto big = sshd.dir / "big";
    make_big(big);
    const std::uint64_t lines = (kTotal + kLine - 1) / kLine;
    const std::uint64_t expected = kTotal + lines;  // the terminal turns every LF into CR LF
    std::printf("remote user %s, file %zu bytes in %llu lines (%llu bytes on a terminal)\n", sshd.user.c_str(), kTotal,
                static_cast<unsigned long long>(lines), static_cast<unsigned long long>(expected));

    if (floods > 0) {
        Json fprofile{{"id", "bench"}, {"name", "bench"}, {"host", "127.0.0.1"}, {"port", sshd.port},
                      {"username", sshd.user}, {"authType", "key"}, {"privateKeyPath", sshd.key()}};
        if (!store::save_json_file("servers.json", Json::array({fprofile}))) return 1;
        int rc = flood_run(sshd, floods);
        sshd.stop();
        fs::remove_all(kConfigDir);
        return rc;
    }
    std::unique_ptr<BusyLoops> busy;
    if (busy_n > 0) {
        busy = std::make_unique<BusyLoops>(busy_n);
        std::printf("%d busy loops of this program run beside the sessions\n", busy_n);
    }
    std::printf("load at the start: %s\n", loadavg().c_str());

    Consumer host;
    app::App app(host);
    auto state = std::make_shared<app::AppState>(4);
    app.manage(state);
    std::atomic<bool> answering{true};
    std::thread answerer([&] {
        while (answering) {
            for (auto& rid : host.take_questions()) ssh::answer_host_key(*state->pending_host_keys, rid, true);
            std::this_thread::sleep_for(10ms);
        }
    });
    Json profile{{"id", "bench"}, {"name", "bench"}, {"host", "127.0.0.1"}, {"port", sshd.port},
                 {"username", sshd.user}, {"authType", "key"}, {"privateKeyPath", sshd.key()}};
    if (!store::save_json_file("servers.json", Json::array({profile}))) {
        std::fprintf(stderr, "cannot save the profile\n");
        return 1;
    }
    auto opened = run_co(term::session_open_ssh(app, state, "main", Json{{"serverId", "bench"}, {"cols", 200}, {"rows", 50}}));
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().to_json().dump().c_str());
        return 1;
    }
    std::string id = *opened;
    Writer ours = [&](std::string_view d) { term::session_write(*state, id, d); };
    auto theirs_shell = OpenSshShell::start(sshd);
    if (!theirs_shell) return 1;
    Writer theirs = [&](std::string_view d) { theirs_shell->write(d); };
    if (!wait_shell(host.sink, ours, "READY") || !wait_shell(theirs_shell->sink, theirs, "READY")) {
        std::fprintf(stderr, "a shell did not answer\n");
        return 1;
    }

    // The same session kind through the dev host's WebSocket, on a profile folder of its own.
    std::unique_ptr<DevHostClient> dev;
    std::string dev_id;
    Writer over_ws;
    fs::path dev_config = fs::path(kConfigDir + "-devhost");
    if (auto program = devhost_program(); !program.empty()) {
        fs::create_directories(dev_config);
        fs::copy_file(fs::path(kConfigDir) / "servers.json", dev_config / "servers.json");
        dev = DevHostClient::start(program, dev_config);
        auto answer = dev ? dev->invoke("session_open_ssh", Json{{"p", {{"serverId", "bench"}, {"cols", 200}, {"rows", 50}}}})
                          : std::nullopt;
        if (!answer || !answer->is_string()) {
            std::fprintf(stderr, "dev host session: %s\n", answer ? answer->dump().c_str() : "no answer");
            return 1;
        }
        dev_id = answer->get<std::string>();
        dev->watch(dev_id);
        over_ws = [&](std::string_view d) { dev->invoke_async("session_write", Json{{"id", dev_id}, {"data", std::string(d)}}); };
        if (!wait_shell(dev->sink, over_ws, "READY")) {
            std::fprintf(stderr, "the dev host's shell did not answer\n");
            return 1;
        }
    } else {
        std::printf("vornik-devhost not found (set VORNIK_DEVHOST): the WebSocket column is skipped\n");
    }

    // Throughput, best of three each, alternating so both see the same machine load.
    Throughput o{1e9, 0}, w{1e9, 0}, t{1e9, 0};
    int ws_drops = 0;
    std::uint64_t ws_short = 0;
    double wall_cat = 1e9, wall_true = 1e9;
    std::vector<double> goal_ratios;  // each round's WebSocket rate ÷ `ssh -tt host cat >/dev/null`
    std::vector<double> ws_s, file_ref_s, inproc_s, tt_s, inproc_ratios;
    // Every kind once per round, the order turning each round, so all see the same load.
    for (int i = 0; i < rounds; ++i) {
        Throughput a, b, c;
        double round_true = 0, round_cat = 0;
        for (int k = 0; k < 4; ++k) {
            switch ((k + i) % 4) {
            case 0: a = cat_big(host.sink, ours, big); break;
            case 1: if (dev) c = cat_big(dev->sink, over_ws, big); break;
            case 2: b = cat_big(theirs_shell->sink, theirs, big); break;
            case 3:
                round_true = ssh_wall(sshd, "true");
                round_cat = ssh_wall(sshd, fmt::format("cat {}", big.string()));
                break;
            }
        }
        wall_true = std::min(wall_true, round_true);
        wall_cat = std::min(wall_cat, round_cat);
        const double file_s = round_cat - round_true;
        std::printf("round %d: ours %.2f s %llu bytes %d drop notices; over WebSocket %.2f s %llu bytes %d drop notices; "
                    "ssh -tt %.2f s %llu bytes; ssh -tt host cat >/dev/null %.2f s (less `true` %.2f s)\n",
                    i + 1, a.seconds, static_cast<unsigned long long>(a.bytes), a.drops, c.seconds,
                    static_cast<unsigned long long>(c.bytes), c.drops, b.seconds, static_cast<unsigned long long>(b.bytes),
                    file_s, round_true);
        // A round that dropped output does not count as fast.
        if (a.seconds > 0 && a.drops == 0 && a.seconds < o.seconds) o = a;
        if (c.seconds > 0 && c.drops == 0 && c.seconds < w.seconds) w = c;
        if (b.seconds > 0 && b.seconds < t.seconds) t = b;
        ws_drops += c.drops;
        if (dev && c.bytes < expected) ws_short += expected - c.bytes;
        if (dev && c.seconds > 0 && file_s > 0) goal_ratios.push_back(file_s / c.seconds);
        if (dev && c.seconds > 0 && file_s > 0) {
            ws_s.push_back(c.seconds);
            file_ref_s.push_back(file_s);
        }
        if (a.seconds > 0 && b.seconds > 0) {
            inproc_s.push_back(a.seconds);
            tt_s.push_back(b.seconds);
            inproc_ratios.push_back(b.seconds / a.seconds);
        }
    }
    int drops_after_cat = host.sink.drops();
    std::printf("load after the rounds: %s\n", loadavg().c_str());

    std::vector<Flood> of, tf;
    std::vector<double> stop_ratios;
    for (int i = 0; i < 5; ++i) {
        of.push_back(flood_stop(host.sink, ours));
        tf.push_back(flood_stop(theirs_shell->sink, theirs));
        if (tf.back().stop_ms > 0) stop_ratios.push_back(of.back().stop_ms / tf.back().stop_ms);
    }
    auto by_ms = [](const Flood& a, const Flood& b) { return a.stop_ms < b.stop_ms; };
    std::sort(of.begin(), of.end(), by_ms);
    std::sort(tf.begin(), tf.end(), by_ms);
    auto oe = echo_delay(host.sink, ours);
    auto te = echo_delay(theirs_shell->sink, theirs);

    auto ratio = [&](const Throughput& x) { return mibs(t) > 0 ? mibs(x) / mibs(t) : 0.0; };
    std::printf("\n| 256 MiB `cat` in a shell, best lossless of %d%s | ours, in process | ours, dev host WebSocket | ssh -tt |\n"
                "|---|---|---|---|\n",
                rounds, busy_n > 0 ? fmt::format(", {} busy loops beside", busy_n).c_str() : "");
    std::printf("| time (typed command to end marker) | %.2f s | %.2f s | %.2f s |\n", o.seconds, w.seconds, t.seconds);
    std::printf("| rate | %.0f MiB/s | %.0f MiB/s | %.0f MiB/s |\n", mibs(o), mibs(w), mibs(t));
    std::printf("| ratio to ssh -tt | %.2f | %.2f | 1 |\n", ratio(o), ratio(w));
    std::printf("| bytes delivered (≥ %llu expected) | %llu | %llu | %llu |\n", static_cast<unsigned long long>(expected),
                static_cast<unsigned long long>(o.bytes), static_cast<unsigned long long>(w.bytes),
                static_cast<unsigned long long>(t.bytes));
    std::printf("| drop notices over all %d rounds | %d | %d | — |\n", rounds, drops_after_cat, ws_drops);
    std::printf("\n`ssh -tt host 'cat big' > /dev/null`, whole command, best of %d: %.2f s (`true`: %.2f s; difference %.2f s = %.0f MiB/s of file)\n",
                rounds, wall_cat, wall_true, wall_cat - wall_true,
                wall_cat > wall_true ? (kTotal / 1048576.0) / (wall_cat - wall_true) : 0.0);
    if (!goal_ratios.empty()) {
        std::sort(goal_ratios.begin(), goal_ratios.end());
        // The lower middle of an even count: a lucky round does not meet the goal alone.
        const double median = goal_ratios[(goal_ratios.size() - 1) / 2];
        std::printf("\ngoal: a window's output over the dev host WebSocket (the client acknowledging as the page does, "
                    "text %s) ÷ `ssh -tt host cat file >/dev/null`, per round: ",
                    DevHostClient::binary ? "raw in binary messages" : "inside JSON");
        for (double r : goal_ratios) std::printf("%.2f ", r);
        std::printf("; median %.2f, target ≥ 1.3: %s; bytes missing %llu, drop notices %d\n", median,
                    median >= 1.3 && ws_short == 0 && ws_drops == 0 ? "met" : "missed", static_cast<unsigned long long>(ws_short),
                    ws_drops);
    }

    std::printf("\n| Ctrl-C in `cat /dev/zero | base64`, 5 runs | ours | ssh -tt | ours ÷ ssh |\n|---|---|---|---|\n");
    std::printf("| to the last byte, median | %.1f ms | %.1f ms | %.2f |\n", of[2].stop_ms, tf[2].stop_ms,
                tf[2].stop_ms > 0 ? of[2].stop_ms / tf[2].stop_ms : 0.0);
    std::printf("| to the last byte, best / worst | %.1f / %.1f ms | %.1f / %.1f ms | |\n", of.front().stop_ms, of.back().stop_ms,
                tf.front().stop_ms, tf.back().stop_ms);
    std::printf("| bytes after Ctrl-C, median run | %llu | %llu | |\n", static_cast<unsigned long long>(of[2].after_bytes),
                static_cast<unsigned long long>(tf[2].after_bytes));
    std::printf("\n| keystroke echo on an idle shell, 40 keys | ours | ssh -tt |\n|---|---|---|\n");
    std::printf("| median | %.2f ms | %.2f ms |\n| p95 | %.2f ms | %.2f ms |\n| max | %.2f ms | %.2f ms |\n", oe.median,
                te.median, oe.p95, te.p95, oe.max, te.max);
    std::printf("\ndrop notices over the whole run: %d\n", host.sink.drops());
    auto med = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? NAN : v[(v.size() - 1) / 2];
    };
    if (dev)
        emit({.key = "cat-ws",
              .what = fmt::format("{} MiB `cat` in an SSH shell, a window's output over the dev host WebSocket with the page's "
                                  "acknowledgements, vs `ssh -tt host cat >/dev/null`",
                                  kTotal >> 20),
              .unit = "s",
              .ours = med(ws_s),
              .reference = med(file_ref_s),
              .ratios = per_round(file_ref_s, ws_s),
              .ratio = "ssh time / ours",
              .fault = ws_short || ws_drops ? fmt::format("{} bytes missing, {} drop notices", ws_short, ws_drops) : ""});
    emit({.key = "cat-inproc",
          .what = fmt::format("{} MiB `cat` in an SSH shell to an in-process consumer vs an interactive `ssh -tt` shell", kTotal >> 20),
          .unit = "s",
          .ours = med(inproc_s),
          .reference = med(tt_s),
          .ratios = inproc_ratios,
          .ratio = "ssh time / ours",
          .fault = drops_after_cat ? fmt::format("{} drop notices", drops_after_cat) : ""});
    emit({.key = "ctrl-c",
          .what = "Ctrl-C in `cat /dev/zero | base64` to the last byte (5 runs)",
          .unit = "ms",
          .ours = of[2].stop_ms,
          .reference = tf[2].stop_ms,
          .ratios = stop_ratios,
          .ratio = "ours / ssh"});
    emit({.key = "echo",
          .what = "keystroke echo on an idle shell, median of 40 keys",
          .unit = "ms",
          .ours = oe.median,
          .reference = te.median,
          .ratios = {te.median > 0 ? oe.median / te.median : NAN},
          .ratio = "ours / ssh"});

    theirs_shell.reset();
    if (dev) {
        dev->invoke("session_close", Json{{"id", dev_id}}, 10s);
        dev.reset();
        fs::remove_all(dev_config);
    }
    term::session_close(app, *state, "main", id);
    std::this_thread::sleep_for(500ms);
    answering = false;
    answerer.join();
    sshd.stop();
    fs::remove_all(kConfigDir);
    return 0;
}
