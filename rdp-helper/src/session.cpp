#include "session.hpp"

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/disp.h>
#include <freerdp/codecs.h>
#include <freerdp/error.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/input.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace vrdp {

using Clock = std::chrono::steady_clock;

std::string desktop_too_large(std::uint32_t w, std::uint32_t h) {
  return "сервер назвал размер экрана " + std::to_string(w) + "x" + std::to_string(h) +
         " - это больше, чем мы согласны держать в памяти";
}

std::optional<std::string> public_key_fingerprint(const std::string& pem, std::string& error) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!cert) {
    error = "TLS не установился: сертификат сервера не разбирается";
    return std::nullopt;
  }
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
  std::optional<std::string> out;
  if (!key || ((key->flags & ASN1_STRING_FLAG_BITS_LEFT) && (key->flags & 0x07) != 0)) {
    error = "из сертификата сервера не достать открытый ключ";
  } else {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(key->data, static_cast<std::size_t>(key->length), digest);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    std::string text(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '=') text.pop_back();
    out = "SHA256:" + text;
  }
  X509_free(cert);
  return out;
}

std::optional<std::string> logon_refusal(std::uint32_t code, int state) {
  switch (code) {
  case FREERDP_ERROR_AUTHENTICATION_FAILED:
  case FREERDP_ERROR_CONNECT_LOGON_FAILURE:
  case FREERDP_ERROR_CONNECT_WRONG_PASSWORD:
  case FREERDP_ERROR_CONNECT_NO_OR_MISSING_CREDENTIALS:
    return std::string(kLogonRefused);
  case FREERDP_ERROR_CONNECT_ACCESS_DENIED:
  case FREERDP_ERROR_INSUFFICIENT_PRIVILEGES:
  case FREERDP_ERROR_CONNECT_LOGON_TYPE_NOT_GRANTED:
    return "сервер не пускает эту учётную запись на рабочий стол";
  case FREERDP_ERROR_CONNECT_ACCOUNT_DISABLED: return "учётная запись на сервере отключена";
  case FREERDP_ERROR_CONNECT_ACCOUNT_LOCKED_OUT: return "учётная запись на сервере заблокирована";
  case FREERDP_ERROR_CONNECT_ACCOUNT_EXPIRED: return "срок учётной записи на сервере истёк";
  case FREERDP_ERROR_CONNECT_ACCOUNT_RESTRICTION: return "учётной записи сейчас нельзя войти: её ограничения на сервере";
  case FREERDP_ERROR_CONNECT_PASSWORD_EXPIRED:
  case FREERDP_ERROR_CONNECT_PASSWORD_CERTAINLY_EXPIRED:
  case FREERDP_ERROR_CONNECT_PASSWORD_MUST_CHANGE:
    return "срок пароля истёк - смените его на сервере";
  default: break;
  }
  // A server that refuses the NTLM answer often just drops the connection. FreeRDP then
  // has only a broken transport, and after a dropped CredSSP exchange it even connects
  // anew for a weaker security layer, which our handed-over socket cannot do: it ends
  // back in the initial state with a failed connect. Past the TLS handshake nothing else
  // makes it connect again, so both say that the logon was refused.
  const bool generic = code == FREERDP_ERROR_CONNECT_FAILED || code == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED ||
                       GET_FREERDP_ERROR_CLASS(code) == FREERDP_ERROR_ERRBASE_CLASS;
  if (generic && state == CONNECTION_STATE_NLA) return std::string(kLogonRefused);
  if (code == FREERDP_ERROR_CONNECT_FAILED && state == CONNECTION_STATE_INITIAL) return std::string(kLogonRefused);
  return std::nullopt;
}

static void notice(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(2, l.data(), l.size());
}

