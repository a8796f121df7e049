#include "desktop/vnc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <rfb/rfbclient.h>
#include <rfb/rfbconfig.h>

#include "core/fd.hpp"
#include "core/notify.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "desktop/registry.hpp"
#include "desktop/vnc_errors.hpp"
#include "desktop/vnc_pictures.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"
#include "ssh/relay.hpp"

namespace vornik::desktop {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Json VncOpenFailure::to_json() const {
    return Json{{"message", message}, {"needsPassword", needs_password}, {"blacklisted", blacklisted}};
}

std::string new_vnc_desktop_id() { return "vnc-" + uuid_v4(); }

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(15);
constexpr auto kRequestInterval = std::chrono::milliseconds(33);
// How often a window that is behind still asks for the screen's last pixel alone (see
// run_vnc_session).
constexpr auto kBehindProbeInterval = std::chrono::milliseconds(100);
constexpr int kIdleWaitMs = 4;
constexpr std::size_t kMaxLogLines = 64;

// Where the end of a session came from; none when it was closed or the window left.
struct EndReason {
    std::string text;
    bool needs_password = false;
    bool blacklisted = false;
};

enum class Go { Wait, Run, Abort };

// Everything the open and the desktop's thread share.
struct VncDesktop {
    std::string desktop_id;
    std::optional<std::string> password;
    std::optional<DesktopTransport> transport;
    FrameSinkPtr sink;
    std::shared_ptr<InputQueue<VncInput>> input;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<CancelSignal> relay_stop;
    int rfb_fd = -1;   // the RFB client's end of the pair (closed by the client)
    // A duplicate of that end, ours: shut down to end a silent handshake. The client's
    // own number is closed by libvncclient when its handshake fails, perhaps just
    // then, and may already name another thread's file.
    Fd rfb_shut;
    int wake_fd = -1;  // raised by every input push

    std::mutex mutex;  // guards the handshake fields and `go`
    std::condition_variable cv;
    bool handshake_done = false;
    std::optional<VncError> handshake_error;
    bool timed_out = false;
    Go go = Go::Wait;
    AsyncNotify handshake_notify;

    // The desktop thread's own.
    std::vector<std::string> log_lines;
    bool password_missing = false;
    std::optional<std::string> own_error;
    bool live = false;                 // registered: frames may flow
    std::optional<std::pair<int, int>> pending_size;  // the size named during the handshake
    std::pair<int, int> shown_size{0, 0};            // the size last sent to the window
    bool skip_next_update = false;     // the update after a CopyRect or a JPEG rectangle
    bool frames_refused = false;       // the window no longer takes frames
    std::vector<std::uint8_t> scratch;

    ~VncDesktop() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
};

// libvncclient reports everything through two process-wide log functions; each
// desktop's thread points this at its own record, so one desktop's failure never
// reads as another's.
thread_local VncDesktop* t_current = nullptr;

void route_vnc_log(const char* format, ...) {
    if (!t_current) return;
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    auto& lines = t_current->log_lines;
    if (lines.size() >= kMaxLogLines) lines.erase(lines.begin());
    lines.emplace_back(buf);
}

void install_log_routing() {
    static std::once_flag once;
    std::call_once(once, [] {
        rfbClientLog = route_vnc_log;
        rfbClientErr = route_vnc_log;
    });
}

int s_tag = 0;  // the address names our data on the client
VncDesktop& desktop_of(rfbClient* c) { return *static_cast<VncDesktop*>(rfbClientGetClientData(c, &s_tag)); }

void send_message(VncDesktop& d, const std::vector<std::uint8_t>& m) {
    if (d.frames_refused) return;
    if (!d.sink->send_frame(m)) d.frames_refused = true;
}

void announce_size(VncDesktop& d, int w, int h) {
    d.shown_size = {w, h};
    set_desktop_size(d.desktop_id, vnc_u16(w), vnc_u16(h));
    send_message(d, build_frame_message(FrameKind::Resize, 0, 0, vnc_u16(w), vnc_u16(h)));
}

rfbBool on_malloc_framebuffer(rfbClient* c) {
    auto& d = desktop_of(c);
    if (!vnc_screen_fits(c->width, c->height)) {
        d.own_error = fmt::format("сервер назвал размер экрана {}x{} - это больше, чем мы согласны держать в памяти", c->width,
                                  c->height);
        return FALSE;
    }
    std::free(c->frameBuffer);
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(c->width, 0)) * static_cast<std::uint64_t>(std::max(c->height, 0));
    c->frameBuffer = static_cast<uint8_t*>(std::calloc(std::max<std::uint64_t>(pixels, 1), 4));
    if (!c->frameBuffer) {
        d.own_error = fmt::format("не хватило памяти на экран {}x{}", c->width, c->height);
        return FALSE;
    }
    if (d.live) {
        if (d.shown_size != std::pair{c->width, c->height}) d.sink->discard_pictures();
        announce_size(d, c->width, c->height);
    } else {
        d.pending_size = std::pair{c->width, c->height};
    }
    return TRUE;
}

