#include "policy/syslog.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/lock.hpp"
#include "core/fd.hpp"
#include "policy/action_log.hpp"
#include "core/text.hpp"

namespace vornik::policy {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 3s;        // a collector that does not answer costs one line this long
constexpr int kSendLimitMs = 3000;        // SO_SNDTIMEO of the TCP connection
constexpr std::size_t kHostFieldMax = 255;  // RFC 5424 HOSTNAME is at most 255 printable characters
constexpr std::size_t kMsgIdMax = 32;       // RFC 5424 MSGID is at most 32

std::atomic<std::uint64_t> g_sent{0};
std::atomic<std::uint64_t> g_failed{0};

using detail::LineQueue;

struct ExportState {
    std::optional<SyslogTarget> target;
    std::shared_ptr<LineQueue> queue;  // present together with target
};
// The export lock.
app::Guarded<ExportState> g_export;

std::string printable_field(std::string_view s, std::size_t max) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c > 0x7E) continue;
        if (out.size() == max) break;
        out += ch;
    }
    return out.empty() ? "-" : out;
}

// The first address the destination resolves to, looked up anew for every use.
bool resolve(const SyslogTarget& target, int socktype, sockaddr_storage& out, socklen_t& len) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    addrinfo* res = nullptr;
    std::string port = std::to_string(target.port);
    if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return false;
    std::memcpy(&out, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    ::freeaddrinfo(res);
    return true;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A collector never writes to us, so anything readable on the connection means it
// has closed or reset it: sending there would only lose the line in a dead buffer.
bool peer_gone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);  // stray bytes are discarded
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

Fd connect_with_limit(const SyslogTarget& target) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!resolve(target, SOCK_STREAM, addr, len)) return {};
    Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno != EINPROGRESS) return {};
        pollfd p{fd.get(), POLLOUT, 0};
        int r = 0;
        do {
            r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectLimit).count()));
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return {};
        int err = 0;
        socklen_t el = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return {};
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{kSendLimitMs / 1000, (kSendLimitMs % 1000) * 1000};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // a failure leaves no limit; still usable
    return fd;
}

void run_syslog_sender(SyslogTarget target, std::shared_ptr<LineQueue> queue) {
    // The kernel keeps thread names to 15 bytes; "action-log-syslog" is cut to that.
    ::pthread_setname_np(::pthread_self(), "action-log-sysl");
    Fd udp4, udp6;  // one socket per family, made when a destination of it first appears
    Fd tcp;
    while (auto line = queue->pop()) {
        if (!target.tcp) {
            sockaddr_storage addr{};
            socklen_t len = 0;
            bool ok = false;
            if (resolve(target, SOCK_DGRAM, addr, len)) {
                Fd& sock = addr.ss_family == AF_INET6 ? udp6 : udp4;
                if (!sock) sock = Fd(::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                if (sock) {
                    ssize_t n = ::sendto(sock.get(), line->data(), line->size(), MSG_NOSIGNAL,
                                         reinterpret_cast<sockaddr*>(&addr), len);
                    ok = n == static_cast<ssize_t>(line->size());
                }
            }
            (ok ? g_sent : g_failed).fetch_add(1);
            continue;
        }
        // RFC 6587 octet counting: the byte length, one space, the message.
        std::string frame = fmt::format("{} {}", line->size(), *line);
        if (tcp && !peer_gone(tcp.get()) && send_all(tcp.get(), frame)) {
            g_sent.fetch_add(1);
            continue;
        }
        // One reconnect per line: the old connection is dropped and the frame is sent
        // once on a new one, which is kept for the next line even when that send fails.
        tcp.reset();
        tcp = connect_with_limit(target);
        bool ok = tcp && send_all(tcp.get(), frame);
        (ok ? g_sent : g_failed).fetch_add(1);
    }
}

void start_sender(ExportState& state, const SyslogTarget& target) {
    auto queue = std::make_shared<LineQueue>();
    try {
        std::thread(run_syslog_sender, target, queue).detach();
    } catch (const std::system_error& e) {
        // Without a thread there is no export; the switch still follows the settings.
        std::string line = fmt::format("журнал действий: выгрузка в syslog не запущена: {}\n", e.what());
        std::fputs(line.c_str(), stderr);
        return;
    }
    state.target = target;
    state.queue = std::move(queue);
}

}  // namespace

