#include "desktop/rdp_bridge.hpp"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/notify.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "desktop/registry.hpp"
#include "host/host.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/relay.hpp"
#include "store/diagnostic_log.hpp"

namespace vornik::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Pipe = asio::posix::stream_descriptor;
using namespace std::chrono_literals;

Result<std::uint32_t> bridge_frame_length(std::span<const std::uint8_t, 4> header) {
    const std::uint32_t len = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                              (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    if (len > kMaxBridgeFrame) return fail(fmt::format("невозможная длина кадра {} - протокол разъехался", len));
    return len;
}

BridgeMessage read_bridge_message(std::span<const std::uint8_t> body) {
    BridgeMessage m;
    if (body.empty()) return m;
    auto be16 = [&](std::size_t at) { return static_cast<std::uint16_t>((body[at] << 8) | body[at + 1]); };
    if (body[0] == static_cast<std::uint8_t>(FrameKind::Resize) && body.size() >= kFrameHeader) {
        m.size = std::pair{be16(5), be16(7)};
    } else if (body[0] == static_cast<std::uint8_t>(FrameKind::Closed)) {
        m.goodbye = true;
        if (body.size() > kFrameHeader)
            m.reason = utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()) + kFrameHeader,
                                                   body.size() - kFrameHeader));
    }
    return m;
}

namespace {

constexpr std::string_view kBridgeName = "vornik-rdp";
constexpr std::size_t kPumpBuffer = 8 * 1024;
constexpr auto kPumpMetricsPeriod = 5s;
constexpr auto kBridgeExitWait = 2s;
constexpr auto kBacklogPoll = 5ms;
constexpr auto kExitPoll = 20ms;

std::atomic<std::size_t> g_running_tasks{0};
std::mutex g_bridge_override_mutex;
std::optional<fs::path> g_bridge_override;

using LineQueue = InputQueue<std::string>;

// What the pump reads through: an 8-KiB buffer over the pipe; bodies larger than
// what is buffered are read straight into their own allocation.
class BridgeReader {
public:
    explicit BridgeReader(Pipe& pipe) : m_pipe(pipe), m_buf(kPumpBuffer) {}

    // Fills `dst` completely; the error text ("early eof" for an early end) otherwise.
    asio::awaitable<std::optional<std::string>> read_exact(std::uint8_t* dst, std::size_t n) {
        std::size_t done = 0;
        co_return co_await read_exact(dst, n, done);
    }

    // The same, counting in `done` what has landed in `dst`: a read cut short by a
    // cancellation takes up where it stood, so no byte of the stream is lost.
    asio::awaitable<std::optional<std::string>> read_exact(std::uint8_t* dst, std::size_t n, std::size_t& done) {
        while (done < n) {
            if (m_pos < m_len) {
                std::size_t take = std::min(n - done, m_len - m_pos);
                std::memcpy(dst + done, m_buf.data() + m_pos, take);
                m_pos += take;
                done += take;
                continue;
            }
            if (n - done >= m_buf.size()) {
                auto [ec, got] =
                    co_await asio::async_read(m_pipe, asio::buffer(dst + done, n - done), asio::as_tuple(asio::use_awaitable));
                done += got;
                if (ec) co_return ec == asio::error::eof ? std::string("early eof") : ec.message();
                co_return std::nullopt;
            }
            auto [ec, got] = co_await m_pipe.async_read_some(asio::buffer(m_buf), asio::as_tuple(asio::use_awaitable));
            if (got == 0 || ec) co_return ec && ec != asio::error::eof ? ec.message() : std::string("early eof");
            m_pos = 0;
            m_len = got;
        }
        co_return std::nullopt;
    }

private:
    Pipe& m_pipe;
    std::vector<std::uint8_t> m_buf;
    std::size_t m_pos = 0, m_len = 0;
};

struct PumpArgs {
    std::string desktop_id;
    std::shared_ptr<Pipe> out;
    std::shared_ptr<Child> child;
    FrameSinkPtr sink;
    CancelWatch closed;
    std::shared_ptr<LineQueue> queue;
    std::shared_ptr<std::atomic<bool>> relay_ended;  // the relay ended before any close
    std::shared_ptr<std::atomic<bool>> closed_here;  // a close from here told the bridge to quit
    std::string key_label;                 // where the server's key is pinned; empty: nowhere
    std::optional<std::string> pinned_key;  // what the store held at the open
};

struct WriterArgs {
    std::shared_ptr<Pipe> in;
    std::shared_ptr<LineQueue> queue;
    std::shared_ptr<AsyncNotify> wake;
    CancelWatch closed;
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The bridge's word on the server's key. An accepted key that the store lacks is kept:
// either nothing was pinned yet, or the user has just accepted this one in place of the
// pinned one. A refused one goes on to the window, which asks.
std::optional<std::vector<std::uint8_t>> take_server_key(const PumpArgs& a, std::span<const std::uint8_t> body) {
    if (body.size() <= kFrameHeader) return std::nullopt;
    const std::string fingerprint = utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()) + kFrameHeader, body.size() - kFrameHeader));
    const bool refused = be16(&body[1]) == 1;
    if (a.key_label.empty()) return std::nullopt;
    if (!refused) {
        if (a.pinned_key != fingerprint) {
            auto kept = ssh::remember_host_key(ssh::default_known_hosts_storage(), a.key_label, fingerprint);
            store::append_diagnostic_log(kept ? fmt::format("ключ сервера {} запомнен: {}", a.key_label, fingerprint)
                                              : fmt::format("ключ сервера {} не запомнен: {}", a.key_label, kept.error().message()));
        }
        return std::nullopt;
    }
    store::append_diagnostic_log(fmt::format("ключ сервера {} не совпал с запомненным {}: пришёл {}; пароль не отправлен", a.key_label,
                                             a.pinned_key.value_or(""), fingerprint));
    const std::string question =
        Json{{"host", a.key_label}, {"fingerprint", fingerprint}, {"previous", a.pinned_key.value_or("")}}.dump();
    return build_frame_message(FrameKind::ServerKey, 1, 0, 0, 0,
                               std::span(reinterpret_cast<const std::uint8_t*>(question.data()), question.size()));
}