void on_update(rfbClient* c, int x, int y, int w, int h) {
    auto& d = desktop_of(c);
    if (std::exchange(d.skip_next_update, false)) return;
    if (auto m = vnc_update_message(c->frameBuffer, c->width, c->height, x, y, w, h, d.scratch)) send_message(d, *m);
}

GotCopyRectProc g_default_copy_rect = nullptr;

void on_copy_rect(rfbClient* c, int sx, int sy, int w, int h, int dx, int dy) {
    auto& d = desktop_of(c);
    // Our copy of the screen stays right for later rectangles; the window copies on
    // its own canvas.
    if (g_default_copy_rect) g_default_copy_rect(c, sx, sy, w, h, dx, dy);
    send_message(d, vnc_copy_message(sx, sy, w, h, dx, dy));
    d.skip_next_update = true;
}

// libvncclient up to 0.9.14 hands the picture's bytes to GotJpeg and returns without
// freeing them: every JPEG rectangle of a session stayed allocated (a changing screen
// grew the process by megabytes a second). Those versions leave the buffer to us.
constexpr bool library_leaves_jpeg_to_us() {
    constexpr std::string_view v = LIBVNCSERVER_VERSION;
    int part[3] = {0, 0, 0};
    std::size_t k = 0;
    for (char ch : v) {
        if (ch == '.') {
            if (++k == 3) break;
        } else if (ch >= '0' && ch <= '9') {
            part[k] = part[k] * 10 + (ch - '0');
        } else {
            break;
        }
    }
    return part[0] == 0 && (part[1] < 9 || (part[1] == 9 && part[2] <= 14));
}

rfbBool on_jpeg(rfbClient* c, const uint8_t* buffer, int length, int x, int y, int w, int h) {
    auto& d = desktop_of(c);
    send_message(d, vnc_jpeg_message(buffer, length, x, y, w, h));
    d.skip_next_update = true;
    if constexpr (library_leaves_jpeg_to_us()) std::free(const_cast<uint8_t*>(buffer));
    return TRUE;
}

void on_cursor(rfbClient* c, int xhot, int yhot, int w, int h, int bytes_per_pixel) {
    auto& d = desktop_of(c);
    if (auto m = vnc_cursor_message(c->rcSource, c->rcMask, xhot, yhot, w, h, bytes_per_pixel)) send_message(d, *m);
}

void on_bell(rfbClient* c) { send_message(desktop_of(c), build_frame_message(FrameKind::Bell, 0, 0, 0, 0)); }

void on_cut_text(rfbClient* c, const char* text, int len) {
    auto utf8 = server_cut_text_to_utf8(std::string_view(text, static_cast<std::size_t>(std::max(len, 0))));
    send_message(desktop_of(c), build_frame_message(FrameKind::Text, 0, 0, 0, 0,
                                                    std::span(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size())));
}