// Input events from the reader thread; the event handle wakes the main loop. Shared,
// because the reader thread is never waited for and may outlive the loop.
struct InputQueue {
  std::mutex mutex;
  std::deque<InputEvent> events;
  bool closed = false;
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~InputQueue() { CloseHandle(ready); }
  void push(InputEvent e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
    SetEvent(ready);
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    SetEvent(ready);
  }
  // Nothing when empty; `ended` reports that no more events will come.
  std::optional<InputEvent> pop(bool& ended) {
    std::lock_guard lock(mutex);
    ended = false;
    if (events.empty()) {
      ended = closed;
      if (!closed) ResetEvent(ready);
      return std::nullopt;
    }
    InputEvent e = events.front();
    events.pop_front();
    if (events.empty() && !closed) ResetEvent(ready);
    return e;
  }
};

static void run_input_reader(LineReader& reader, std::shared_ptr<InputQueue> queue) {
  std::string line;
  while (reader.read_line(line) == LineReader::Result::line && is_valid_utf8(line)) {
    auto e = parse_input_line(trim_input_line_end(line));
    if (!e) continue;
    queue->push(*e);
    if (std::holds_alternative<QuitEvent>(*e)) break;
  }
  queue->close();
}

struct BridgeContext {
  rdpContext base;
  SessionImpl* impl;
};

struct SessionImpl {
  BridgeOptions options;
  Secrets& secrets;
  WriterChannel& writer;
  std::atomic<bool>& writer_busy;
  std::string config_dir;

  freerdp* instance = nullptr;
  rdpContext* context = nullptr;
  int socket_fd = -1;
  bool socket_handed_over = false;

  // An error that a callback met; it is the session's final text.
  std::optional<std::string> failure;
  bool key_checked = false;
  bool connected = false;

  std::atomic<DispClientContext*> disp{nullptr};
  std::atomic<bool> disp_ready{false};

  ChangedRegions dirty;
  Clock::time_point last_paint{};   // when the server last changed the screen
  Clock::time_point dirty_since{};  // when the first change not handed over came
  InputState input_state;
  bool reactivating = false;
  pBitmapUpdate gdi_bitmap_update = nullptr;
  pSurfaceBits gdi_surface_bits = nullptr;
  Clock::time_point reactivation_deadline;

  SessionImpl(const BridgeOptions& o, Secrets& s, WriterChannel& w, std::atomic<bool>& b, std::string dir)
      : options(o), secrets(s), writer(w), writer_busy(b), config_dir(std::move(dir)) {}

  ~SessionImpl() {
    if (instance) {
      if (connected) {
        gdi_free(instance);
      }
      freerdp_context_free(instance);
      freerdp_free(instance);
    }
    if (socket_fd >= 0 && !socket_handed_over) ::close(socket_fd);
  }

  static SessionImpl* of(rdpContext* c) { return reinterpret_cast<BridgeContext*>(c)->impl; }
  static SessionImpl* of(freerdp* i) { return of(i->context); }

  void fail(std::string text) {
    if (!failure) failure = std::move(text);
  }

  std::uint32_t fb_width() const { return static_cast<std::uint32_t>(context->gdi->width); }
  std::uint32_t fb_height() const { return static_cast<std::uint32_t>(context->gdi->height); }

  void zero_framebuffer() {
    rdpGdi* gdi = context->gdi;
    if (gdi && gdi->primary_buffer) std::memset(gdi->primary_buffer, 0, std::size_t(gdi->stride) * gdi->height);
  }