// How a read bounded by a deadline ended: the deadline came first, or the read did
// (with the error text of an early end).
struct BoundedRead {
    bool late = false;
    std::optional<std::string> error;
};

asio::awaitable<BoundedRead> read_before(BridgeReader& reader, asio::steady_timer& timer, std::uint8_t* dst,
                                         std::size_t n, std::size_t& done,
                                         std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    timer.expires_at(deadline);
    auto read = reader.read_exact(dst, n, done);
    auto late = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(read) || std::move(late));
    if (r.index() == 1) co_return BoundedRead{true, std::nullopt};
    co_return BoundedRead{false, std::get<0>(r)};
}

asio::awaitable<void> pump_bridge_frames(const PumpArgs& args_ref) {
    using namespace asio::experimental::awaitable_operators;
    PumpArgs a = args_ref;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    BridgeReader reader(*a.out);
    std::uint64_t total_messages = 0, total_bytes = 0;
    auto mark = std::chrono::steady_clock::now();
    std::uint64_t mark_messages = 0, mark_bytes = 0;
    bool bridge_closed = false;
    // Set when the relay's end closed the desktop: until then the bridge's last words are read.
    std::optional<std::chrono::steady_clock::time_point> closing_until;
    std::string reason;

    while (true) {
        // A window that has fallen behind gets nothing new until it catches up; the
        // bridge's writer then blocks on the pipe and merges what changes meanwhile.
        while (!a.closed.done() && a.sink->backlog() > kRdpBacklogBound) {
            timer.expires_after(kBacklogPoll);
            auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto stop = ssh::until_done(a.closed);
            co_await (std::move(tick) || std::move(stop));
        }
        std::array<std::uint8_t, 4> header{};
        std::size_t header_got = 0;
        BoundedRead head;
        if (!closing_until) {
            auto read = reader.read_exact(header.data(), header.size(), header_got);
            auto stop = ssh::until_done(a.closed);
            auto r = co_await (std::move(read) || std::move(stop));
            if (r.index() == 0) {
                head.error = std::get<0>(r);
            } else if (bridge_closed || a.relay_ended->load()) {
                // The bridge is leaving on its own (the server went away or refused),
                // and its relay's socket can end the desktop before the bridge's last
                // words are read here, or even written: its goodbye with the server's
                // reason, then its output's end. It is read on for as long as it would
                // be let go anyway.
                closing_until = std::chrono::steady_clock::now() + kBridgeExitWait;
            } else {
                reason = "сеанс закрыт";  // closed from here: the bridge has nothing more to say
                break;
            }
        }
        if (closing_until && !head.error && header_got < header.size())
            head = co_await read_before(reader, timer, header.data(), header.size(), header_got, *closing_until);
        if (head.late) {
            reason = "сеанс закрыт";
            break;
        }
        if (head.error) {
            // Without a goodbye, the output's end after a close is the close's own; the
            // end of a bridge that a close from here made quit can be seen before the close.
            reason = (closing_until || a.closed_here->load()) && !bridge_closed
                         ? std::string("сеанс закрыт")
                         : fmt::format("помощник больше не отвечает: {}", *head.error);
            break;
        }
        const auto announced = bridge_frame_length(header);
        if (!announced) {
            reason = announced.error().message();
            break;
        }
        const std::uint32_t len = *announced;
        std::vector<std::uint8_t> body(len);
        std::size_t body_got = 0;
        BoundedRead tail;
        if (closing_until) tail = co_await read_before(reader, timer, body.data(), body.size(), body_got, *closing_until);
        else tail.error = co_await reader.read_exact(body.data(), body.size());
        if (tail.late) {
            reason = "сеанс закрыт";
            break;
        }
        if (tail.error) {
            reason = fmt::format("кадр оборвался на середине: {}", *tail.error);
            break;
        }
        // Comes before the bridge's goodbye when it refused the key, so it is read while closing too.
        if (len >= 1 && body[0] == static_cast<std::uint8_t>(FrameKind::ServerKey)) {
            auto question = take_server_key(a, body);
            if (question && !a.sink->send_frame(*question)) {
                reason = "интерфейс больше не слушает";
                break;
            }
            continue;
        }
        const auto message = read_bridge_message(body);
        // A closed desktop shows nothing more: of what comes after the close, only the goodbye counts.
        if (closing_until && !message.goodbye) continue;
        if (message.size) {
            set_desktop_size(a.desktop_id, message.size->first, message.size->second);
        } else if (message.goodbye) {
            bridge_closed = true;
            forget_desktop(a.desktop_id);  // before the window hears the goodbye, as below
            if (message.reason) store::append_diagnostic_log(fmt::format("помощник закрыл сеанс: {}", *message.reason));
        }
        if (!a.sink->send_frame(body)) {
            reason = "интерфейс больше не слушает";
            break;
        }
        ++total_messages;
        total_bytes += len;
        const auto now = std::chrono::steady_clock::now();
        if (now - mark >= kPumpMetricsPeriod) {
            const double secs = std::chrono::duration<double>(now - mark).count();
            store::append_diagnostic_log(fmt::format(
                "метрики IPC: {} кадров, {} Б суммарно; за интервал {:.2f} кадр/с, {:.3f} МиБ/с", total_messages, total_bytes,
                static_cast<double>(total_messages - mark_messages) / secs,
                static_cast<double>(total_bytes - mark_bytes) / 1024 / 1024 / secs));
            mark = now;
            mark_messages = total_messages;
            mark_bytes = total_bytes;
        }
    }

    store::append_diagnostic_log(
        fmt::format("поток кадров окончен: {}; всего кадров {}, {} Б", reason, total_messages, total_bytes));
    // Gone before the window hears of the end: a window that looks again at once (to
    // reconnect) must not find the desktop still active while the bridge leaves.
    forget_desktop(a.desktop_id);
    if (!bridge_closed)
        (void)a.sink->send_frame(build_frame_message(
            FrameKind::Closed, 0, 0, 0, 0, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size())));

    // The bridge has 2 s from the close to leave on its own ("q", or its input's end); then it is killed.
    const auto deadline = closing_until.value_or(std::chrono::steady_clock::now() + kBridgeExitWait);
    while (!a.child->try_wait() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(kExitPoll);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!a.child->try_wait()) {
        store::append_diagnostic_log("помощник не ушёл за 2 с - снимаем");
        a.child->kill(SIGKILL);
        // Named, not a temporary: GCC 12 destroys a temporary lambda with captures twice
        // when it is an argument of a call inside co_await, and the capture is shared.
        auto reap = [child = a.child] { (void)child->wait(); };
        co_await run_blocking(std::move(reap));
    }
    forget_desktop(a.desktop_id);
    unregister_rdp_desktop(a.desktop_id);
    a.queue->close();  // the writer ends once it has written what was queued
    if (auto& stop_capture = rdp_hooks().stop_key_capture) stop_capture(a.desktop_id);
    boost::system::error_code ignored;
    a.out->close(ignored);
}