char* on_password(rfbClient* c) {
    auto& d = desktop_of(c);
    if (!d.password) {
        d.password_missing = true;
        return nullptr;
    }
    return strdup(d.password->c_str());
}

// The encodings in our order of preference; libvncclient's own list has more. Its
// list also announced the QEMU key and extended resize extensions, and a server that
// has answered that announcement (TigerVNC queues its reply for the next update) drops
// a client that then stops naming them, so ours names them too. The library's JPEG
// quality and compression levels stay as well: without a quality level neither
// TigerVNC nor x11vnc sends Tight JPEG, and a changing screen then arrives as
// lossless pixels many times the size.
bool send_encodings(rfbClient* c) {
    const std::int32_t encodings[] = {7,
                                      16,
                                      1,
                                      0,
                                      -239,
                                      -223,
                                      -258,
                                      -308,
                                      -32 + std::clamp(c->appData.qualityLevel, 0, 9),
                                      -256 + std::clamp(c->appData.compressLevel, 0, 9)};
    std::uint8_t msg[4 + sizeof encodings];
    msg[0] = 2;
    msg[1] = 0;
    msg[2] = 0;
    msg[3] = static_cast<std::uint8_t>(std::size(encodings));
    std::size_t at = 4;
    for (auto e : encodings) {
        auto u = static_cast<std::uint32_t>(e);
        msg[at++] = static_cast<std::uint8_t>(u >> 24);
        msg[at++] = static_cast<std::uint8_t>(u >> 16);
        msg[at++] = static_cast<std::uint8_t>(u >> 8);
        msg[at++] = static_cast<std::uint8_t>(u);
    }
    return WriteToRFBServer(c, reinterpret_cast<const char*>(msg), sizeof msg);
}

rfbClient* make_client(VncDesktop& d) {
    rfbClient* c = rfbGetClient(8, 3, 4);
    if (!c) return nullptr;
    rfbClientSetClientData(c, &s_tag, &d);
    c->format.bitsPerPixel = 32;
    c->format.depth = 24;
    c->format.bigEndian = 0;
    c->format.trueColour = 1;
    c->format.redMax = 255;
    c->format.greenMax = 255;
    c->format.blueMax = 255;
    c->format.redShift = 16;
    c->format.greenShift = 8;
    c->format.blueShift = 0;
    c->appData.shareDesktop = TRUE;
    c->appData.useRemoteCursor = TRUE;
    c->appData.encodingsString = "tight zrle copyrect raw";
    c->listenSpecified = TRUE;  // the socket is ours: it connects nothing
    c->sock = d.rfb_fd;
    static const uint32_t schemes[] = {rfbNoAuth, rfbVncAuth};
    SetClientAuthSchemes(c, schemes, 2);
    c->MallocFrameBuffer = on_malloc_framebuffer;
    c->GotFrameBufferUpdate = on_update;
    g_default_copy_rect = c->GotCopyRect;
    c->GotCopyRect = on_copy_rect;
    c->GotJpeg = on_jpeg;
    c->GotCursorShape = on_cursor;
    c->Bell = on_bell;
    c->GotXCutText = on_cut_text;
    c->GetPassword = on_password;
    return c;
}

VncError session_error(VncDesktop& d) {
    if (d.own_error) return {VncErrorKind::Own, *d.own_error};
    return classify_vnc_log(d.log_lines, false);
}

void wake_drain(int fd) {
    std::uint64_t v;
    (void)!::read(fd, &v, sizeof v);
}

// libvncclient asks for the next update itself after each one it handles; it sends
// only the messages its table marks as supported, so clearing the request there
// holds it back while the window is behind.
void allow_update_requests(rfbClient* c, bool allow) {
    constexpr int type = rfbFramebufferUpdateRequest;
    auto& byte = c->supportedMessages.client2server[type / 8];
    if (allow) byte = static_cast<uint8_t>(byte | (1u << (type % 8)));
    else byte = static_cast<uint8_t>(byte & ~(1u << (type % 8)));
}