void detail::LineQueue::push(std::string line) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return;
        if (m_lines.size() >= kSyslogQueueLimit) {
            g_failed.fetch_add(1);
            return;
        }
        m_lines.push_back(std::move(line));
    }
    m_ready.notify_one();
}

void detail::LineQueue::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_ready.notify_one();
}

std::optional<std::string> detail::LineQueue::pop() {
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return m_closed || !m_lines.empty(); });
    if (m_lines.empty()) return std::nullopt;
    std::string line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
}

std::optional<SyslogTarget> parse_syslog_target(const Json& settings) {
    const Json* s = find_member(settings, "actionLogSyslog");
    if (s == nullptr || !s->is_object()) return std::nullopt;
    const Json* enabled = find_member(*s, "enabled");
    if (enabled == nullptr || !enabled->is_boolean() || !enabled->get<bool>()) return std::nullopt;
    auto host = member_string(*s, "host");
    if (!host) return std::nullopt;
    std::string_view h = vornik::text::trim(*host);
    if (h.empty()) return std::nullopt;
    std::uint64_t port = 514;
    if (const Json* p = find_member(*s, "port")) {
        if (auto n = as_unsigned_integer(*p)) port = *n;  // negative, fractional or not a number: 514
    }
    if (port == 0 || port > 65535) return std::nullopt;
    auto protocol = member_string(*s, "protocol");
    return SyslogTarget{std::string(h), static_cast<std::uint16_t>(port), protocol && *protocol == "tcp"};
}

std::string format_syslog_line(const Json& record) {
    auto t = member_string(record, "t");
    std::string host = "-";
    if (const Json* actor = find_member(record, "actor"))
        if (auto m = member_string(*actor, "machine"); m && !m->empty()) host = printable_field(*m, kHostFieldMax);
    auto action = member_string(record, "action");
    std::string msgid = action ? printable_field(*action, kMsgIdMax) : "-";
    // RFC 5424: PRI <134> = facility local0 (16) * 8 + informational (6), VERSION 1.
    return fmt::format("<134>1 {} {} Vornik - {} - {}", t.value_or("-"), host, msgid, canonical_json(record));
}

void apply_action_log_settings(const Json& settings, bool announce) {
    std::optional<SyslogTarget> target;
    bool was_off = !action_log_enabled();
    const Json* switch_value = find_member(settings, "actionLog");
    if (switch_value != nullptr && switch_value->is_boolean() && !switch_value->get<bool>()) {
        if (!was_off && announce)
            append_action_log(std::nullopt, std::nullopt, "journal.disabled", Json::object(), std::nullopt);
        detail::set_action_log_enabled(false);
    } else {
        detail::set_action_log_enabled(true);
        target = parse_syslog_target(settings);
    }
    {
        auto state = g_export.lock_silently();
        bool same = (!state->target && !target) || (state->target && target && *state->target == *target);
        if (!same) {
            if (state->queue) state->queue->close();
            state->target.reset();
            state->queue.reset();
            if (target) start_sender(*state, *target);
        }
    }
    if (was_off && action_log_enabled() && announce)
        append_action_log(std::nullopt, std::nullopt, "journal.enabled", Json::object(), std::nullopt);
}

SyslogStatus syslog_status() {
    SyslogStatus s;
    s.target = g_export.lock_silently()->target;
    s.sent = g_sent.load();
    s.failed = g_failed.load();
    return s;
}

void detail::forward_to_syslog(const Json& record) {
    auto state = g_export.lock_silently();
    if (!state->queue) return;
    state->queue->push(format_syslog_line(record));
}

}  // namespace vornik::policy