asio::awaitable<bool> write_bridge_lines(Pipe& in, std::deque<std::string>& lines) {
    for (auto& line : lines) {
        auto [ec, n] = co_await asio::async_write(in, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
    co_return true;
}

// One write per line, in queue order; on the close signal what is queued (the "q"
// of a close among it) still goes out.
asio::awaitable<void> feed_bridge_stdin(const WriterArgs& args_ref) {
    using namespace asio::experimental::awaitable_operators;
    WriterArgs a = args_ref;
    while (true) {
        const auto seen = a.wake->generation();
        auto lines = a.queue->take_all();
        if (!lines.empty()) {
            auto op = write_bridge_lines(*a.in, lines);
            if (!co_await std::move(op)) break;
            continue;
        }
        if (a.queue->closed()) break;
        if (a.closed.done()) {
            auto rest = a.queue->take_all();
            auto op = write_bridge_lines(*a.in, rest);
            (void)co_await std::move(op);
            break;
        }
        auto woken = a.wake->async_wait(seen, asio::as_tuple(asio::use_awaitable));
        auto stop = ssh::until_done(a.closed);
        co_await (std::move(woken) || std::move(stop));
    }
    boost::system::error_code ignored;
    a.in->close(ignored);  // the bridge sees the end of its input
}

asio::awaitable<void> log_bridge_stderr(const std::shared_ptr<Pipe>& err_ref) {
    auto err = err_ref;
    std::vector<char> buf(kPumpBuffer);
    StderrLines lines;
    auto out = [](const std::string& line) { store::append_diagnostic_log(line); };
    while (true) {
        auto [ec, n] = co_await err->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (n > 0) lines.feed(std::string_view(buf.data(), n), out);
        if (ec) break;
    }
    lines.finish(out);
    boost::system::error_code ignored;
    err->close(ignored);
}

std::expected<fs::path, std::string> find_bridge() {
    {
        std::lock_guard lock(g_bridge_override_mutex);
        if (g_bridge_override) return *g_bridge_override;
    }
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("не найти себя на диске: {}", ec.message()));
    fs::path dir = self.parent_path();
    if (dir.empty()) return std::unexpected(std::string("у приложения нет каталога"));
    fs::path candidate = dir / kBridgeName;
    (void)fs::status(candidate, ec);
    if (ec || !fs::exists(candidate, ec))
        return std::unexpected(fmt::format("рядом с приложением нет {}: поставка собрана не полностью", kBridgeName));
    return candidate;
}

}  // namespace

