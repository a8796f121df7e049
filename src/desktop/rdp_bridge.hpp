// An RDP desktop on the desktop program's side: the bridge process `vornik-rdp`, the
// loopback relay that carries its RDP connection over SSH, and the three tasks on its
// pipes (frame pump, input writer, error logger). They share one close signal; the
// frame pump owns the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "app/command.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "desktop/transport.hpp"

namespace vornik::ssh { class SshClient; }

namespace vornik::desktop {

enum class RdpProfile { Lan, Vpn };

// Where the relay's channel goes and what carries it.
struct RdpRelayTarget {
    std::string host = "127.0.0.1";
    std::uint16_t port = 3389;
    std::shared_ptr<ssh::SshClient> client;     // the dedicated connection's, else the session's
    std::optional<DesktopTransport> transport;  // only when `client` is its own
    std::uint32_t window = 128 * 1024;          // what the channel may hold unread
};

struct RdpStart {
    std::string desktop_id;
    std::string session_id;
    std::string user;
    std::string password;
    std::optional<std::string> domain;
    RdpRelayTarget target;
    app::FrameChannel channel;
    std::uint16_t width = 1280;
    std::uint16_t height = 800;
    std::uint16_t color_depth = 16;
    bool economy = true;
    bool autologon = true;
    RdpProfile profile = RdpProfile::Vpn;
    // The server's certificate key pinned in the known-hosts store under `key_label`
    // (none when that is empty): the bridge is given the pinned fingerprint, or the one
    // the user accepted instead of it, and stops before any password on another one.
    std::string key_label;
    std::optional<std::string> pinned_key;
    std::optional<std::string> accepted_key;
};

// The known-hosts key of an RDP server's certificate: the server as the SSH server
// `ssh_key` reaches it. Empty when the SSH server is not known.
std::string rdp_key_label(const std::string& ssh_key, const std::string& host, std::uint16_t port);

// The largest frame message the bridge may announce.
inline constexpr std::uint32_t kMaxBridgeFrame = 64u * 1024 * 1024;
// While the window holds this much unread, the pump takes no new message from the
// bridge: the bridge's writer blocks and merges its changed regions meanwhile.
// Kept to a few pictures: whatever stands in the queue also stands before the picture
// that shows a key's effect, while the bridge merges what it holds back for free.
inline constexpr std::size_t kRdpBacklogBound = 2u * 1024 * 1024;

// The length the four bytes before each message of the bridge announce, or the text
// that ends the desktop when it is past the largest message.
Result<std::uint32_t> bridge_frame_length(std::span<const std::uint8_t, 4> header);

// What one message of the bridge tells the desktop side besides the picture the window
// is sent: a resize's new size, or the bridge's goodbye and the reason it gave.
struct BridgeMessage {
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size;  // width, height
    bool goodbye = false;
    std::optional<std::string> reason;  // UTF-8, undecodable bytes replaced
};
BridgeMessage read_bridge_message(std::span<const std::uint8_t> body);

inline constexpr std::string_view kRdpPasswordLineBreak = "пароль RDP не может содержать перевод строки";

// The desktop id "rdp-{uuid}".
std::string new_rdp_desktop_id();

// The bridge's arguments after the program path.
std::vector<std::string> rdp_bridge_args(const RdpStart& s, std::uint16_t local_port);

// 64 lowercase hexadecimal digits from 32 random bytes.
std::string make_relay_token();

// Starts the relay, the bridge and its tasks and registers the desktop; the error
// text when it could not. The transport passes to the relay either way.
boost::asio::awaitable<std::optional<std::string>> start_rdp_bridge(RdpStart& start);

// The relay task: one connection on `listener`, its token checked, then a
// direct-tcpip channel and the copy both ways until either ends or `closed` fires.
// It always ends with `raise` cancelled; `ended` (when given) is set first if the
// relay ended before `closed` fired, by the bridge or the server going away.
// `closed_here` (when given) is set by a close just before it tells the bridge to quit,
// which can end the relay before `closed` fires.
boost::asio::awaitable<void> run_rdp_relay(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& listener,
                                           const std::string& token, const RdpRelayTarget& target, const CancelWatch& closed,
                                           const std::shared_ptr<CancelSignal>& raise,
                                           const std::shared_ptr<std::atomic<bool>>& ended = {},
                                           const std::shared_ptr<std::atomic<bool>>& closed_here = {});

// Lines of the bridge's standard error as diagnostic log lines: "\n" ends a line, a
// "\r" before it goes, blank lines are skipped and bytes that are not UTF-8 become
// U+FFFD (the line is kept: a reader that stopped would leave the bridge blocked on
// a full pipe).
class StderrLines {
public:
    // Feeds bytes; every finished line goes to `out`.
    template <typename F>
    void feed(std::string_view bytes, F&& out) {
        for (char c : bytes) {
            if (c == '\n') flush_line(out);
            else m_line.push_back(c);
        }
    }
    // The last line without "\n".
    template <typename F>
    void finish(F&& out) {
        if (!m_line.empty()) flush_line(out);
    }
    // "помощник: {}" for a line worth logging, else nothing.
    static std::optional<std::string> log_line(std::string_view raw);

private:
    template <typename F>
    void flush_line(F&& out) {
        if (auto l = log_line(m_line)) out(*l);
        m_line.clear();
    }
    std::string m_line;
};

namespace detail {
// Counts one desktop task from its spawn to its end: the task's closure holds it.
std::shared_ptr<void> rdp_task_mark();

// Each desktop task runs on a strand of its own: its waits race wake-ups from other
// threads (the close signal, queued input), and a race of a completion with the
// cancellation of the other branch of a `||` must not run on two threads at once.
template <typename F>
void spawn_rdp_task(F&& make_awaitable) {
    boost::asio::co_spawn(boost::asio::make_strand(Runtime::instance().io()), std::forward<F>(make_awaitable),
                          boost::asio::detached);
}
}  // namespace detail

namespace testing {
// Starts this program instead of the bridge beside the executable (nullopt: back to
// normal). Tests only.
void set_rdp_bridge_path(std::optional<std::filesystem::path> path);
// The desktop tasks (relays, their metrics, pumps, writers, error loggers) not yet
// ended, so a test can wait until nothing of its desktops still runs.
std::size_t running_rdp_tasks();
}  // namespace testing

}  // namespace vornik::desktop