// A server tells of a new screen size only in answer to an update request, and a
// window that is behind asks for none. At 4K one update is more than the backlog bound,
// so a window that follows a busy screen is behind most of the time, and a new size
// would wait for it to take pictures of the old screen that the resize throws away
// anyway. So while behind, the last pixel alone is asked for now and then: the answer
// is a few bytes at most, and it carries a new size as soon as there is one.
bool ask_for_size_change(rfbClient* c) {
    allow_update_requests(c, true);
    const bool ok = SendFramebufferUpdateRequest(c, std::max(c->width - 1, 0), std::max(c->height - 1, 0), 1, 1, TRUE);
    allow_update_requests(c, false);
    return ok;
}

std::optional<EndReason> run_vnc_session(VncDesktop& d, rfbClient* c) {
    bool input_open = true;
    auto last = Clock::now();
    auto last_probe = last;
    if (!SendFramebufferUpdateRequest(c, 0, 0, c->width, c->height, TRUE)) return EndReason{"Не удалось запросить кадр"};
    while (true) {
        if (!d.running->load()) return std::nullopt;
        if (d.frames_refused) return std::nullopt;
        // The forwarder's part: queued input in order; a refused item ends it quietly.
        if (input_open)
            for (auto& in : d.input->take_all()) {
                bool ok = true;
                if (auto* r = std::get_if<VncInput::Refresh>(&in.item)) {
                    allow_update_requests(c, true);  // asked for by the user: sent even while behind
                    ok = SendFramebufferUpdateRequest(c, 0, 0, c->width, c->height, r->full ? FALSE : TRUE);
                } else if (auto* k = std::get_if<VncInput::Key>(&in.item))
                    ok = SendKeyEvent(c, k->keysym, k->down ? TRUE : FALSE);
                else if (auto* p = std::get_if<VncInput::Pointer>(&in.item))
                    ok = SendPointerEvent(c, p->x, p->y, p->buttons);
                else if (auto* t = std::get_if<VncInput::CutText>(&in.item))
                    ok = SendClientCutText(c, t->text.data(), static_cast<int>(t->text.size()));
                if (!ok) {
                    input_open = false;
                    break;
                }
            }
        auto now = Clock::now();
        // A window that has fallen behind gets nothing new until it catches up; the
        // server keeps what changed meanwhile for the next request.
        const bool behind = d.sink->backlog() >= kFrameBacklogBound;
        allow_update_requests(c, !behind);
        if (now >= last && now - last >= kRequestInterval) {
            if (!behind) {
                last = now;
                if (!SendFramebufferUpdateRequest(c, 0, 0, c->width, c->height, TRUE))
                    return EndReason{"Соединение с рабочим столом потеряно"};
            }
        }
        if (behind && (now < last_probe || now - last_probe >= kBehindProbeInterval)) {
            last_probe = now;
            if (!ask_for_size_change(c)) return EndReason{"Соединение с рабочим столом потеряно"};
        }
        bool ready = c->buffered > 0;
        if (!ready) {
            pollfd fds[2] = {{c->sock, POLLIN, 0}, {d.wake_fd, POLLIN, 0}};
            int n = ::poll(fds, 2, kIdleWaitMs);
            if (n < 0 && errno != EINTR) return EndReason{describe_vnc_error({VncErrorKind::Io, std::strerror(errno)})};
            if (n > 0 && (fds[1].revents & POLLIN)) wake_drain(d.wake_fd);
            ready = n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
        }
        if (!ready) continue;
        if (!HandleRFBServerMessage(c)) {
            auto e = session_error(d);
            return EndReason{describe_vnc_error(e), vnc_needs_password(e), is_vnc_blacklisted(e)};
        }
    }
}