std::optional<std::string> StderrLines::log_line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return std::nullopt;
    return fmt::format("помощник: {}", utf8_lossy(raw));
}

std::string new_rdp_desktop_id() { return "rdp-" + uuid_v4(); }

std::string make_relay_token() {
    std::array<unsigned char, 32> bytes{};
    random_bytes(bytes);
    std::string hex = to_hex(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return hex;
}

std::vector<std::string> rdp_bridge_args(const RdpStart& s, std::uint16_t local_port) {
    std::vector<std::string> args{"--port", std::to_string(local_port), "--user", s.user};
    if (s.domain) {
        args.emplace_back("--domain");
        args.push_back(*s.domain);
    }
    for (auto [flag, value] : {std::pair{"--width", s.width}, {"--height", s.height}, {"--color-depth", s.color_depth}}) {
        args.emplace_back(flag);
        args.push_back(std::to_string(value));
    }
    args.emplace_back("--network-profile");
    args.emplace_back(s.profile == RdpProfile::Lan ? "lan" : "vpn");
    if (s.economy) args.emplace_back("--economy");
    if (!s.autologon) args.emplace_back("--no-autologon");
    if (auto key = s.accepted_key ? s.accepted_key : s.pinned_key) {
        args.emplace_back("--server-key");
        args.push_back(*key);
    }
    return args;
}

std::string rdp_key_label(const std::string& ssh_key, const std::string& host, std::uint16_t port) {
    if (ssh_key.empty()) return {};
    return fmt::format("rdp {}:{} via {}", host, port, ssh_key);
}

asio::awaitable<std::optional<std::string>> start_rdp_bridge(RdpStart& s) {
    auto ex = co_await asio::this_coro::executor;
    // The sink first: on any failure below, dropping it releases the window's channel.
    auto sink = std::make_shared<FrameSink>(host::active_host(), s.channel);
    auto target = std::move(s.target);
    s.target.transport.reset();

    auto bridge = find_bridge();
    if (!bridge) co_return bridge.error();

    auto listener = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    listener->open(tcp::v4(), ec);
    if (!ec) listener->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) listener->listen(1, ec);
    if (ec) co_return fmt::format("не поднять локальный сокет: {}", ec.message());
    auto local = listener->local_endpoint(ec);
    if (ec) co_return fmt::format("не узнать порт локального сокета: {}", ec.message());
    const std::uint16_t local_port = local.port();

    auto [signal_end, watch] = CancelSignal::create();
    auto close_signal = std::make_shared<CancelSignal>(std::move(signal_end));
    std::string token = make_relay_token();
    auto wake = std::make_shared<AsyncNotify>();
    auto queue = std::make_shared<LineQueue>([wake] { wake->notify_all(); });

    auto relay_ended = std::make_shared<std::atomic<bool>>(false);
    auto closed_here = std::make_shared<std::atomic<bool>>(false);
    detail::spawn_rdp_task([listener, token, target, watch, close_signal, relay_ended, closed_here,
                            mark = detail::rdp_task_mark()]() -> asio::awaitable<void> {
        co_await run_rdp_relay(listener, token, target, watch, close_signal, relay_ended, closed_here);
    });
    target.transport.reset();  // the relay holds it now
    // From here on a failure raises the close signal, so the relay stops waiting for
    // a bridge that will not come; a bridge already started is killed and reaped when
    // its handle goes.
    auto fail_started = [&](std::string text) {
        close_signal->cancel();
        OPENSSL_cleanse(token.data(), token.size());
        return std::optional<std::string>(std::move(text));
    };

    std::vector<std::string> argv{bridge->string()};
    for (auto& a : rdp_bridge_args(s, local_port)) argv.push_back(std::move(a));
    SpawnOptions so;
    so.in = Stdio::Pipe;
    so.out = Stdio::Pipe;
    so.err = Stdio::Pipe;
    auto spawned = Child::spawn(argv, so);
    if (!spawned) co_return fail_started(fmt::format("не запустить помощника RDP: {}", spawned.error().message()));
    auto child = std::make_shared<Child>(std::move(*spawned));

    if (!child->stdin_pipe()) co_return fail_started("у помощника нет входа");
    auto in = std::make_shared<Pipe>(ex, child->stdin_pipe().release());
    {
        std::string first = s.password + "\n" + token + "\n";
        auto [wec, n] = co_await asio::async_write(*in, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
        OPENSSL_cleanse(first.data(), first.size());
        OPENSSL_cleanse(s.password.data(), s.password.size());
        if (wec) co_return fail_started(fmt::format("пароль не ушёл помощнику: {}", wec.message()));
    }
    OPENSSL_cleanse(token.data(), token.size());

    if (child->stderr_pipe()) {
        auto err = std::make_shared<Pipe>(ex, child->stderr_pipe().release());
        detail::spawn_rdp_task(
            [err, mark = detail::rdp_task_mark()]() -> asio::awaitable<void> { co_await log_bridge_stderr(err); });
    }
    store::append_diagnostic_log(
        fmt::format("сеанс {}: помощник запущен, локальный порт {}, экран {}x{}", s.desktop_id, local_port, s.width, s.height));
    if (!child->stdout_pipe()) {
        close_signal->cancel();
        co_return std::string("у помощника нет вывода");
    }
    auto out = std::make_shared<Pipe>(ex, child->stdout_pipe().release());

    register_desktop(s.session_id, DesktopKind::Rdp, s.desktop_id);
    insert_rdp_desktop(s.desktop_id, RdpDesktopEntry{queue, sink, close_signal, closed_here});

    WriterArgs writer{in, queue, wake, watch};
    detail::spawn_rdp_task(
        [writer, mark = detail::rdp_task_mark()]() -> asio::awaitable<void> { co_await feed_bridge_stdin(writer); });
    PumpArgs pump{s.desktop_id, out, child, sink, watch, queue, relay_ended, closed_here, s.key_label, s.pinned_key};
    detail::spawn_rdp_task(
        [pump, mark = detail::rdp_task_mark()]() -> asio::awaitable<void> { co_await pump_bridge_frames(pump); });
    co_return std::nullopt;
}

namespace detail {
std::shared_ptr<void> rdp_task_mark() {
    g_running_tasks.fetch_add(1);
    return std::shared_ptr<void>(new char(0), [](char* p) {
        delete p;
        g_running_tasks.fetch_sub(1);
    });
}
}  // namespace detail

namespace testing {
std::size_t running_rdp_tasks() { return g_running_tasks.load(); }

void set_rdp_bridge_path(std::optional<fs::path> path) {
    std::lock_guard lock(g_bridge_override_mutex);
    g_bridge_override = std::move(path);
}
}  // namespace testing

}  // namespace vornik::desktop