  std::optional<std::string> open_relay() {
    socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string where = "не подключиться к локальному сокету " + std::to_string(*options.port) + ": ";
    if (socket_fd < 0) return where + std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*options.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return where + std::strerror(errno);
    int one = 1;
    (void)setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t sent = 0;
    const std::string& token = secrets.token;
    while (sent < token.size()) {
      ssize_t n = ::send(socket_fd, token.data() + sent, token.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::string("пропуск не ушёл приложению: ") + std::strerror(errno);
      }
      sent += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }

  bool configure() {
    rdpSettings* s = context->settings;
    const bool lan = options.network_profile == NetworkProfile::lan;
    bool ok = true;
    // FreeRDP takes an already connected socket when the host name is "|" and the
    // port is its descriptor, so the relay connection with its token stays ours.
    ok &= freerdp_settings_set_string(s, FreeRDP_ServerHostname, "|");
    ok &= freerdp_settings_set_uint32(s, FreeRDP_ServerPort, static_cast<UINT32>(socket_fd));
    // Keeps FreeRDP from creating its folder in the user's home.
    ok &= freerdp_settings_set_string(s, FreeRDP_ConfigPath, config_dir.c_str());
    ok &= freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, options.width);
    ok &= freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, options.height);
    ok &= freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, options.color_depth);
    ok &= freerdp_settings_set_uint32(s, FreeRDP_DesktopScaleFactor, 0);
    ok &= freerdp_settings_set_string(s, FreeRDP_Username, options.user.c_str());
    ok &= freerdp_settings_set_string(s, FreeRDP_Password, secrets.password.c_str());
    if (options.domain) ok &= freerdp_settings_set_string(s, FreeRDP_Domain, options.domain->c_str());
    ok &= freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, TRUE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_ExtSecurity, TRUE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_NegotiateSecurityLayer, TRUE);
    ok &= freerdp_settings_set_uint16(s, FreeRDP_TLSMinVersion, TLS1_2_VERSION);
    // Any certificate is accepted; its key is printed and bound into CredSSP.
    ok &= freerdp_settings_set_bool(s, FreeRDP_ExternalCertificateManagement, TRUE);
    ok &= freerdp_settings_set_string(s, FreeRDP_ClientHostname, "vornik");
    // The client build stays FreeRDP's own: xrdp never reactivates a client that
    // announces an old build, so a monitor layout would change nothing.
    ok &= freerdp_settings_set_uint32(s, FreeRDP_KeyboardType, 4);
    ok &= freerdp_settings_set_uint32(s, FreeRDP_KeyboardSubType, 0);
    ok &= freerdp_settings_set_uint32(s, FreeRDP_KeyboardFunctionKey, 12);
    ok &= freerdp_settings_set_uint32(s, FreeRDP_KeyboardLayout, 0);
    ok &= freerdp_settings_set_uint32(s, FreeRDP_ConnectionType,
                                      lan ? CONNECTION_TYPE_LAN : CONNECTION_TYPE_BROADBAND_LOW);
    ok &= freerdp_settings_set_bool(s, FreeRDP_DrawAllowDynamicColorFidelity, lan ? FALSE : TRUE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_DrawAllowColorSubsampling, lan ? FALSE : TRUE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_RemoteFxCodec, FALSE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_NSCodec, FALSE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, FALSE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_RemoteApplicationMode, FALSE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_AutoLogonEnabled, options.autologon ? TRUE : FALSE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_AudioPlayback, FALSE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_AudioCapture, FALSE);
    ok &= freerdp_settings_set_uint32(s, FreeRDP_PerformanceFlags,
                                      options.economy ? 0x2F : 0x86);
    freerdp_performance_flags_split(s);
    ok &= freerdp_settings_set_bool(s, FreeRDP_CompressionEnabled, FALSE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_SupportMultitransport, FALSE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_NetworkAutoDetect, FALSE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_SupportHeartbeatPdu, FALSE);
    // Without this FreeRDP asks for the device-redirection channel, which is not shipped.
    ok &= freerdp_settings_set_bool(s, FreeRDP_DeviceRedirection, FALSE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_SupportDynamicChannels, TRUE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_SupportDisplayControl, TRUE);
    // The desktop changes size only through a reactivation that the server starts.
    ok &= freerdp_settings_set_bool(s, FreeRDP_DesktopResize, TRUE);
    ok &= freerdp_settings_set_bool(s, FreeRDP_FastPathInput, TRUE);
    // FreeRDP runs a server's reactivation inside one call and gives up after this
    // long: the 15 s that a server has to bring the session back.
    ok &= freerdp_settings_set_uint32(s, FreeRDP_TcpAckTimeout, 15000);
    if (TIME_ZONE_INFORMATION* tz = s->ClientTimeZone) std::memset(tz, 0, sizeof *tz);
    return ok;
  }

  // --- FreeRDP callbacks -------------------------------------------------------------

  static BOOL pre_connect(freerdp* instance) {
    rdpContext* c = instance->context;
    PubSub_SubscribeChannelConnected(c->pubSub, on_channel_connected);
    PubSub_SubscribeChannelDisconnected(c->pubSub, on_channel_disconnected);
    PubSub_SubscribeActivated(c->pubSub, on_activated);
    return freerdp_client_load_addins(c->channels, c->settings);
  }

  static BOOL post_connect(freerdp* instance) {
    SessionImpl* self = of(instance);
    rdpSettings* s = instance->settings;
    const UINT32 w = s->DesktopWidth, h = s->DesktopHeight;
    // The size goes out first, so the desktop program sees it before a refusal.
    queue_message(self->writer, make_resize(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)));
    if (std::uint64_t(w) * h > kMaxDesktopPixels) {
      self->fail(desktop_too_large(w, h));
      return FALSE;
    }
    if (!gdi_init(instance, PIXEL_FORMAT_RGBA32)) return FALSE;
    self->connected = true;
    self->zero_framebuffer();
    rdpPointer pointer{};
    pointer.size = sizeof(rdpPointer);
    pointer.New = [](rdpContext*, rdpPointer*) -> BOOL { return TRUE; };
    pointer.Free = [](rdpContext*, rdpPointer*) {};
    pointer.Set = [](rdpContext*, const rdpPointer*) -> BOOL { return TRUE; };
    pointer.SetNull = [](rdpContext*) -> BOOL { return TRUE; };
    pointer.SetDefault = [](rdpContext*) -> BOOL { return TRUE; };
    pointer.SetPosition = [](rdpContext*, UINT32, UINT32) -> BOOL { return TRUE; };
    graphics_register_pointer(instance->context->graphics, &pointer);
    instance->update->BeginPaint = begin_paint;
    instance->update->EndPaint = end_paint;
    instance->update->DesktopResize = desktop_resize;
    // Graphics sent while the server reactivates the session are dropped: the
    // framebuffer is replaced when the new activation ends.
    self->gdi_bitmap_update = instance->update->BitmapUpdate;
    instance->update->BitmapUpdate = [](rdpContext* c, const BITMAP_UPDATE* u) -> BOOL {
      SessionImpl* me = of(c);
      if (me->reactivating || freerdp_get_state(c) != CONNECTION_STATE_ACTIVE) return TRUE;
      return me->gdi_bitmap_update(c, u);
    };
    self->gdi_surface_bits = instance->update->SurfaceBits;
    instance->update->SurfaceBits = [](rdpContext* c, const SURFACE_BITS_COMMAND* u) -> BOOL {
      SessionImpl* me = of(c);
      if (me->reactivating || freerdp_get_state(c) != CONNECTION_STATE_ACTIVE) return TRUE;
      return me->gdi_surface_bits(c, u);
    };
    return TRUE;
  }

  static int verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16,
                                DWORD) {
    SessionImpl* self = of(instance);
    std::string error;
    auto fp = public_key_fingerprint(std::string(reinterpret_cast<const char*>(data), length), error);
    if (!fp) {
      self->fail(error);
      return 0;
    }
    notice("открытый ключ сервера: " + *fp);
    // Before anything of the login leaves: with TLS alone the password follows in the
    // clear inside this TLS, and CredSSP would answer the server's challenge.
    const bool refused = self->options.server_key && *self->options.server_key != *fp;
    queue_message(self->writer, make_frame_message(kServerKey, refused ? 1 : 0, 0, 0, 0,
                                                   std::span(reinterpret_cast<const std::uint8_t*>(fp->data()), fp->size())));
    if (refused) {
      self->fail(std::string(kServerKeyRefused));
      return 0;
    }
    self->key_checked = true;
    return 2;  // accepted for this session; the desktop program keeps it
  }

  static BOOL begin_paint(rdpContext* c) {
    rdpGdi* gdi = c->gdi;
    gdi->primary->hdc->hwnd->invalid->null = TRUE;
    gdi->primary->hdc->hwnd->ninvalid = 0;
    return TRUE;
  }

  static BOOL end_paint(rdpContext* c) {
    SessionImpl* self = of(c);
    rdpGdi* gdi = c->gdi;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    if (!hwnd->invalid->null && !self->reactivating) {
      if (self->dirty.empty()) self->dirty_since = Clock::now();
      for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
        const GDI_RGN& r = hwnd->cinvalid[i];
        if (r.w <= 0 || r.h <= 0) continue;
        auto clipped = clip_rect(r.x, r.y, std::int64_t(r.x) + r.w - 1, std::int64_t(r.y) + r.h - 1,
                                 self->fb_width(), self->fb_height());
        if (clipped) self->dirty.add_region(*clipped);
      }
      self->last_paint = Clock::now();
    }
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
  }

  static BOOL desktop_resize(rdpContext* c) {
    SessionImpl* self = of(c);
    const UINT32 w = c->settings->DesktopWidth, h = c->settings->DesktopHeight;
    // Checked before the framebuffer is reallocated.
    if (std::uint64_t(w) * h > kMaxDesktopPixels) {
      self->fail(desktop_too_large(w, h));
      return FALSE;
    }
    if (!gdi_resize(c->gdi, w, h)) return FALSE;
    // The bitmap decoders are sized to the desktop; a larger one needs larger ones.
    if (!freerdp_client_codecs_reset(c->codecs, FREERDP_CODEC_ALL, w, h)) return FALSE;
    self->zero_framebuffer();
    self->dirty.clear();
    if (!self->reactivating && freerdp_get_state(c) == CONNECTION_STATE_ACTIVE)
      queue_message(self->writer, make_resize(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)));
    return TRUE;
  }

  // Called after every batch of server data: a session that left the active state
  // was deactivated by the server, which has 15 s to bring it back.
  void watch_deactivation() {
    if (connected && !reactivating && freerdp_get_state(context) != CONNECTION_STATE_ACTIVE) {
      reactivating = true;
      reactivation_deadline = Clock::now() + std::chrono::seconds(15);
      dirty.clear();
    }
  }

  static void on_activated(void* ctx, ActivatedEventArgs* e) {
    SessionImpl* self = of(static_cast<rdpContext*>(ctx));
    if (e->firstActivation || !self->connected) return;
    self->reactivating = false;
    rdpSettings* s = self->context->settings;
    const UINT32 chunk = s->VirtualChannelChunkSize;
    if (chunk < 1600 || chunk > 16256) {
      self->fail("сервер назвал недопустимый размер куска канала");
      return;
    }
    const UINT32 w = s->DesktopWidth, h = s->DesktopHeight;
    if (std::uint64_t(w) * h > kMaxDesktopPixels) {
      self->fail(desktop_too_large(w, h));
      return;
    }
    if ((self->fb_width() != w || self->fb_height() != h) &&
        (!gdi_resize(self->context->gdi, w, h) ||
         !freerdp_client_codecs_reset(self->context->codecs, FREERDP_CODEC_ALL, w, h))) {
      self->fail("пересогласование после смены размера не прошло: кадр нового размера не создан");
      return;
    }
    self->zero_framebuffer();
    self->dirty.clear();
    queue_message(self->writer, make_resize(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)));
  }

  // Runs on the dynamic-channel thread.
  static void on_channel_connected(void* ctx, ChannelConnectedEventArgs* e) {
    SessionImpl* self = of(static_cast<rdpContext*>(ctx));
    if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) != 0) return;
    auto* disp = static_cast<DispClientContext*>(e->pInterface);
    disp->custom = self;
    disp->DisplayControlCaps = [](DispClientContext* d, UINT32, UINT32, UINT32) -> UINT {
      // Nothing is answered; from now on layouts may be sent.
      static_cast<SessionImpl*>(d->custom)->disp_ready = true;
      return CHANNEL_RC_OK;
    };
    self->disp = disp;
  }

  static void on_channel_disconnected(void* ctx, ChannelDisconnectedEventArgs* e) {
    SessionImpl* self = of(static_cast<rdpContext*>(ctx));
    if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) != 0) return;
    self->disp = nullptr;
    self->disp_ready = false;
  }

  // --- connection -----------------------------------------------------------------

  std::optional<std::string> connect(std::chrono::seconds limit) {
    if (auto error = open_relay()) return error;
    freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0);
    instance = freerdp_new();
    if (!instance) return std::string("соединение не установилось: FreeRDP не создался");
    instance->ContextSize = sizeof(BridgeContext);
    instance->PreConnect = pre_connect;
    instance->PostConnect = post_connect;
    instance->VerifyX509Certificate = verify_certificate;
    if (!freerdp_context_new(instance)) {
      freerdp_free(instance);
      instance = nullptr;
      return std::string("соединение не установилось: FreeRDP не создался");
    }
    context = instance->context;
    reinterpret_cast<BridgeContext*>(context)->impl = this;
    if (!configure()) return std::string("соединение не установилось: настройки не приняты");
    // The password now lives in the settings only.
    std::fill(secrets.password.begin(), secrets.password.end(), '\0');
    secrets.password.clear();

    // FreeRDP's abort is not seen by a blocking read, so the watchdog also shuts the
    // socket down, through a descriptor of our own that keeps it from being reused.
    const int watch_fd = fcntl(socket_fd, F_DUPFD_CLOEXEC, 3);
    std::mutex m;
    std::condition_variable cv;
    bool done = false, expired = false;
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, limit, [&] { return done; })) {
        expired = true;
        freerdp_abort_connect(instance);
        if (watch_fd >= 0) ::shutdown(watch_fd, SHUT_RDWR);
      }
    });
    socket_handed_over = true;
    const BOOL ok = freerdp_connect(instance);
    const CONNECTION_STATE state_at_end = freerdp_get_state(context);
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    if (watch_fd >= 0) ::close(watch_fd);
    if (ok && !failure) return std::nullopt;
    if (failure) return failure;
    if (expired) return std::string("сервер не довёл подключение до конца за 30 с");
    const UINT32 code = freerdp_get_last_error(context);
    const std::string text = freerdp_get_last_error_string(code);
    if (!key_checked) {
      if (code == FREERDP_ERROR_TLS_CONNECT_FAILED) return "TLS не установился: " + text;
      return "рукопожатие RDP не прошло: " + text;
    }
    if (auto refused = logon_refusal(code, state_at_end)) return "соединение не установилось: " + *refused;
    return "соединение не установилось: " + text;
  }

  // --- session loop -----------------------------------------------------------------

  // `took` is how long the failed call into FreeRDP ran.
  std::string server_error(Clock::duration took = {}) {
    if (failure) return *failure;
    const UINT32 code = freerdp_get_last_error(context);
    const std::string text = freerdp_get_last_error_string(code);
    if (GET_FREERDP_ERROR_CLASS(code) == FREERDP_ERROR_ERRINFO_CLASS)
      return "сервер завершил сеанс: " + text;
    if (reactivating || freerdp_get_state(context) != CONNECTION_STATE_ACTIVE) {
      if (took >= std::chrono::seconds(15))
        return "сервер не закончил пересогласование после смены размера за 15 с";
      return "пересогласование после смены размера не прошло: " + text;
    }
    if (code == FREERDP_ERROR_SUCCESS) return "сервер завершил сеанс: server initiated disconnect";
    return "связь с сервером прервалась: " + text;
  }

  // False while the writer still works on the last batch: nothing is handed over.
  bool tick() {
    if (writer_busy.load(std::memory_order_acquire)) return false;
    std::vector<RegionPixels> batch;
    rdpGdi* gdi = context->gdi;
    for (const Region& r : dirty.take()) {
      // Clipped again: the framebuffer may have shrunk since the region came in.
      auto c = clip_region(r, fb_width(), fb_height());
      if (!c) continue;
      const std::uint32_t w = std::uint32_t(c->right - c->left) + 1, h = std::uint32_t(c->bottom - c->top) + 1;
      RegionPixels rp{*c, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
      for (std::uint32_t row = 0; row < h; ++row)
        std::memcpy(rp.pixels.data() + std::size_t(row) * w * 4,
                    gdi->primary_buffer + std::size_t(c->top + row) * gdi->stride + std::size_t(c->left) * 4,
                    std::size_t(w) * 4);
      batch.push_back(std::move(rp));
    }
    if (batch.empty()) return true;
    writer_busy.store(true, std::memory_order_release);
    writer.send(FramesItem{std::move(batch)});
    return true;
  }

  std::optional<std::string> send_input(const InputEvent& e) {
    std::vector<FastPathEvent> out;
    input_state.translate(e, out);
    rdpInput* in = context->input;
    for (const FastPathEvent& f : out) {
      BOOL ok;
      if (auto* m = std::get_if<MouseOut>(&f)) {
        const bool wheel = m->flags & (kPtrWheel | kPtrHWheel);
        ok = freerdp_input_send_mouse_event(in, wheel ? wheel_flags(*m) : m->flags, m->x, m->y);
      } else {
        const auto& k = std::get<KeyOut>(f);
        UINT16 flags = (k.flags & kKbdRelease) ? KBD_FLAGS_RELEASE : KBD_FLAGS_DOWN;
        if (k.flags & kKbdExtended) flags |= KBD_FLAGS_EXTENDED;
        ok = freerdp_input_send_keyboard_event(in, flags, k.code);
      }
      if (!ok)
        return "ввод не ушёл на сервер: " + std::string(freerdp_get_last_error_string(freerdp_get_last_error(context)));
    }
    return std::nullopt;
  }

  std::optional<std::string> resize(const ResizeEvent& e) {
    const MonitorSize size = clamp_resize(e.width, e.height);
    if (size.width == fb_width() && size.height == fb_height()) return std::nullopt;
    DispClientContext* d = disp.load();
    if (!d) {
      notice("сервер не поддержал канал управления экраном - размер не сменить");
      return std::nullopt;
    }
    if (!disp_ready.load()) {
      notice("канал управления экраном ещё не готов - размер не сменить");
      return std::nullopt;
    }
    DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
    layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
    layout.Width = size.width;
    layout.Height = size.height;
    layout.Orientation = size.landscape ? ORIENTATION_LANDSCAPE : ORIENTATION_PORTRAIT;
    const UINT rc = d->SendMonitorLayout(d, 1, &layout);
    if (rc == CHANNEL_RC_OK) return std::nullopt;
    if (rc == ERROR_INVALID_PARAMETER || rc == ERROR_INVALID_DATA || rc == CHANNEL_RC_NO_MEMORY)
      return "смена размера не собралась: код " + std::to_string(rc);
    return "смена размера не ушла: код " + std::to_string(rc);
  }

  static constexpr auto kBusyWriterRecheck = std::chrono::milliseconds(2);
  // A server sends each screen as a burst of updates about a period apart, at a phase
  // of its own. Ticks on a fixed grid cut those bursts at random places: a tick falls
  // inside one and hands over half a screen, or two screens end between two ticks and
  // the first is never shown (a sixth of a 30-a-second flood was lost so). So the
  // ticks follow the server: one is due once changes have come and the server has
  // then been quiet kServerQuiet (three quarters of a period after they came at the
  // latest), while the hand-overs keep to one a period over any stretch of time: a
  // period without one lets the next come early, by at most a period.
  static constexpr auto kServerQuiet = std::chrono::milliseconds(3);

  Clock::time_point tick_ready_at(Clock::time_point allowed, Clock::duration period) const {
    const auto from = std::max(allowed, dirty_since);
    return std::min(std::max(from, last_paint + kServerQuiet), from + period * 3 / 4);
  }

  std::optional<std::string> run(LineReader& input, int tick_ms) {
    auto queue = std::make_shared<InputQueue>();
    std::thread(run_input_reader, std::ref(input), queue).detach();
    bool input_open = true;
    const auto period = std::chrono::milliseconds(tick_ms);
    // `paced` moves a period on with every hand-over (from now, when it lags behind);
    // the next hand-over may come once the clock is within a period of it.
    auto paced = Clock::now();
    auto next_tick = paced;
    std::minstd_rand random(std::random_device{}());

    // The connection sequence may have read past its last PDU (a server that
    // reactivates at once, say): those bytes sit in the TLS layer, and the socket
    // alone would never wake us for them.
    if (!failure) {
      const auto began = Clock::now();
      if (!freerdp_check_event_handles(context) || freerdp_shall_disconnect(instance))
        return server_error(Clock::now() - began);
      watch_deactivation();
    }

    for (;;) {
      if (failure) return failure;
      HANDLE handles[MAXIMUM_WAIT_OBJECTS];
      const DWORD server_count = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS - 1);
      if (server_count == 0) return server_error();
      DWORD count = server_count;
      const bool serve_input = input_open && !reactivating;
      if (serve_input) handles[count++] = queue->ready;
      const auto now = Clock::now();
      DWORD timeout = INFINITE;
      auto until = [&](Clock::time_point t) {
        return t <= now ? DWORD(0)
                        : DWORD(std::chrono::ceil<std::chrono::milliseconds>(t - now).count());
      };
      if (reactivating) timeout = until(reactivation_deadline);
      else if (!dirty.empty()) timeout = until(tick_ready_at(next_tick, period));
      if (WaitForMultipleObjects(count, handles, FALSE, timeout) == WAIT_FAILED)
        return std::string("связь с сервером прервалась: ожидание не удалось");

      const auto woke = Clock::now();
      if (reactivating && woke >= reactivation_deadline)
        return std::string("сервер не закончил пересогласование после смены размера за 15 с");
      const bool ready[3] = {
          !reactivating && !dirty.empty() && woke >= tick_ready_at(next_tick, period),
          WaitForMultipleObjects(server_count, handles, FALSE, 0) != WAIT_TIMEOUT,
          serve_input && WaitForSingleObject(queue->ready, 0) == WAIT_OBJECT_0,
      };
      // Polling starts at a random source, so one always ready cannot starve the others.
      const int first = static_cast<int>(random() % 3);
      for (int k = 0; k < 3; ++k) {
        const int source = (first + k) % 3;
        if (!ready[source]) continue;
        if (source == 0) {
          // Missed ticks are skipped: an idle while saves at most one. A tick that found
          // the writer still busy looks again shortly instead, so a screen that is ready
          // goes out once the writer is free rather than a whole period later (a skipped
          // period is a screen the window never shows).
          if (tick()) {
            paced = std::max(paced, woke) + period;
            next_tick = paced - period;
          } else {
            next_tick = woke + kBusyWriterRecheck;
          }
        } else if (source == 1) {
          const auto began = Clock::now();
          if (!freerdp_check_event_handles(context) || freerdp_shall_disconnect(instance))
            return server_error(Clock::now() - began);
          watch_deactivation();
        } else {
          bool ended = false;
          auto e = queue->pop(ended);
          if (ended) input_open = false;
          if (!e) break;
          if (std::holds_alternative<QuitEvent>(*e)) {
            freerdp_disconnect(instance);
            return std::nullopt;
          }
          if (auto* r = std::get_if<ResizeEvent>(&*e)) {
            if (auto error = resize(*r)) return error;
          } else if (std::holds_alternative<RefreshEvent>(*e)) {
            dirty.clear();
            queue_message(writer, make_resize(static_cast<std::uint16_t>(fb_width()),
                                              static_cast<std::uint16_t>(fb_height())));
            if (auto full = clip_rect(0, 0, std::int64_t(fb_width()) - 1, std::int64_t(fb_height()) - 1,
                                      fb_width(), fb_height()))
              dirty.add_region(*full);
          } else if (auto error = send_input(*e)) {
            return error;
          }
        }
        break;
      }
    }
  }
};

Session::Session(const BridgeOptions& options, Secrets& secrets, WriterChannel& writer,
                 std::atomic<bool>& writer_busy, std::string config_dir)
    : impl_(std::make_unique<SessionImpl>(options, secrets, writer, writer_busy, std::move(config_dir))) {}
Session::~Session() = default;

std::optional<std::string> Session::connect(std::chrono::seconds limit) { return impl_->connect(limit); }
std::optional<std::string> Session::run(LineReader& input, int tick_ms) { return impl_->run(input, tick_ms); }

}  // namespace vrdp