VncError handshake_error(VncDesktop& d, bool timed_out) {
    if (timed_out) return {VncErrorKind::Own, std::string(kHandshakeSilent)};
    if (d.own_error) return {VncErrorKind::Own, *d.own_error};
    if (d.password_missing) return {VncErrorKind::NoPassword, {}};
    return classify_vnc_log(d.log_lines, true);
}

void finish_handshake(VncDesktop& d, std::optional<VncError> error) {
    {
        std::lock_guard lock(d.mutex);
        d.handshake_done = true;
        d.handshake_error = std::move(error);
        d.rfb_shut.reset();  // only a handshake under way is ended through it
    }
    d.handshake_notify.notify_all();
}

void desktop_thread(std::shared_ptr<VncDesktop> d) {
    install_log_routing();
    t_current = d.get();
    rfbClient* c = make_client(*d);
    if (!c) {
        ::close(d->rfb_fd);
        d->relay_stop->cancel();
        finish_handshake(*d, VncError{VncErrorKind::Connect, {}});
        return;
    }
    if (!rfbInitClient(c, nullptr, nullptr)) {  // frees the client and closes its socket
        bool timed_out;
        {
            std::lock_guard lock(d->mutex);
            timed_out = d->timed_out;
        }
        d->relay_stop->cancel();
        finish_handshake(*d, handshake_error(*d, timed_out));
        return;
    }
    // Our order of encodings, after the library's longer list.
    bool encodings_sent = send_encodings(c);
    finish_handshake(*d, encodings_sent ? std::nullopt : std::optional(VncError{VncErrorKind::NoEncoding, {}}));
    Go go;
    {
        std::unique_lock lock(d->mutex);
        d->cv.wait(lock, [&] { return d->go != Go::Wait; });
        go = d->go;
    }
    if (go == Go::Abort || !encodings_sent) {
        rfbClientCleanup(c);
        d->relay_stop->cancel();
        return;
    }
    d->live = true;
    if (d->pending_size) announce_size(*d, d->pending_size->first, d->pending_size->second);
    auto reason = run_vnc_session(*d, c);
    d->running->store(false);
    std::free(c->frameBuffer);
    c->frameBuffer = nullptr;
    rfbClientCleanup(c);
    d->relay_stop->cancel();
    disconnect_transport(d->transport);
    EndReason r = reason.value_or(EndReason{});
    // Gone before the window hears of the end: a window that looks again at once (to
    // reconnect) must not find the desktop still active.
    forget_desktop(d->desktop_id);
    remove_vnc_entry(d->desktop_id);
    d->frames_refused = false;  // the end notice goes out whatever the last send said
    send_message(*d, build_frame_message(FrameKind::Closed, r.needs_password ? 1 : 0, r.blacklisted ? 1 : 0, 0, 0,
                                         std::span(reinterpret_cast<const std::uint8_t*>(r.text.data()), r.text.size())));
    t_current = nullptr;
}

// Copies between the SSH channel and our end of the pair until either side ends or
// the desktop stops it.
asio::awaitable<void> relay_vnc(std::shared_ptr<ssh::Channel> channel, std::shared_ptr<asio::local::stream_protocol::socket> socket,
                                CancelWatch stop) {
    // The channel holds at most the desktop's window unread, not the bulk streams'.
    co_await ssh::relay_both_ways(*socket, *channel, stop, 64 * 1024, {}, kVncWindow);
}

}  // namespace

asio::awaitable<std::optional<VncOpenFailure>> open_vnc_session(const std::string& desktop_id_ref, const std::string& session_id_ref,
                                                                const std::string& host_ref, std::uint16_t port,
                                                                std::optional<DesktopTransport>& transport,
                                                                const std::shared_ptr<ssh::SshClient>& client_ref,
                                                                const std::optional<std::string>& password_ref,
                                                                FrameSinkPtr& sink_ref) {
    using namespace asio::experimental::awaitable_operators;
    const std::string desktop_id = desktop_id_ref, session_id = session_id_ref, host = host_ref;
    std::shared_ptr<ssh::SshClient> client = client_ref;
    auto d = std::make_shared<VncDesktop>();
    d->desktop_id = desktop_id;
    if (password_ref && !password_ref->empty()) d->password = *password_ref;
    d->sink = sink_ref;

    auto ch = co_await ssh::open_direct_tcpip_labelled(*client, fmt::format("канал до {}:{}", host, port), host, port);
    if (!ch) {
        disconnect_transport(transport);
        co_return VncOpenFailure{ch.error().message(), false, false};
    }
    std::shared_ptr<ssh::Channel> channel(std::move(*ch));

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        disconnect_transport(transport);
        co_return VncOpenFailure{fmt::format("Обрыв связи: {}", std::strerror(errno)), false, false};
    }
    d->rfb_fd = pair[0];
    d->rfb_shut = Fd(::fcntl(pair[0], F_DUPFD_CLOEXEC, 0));
    d->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int wake = d->wake_fd;
    // The queue keeps the desktop's record alive only through the wake descriptor's
    // owner, which outlives every push.
    std::weak_ptr<VncDesktop> weak = d;
    d->input = std::make_shared<InputQueue<VncInput>>([weak, wake] {
        if (auto alive = weak.lock()) {
            std::uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
        }
    });
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<asio::local::stream_protocol::socket>(ex, asio::local::stream_protocol(), pair[1]);
    auto [stop_signal, stop_watch] = CancelSignal::create();
    d->relay_stop = std::make_shared<CancelSignal>(std::move(stop_signal));
    Runtime::instance().spawn([channel, socket, w = std::move(stop_watch)]() mutable -> asio::awaitable<void> {
        co_await relay_vnc(channel, socket, w);
    });

    auto seen = d->handshake_notify.generation();
    std::thread(desktop_thread, d).detach();

    asio::steady_timer timer(ex);
    timer.expires_after(kHandshakeLimit);
    bool timed_out = false;
    while (true) {
        {
            std::lock_guard lock(d->mutex);
            if (d->handshake_done) break;
            if (timer.expiry() <= asio::steady_timer::clock_type::now() && !timed_out) {
                // A server that took the channel and says nothing: end the handshake
                // from our side, the thread then reports it.
                timed_out = d->timed_out = true;
                ::shutdown(d->rfb_shut.get(), SHUT_RDWR);
            }
        }
        boost::system::error_code e1, e2;
        if (timed_out) {
            co_await d->handshake_notify.async_wait(seen, asio::redirect_error(asio::use_awaitable, e1));
        } else {
            co_await (d->handshake_notify.async_wait(seen, asio::redirect_error(asio::use_awaitable, e1)) ||
                      timer.async_wait(asio::redirect_error(asio::use_awaitable, e2)));
        }
        seen = d->handshake_notify.generation();
    }
    std::optional<VncError> error;
    {
        std::lock_guard lock(d->mutex);
        error = d->handshake_error;
    }
    if (error) {
        {
            std::lock_guard lock(d->mutex);
            d->go = Go::Abort;
        }
        d->cv.notify_all();
        disconnect_transport(transport);
        bool black = is_vnc_blacklisted(*error);
        co_return VncOpenFailure{describe_vnc_error(*error), !black && vnc_needs_password(*error), black};
    }
    register_desktop(session_id, DesktopKind::Vnc, desktop_id);
    insert_vnc_desktop(desktop_id, VncDesktopEntry{d->input, d->running, d->sink});
    d->transport = std::move(transport);
    transport.reset();
    {
        std::lock_guard lock(d->mutex);
        d->go = Go::Run;
    }
    d->cv.notify_all();
    co_return std::nullopt;
}

}  // namespace vornik::desktop
