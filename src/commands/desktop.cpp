// Remote desktops: which one a session shows, the RDP and VNC desktops and their
// input, and the setup of desktop servers.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "app/app.hpp"
#include "commands/register.hpp"
#include "desktop/rdp_bridge.hpp"
#include "desktop/rdp_capture.hpp"
#include "desktop/registry.hpp"
#include "desktop/setup.hpp"
#include "desktop/transport.hpp"
#include "desktop/vnc.hpp"
#include "host/host.hpp"
#include "policy/allow_list.hpp"
#include "policy/session_actions.hpp"
#include "store/diagnostic_log.hpp"
#include "ssh/connection.hpp"
#include "ssh/known_hosts.hpp"
#include "term/session.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

namespace {

constexpr std::string_view kNotConnected = "Сессия не подключена";

Error vnc_refusal(const desktop::VncOpenFailure& f) { return Error::with_value(f.message, f.to_json()); }

asio::awaitable<Result<Json>> vnc_open(const std::shared_ptr<AppState>& state_ref, const std::string& session_ref,
                                       const std::optional<std::string>& host_ref, const std::optional<std::uint16_t>& port_ref,
                                       const std::optional<std::string>& password_ref, const FrameChannel& channel_ref) {
    auto state = state_ref;
    const std::string session_id = session_ref;
    const std::string host = host_ref.value_or("127.0.0.1");
    const std::uint16_t port = port_ref.value_or(5900);
    const std::optional<std::string> password = password_ref;
    const FrameChannel channel = channel_ref;
    auto conn = term::find_ssh_connection(*state, session_id);
    if (!conn) {
        if (auto* h = host::active_host()) h->close_frame_channel(channel.window, channel.id);
        co_return std::unexpected(vnc_refusal({std::string(kNotConnected), false, false}));
    }
    desktop::close_session_desktop(session_id);
    const std::string desktop_id = desktop::new_vnc_desktop_id();
    auto transport = co_await desktop::open_desktop_transport(conn->server_id, desktop::kVncWindow, false);
    if (auto refused = policy::check_host_allowed(host, "рабочий стол VNC")) {
        transport.reset();  // released without a goodbye: nothing was sent on it
        if (auto* h = host::active_host()) h->close_frame_channel(channel.window, channel.id);
        co_return std::unexpected(vnc_refusal({*refused, false, false}));
    }
    Json detail{{"host", host}, {"port", port}};
    std::shared_ptr<ssh::SshClient> client = transport ? transport->client : conn->client;
    auto sink = std::make_shared<desktop::FrameSink>(host::active_host(), channel);
    auto failure = co_await desktop::open_vnc_session(desktop_id, session_id, host, port, transport, client, password, sink);
    policy::record_session_action(session_id, "vnc.open", detail,
                                  failure ? std::optional<std::string>(failure->message) : std::nullopt);
    if (failure) co_return std::unexpected(vnc_refusal(*failure));
    co_return Json(desktop_id);
}

// `opts` of rdp_open: the request with its defaults applied; a null member counts as
// absent, other keys are ignored.
struct RdpOpenRequest {
    std::string host = "127.0.0.1";
    std::uint16_t port = 3389;
    std::string user;
    std::string password;
    std::optional<std::string> domain;
    std::uint16_t width = 1280;
    std::uint16_t height = 800;
    std::uint16_t color_depth = 16;
    bool economy = true;
    bool autologon = true;
    std::optional<std::string> profile;
    // The server key the user accepted in place of the pinned one.
    std::optional<std::string> server_key;
};

// "SHA256:" and 43 characters of unpadded Base64, as the bridge prints a key.
bool is_key_fingerprint(std::string_view t) {
    constexpr std::string_view prefix = "SHA256:";
    if (!t.starts_with(prefix) || t.size() != prefix.size() + 43) return false;
    return std::all_of(t.begin() + prefix.size(), t.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

std::optional<std::string> pinned_key(const std::string& label) {
    if (label.empty()) return std::nullopt;
    for (const auto& k : ssh::read_known_hosts(ssh::default_known_hosts_storage()))
        if (k.host == label) return k.fingerprint;
    return std::nullopt;
}

struct RdpOpenParam {
    using type = RdpOpenRequest;
    const char* key;
    std::string signature() const { return std::string(key) + ":obj"; }
    Decoded<RdpOpenRequest> decode(const DecodeContext& ctx) const {
        auto found = decode::find(ctx, key);
        if (found.bytes) return std::unexpected(decode::invalid_args(ctx, key, decode::bytes_payload(ctx, key)));
        if (found.value == nullptr) return std::unexpected(decode::invalid_args(ctx, key, decode::missing_key(ctx, key)));
        const Json& v = *found.value;
        if (!v.is_object()) return std::unexpected(decode::invalid_args(ctx, key, decode::invalid_type(v, "struct OpenRequest")));
        RdpOpenRequest r;
        std::optional<std::string> cause;
        auto member = [&](const char* name) -> const Json* {
            const Json* m = find_member(v, name);
            return m && !m->is_null() ? m : nullptr;
        };
        auto text = [&](const char* name, bool required, auto&& store) {
            if (cause) return;
            const Json* m = member(name);
            if (!m) {
                if (required) cause = fmt::format("missing field `{}`", name);
                return;
            }
            auto t = decode::as_text(*m);
            if (!t) cause = t.error();
            else store(std::move(*t));
        };
        auto u16 = [&](const char* name, std::uint16_t& out) {
            if (cause) return;
            if (const Json* m = member(name)) {
                auto n = decode::as_uint(*m, 65535, "u16");
                if (!n) cause = n.error();
                else out = static_cast<std::uint16_t>(*n);
            }
        };
        auto flag = [&](const char* name, bool& out) {
            if (cause) return;
            if (const Json* m = member(name)) {
                auto b = decode::as_bool(*m);
                if (!b) cause = b.error();
                else out = *b;
            }
        };
        text("host", false, [&](std::string t) { r.host = std::move(t); });
        u16("port", r.port);
        text("user", true, [&](std::string t) { r.user = std::move(t); });
        text("password", true, [&](std::string t) { r.password = std::move(t); });
        text("domain", false, [&](std::string t) { r.domain = std::move(t); });
        u16("width", r.width);
        u16("height", r.height);
        u16("colorDepth", r.color_depth);
        flag("economy", r.economy);
        flag("autologon", r.autologon);
        text("networkProfile", false, [&](std::string t) { r.profile = std::move(t); });
        text("serverKey", false, [&](std::string t) { r.server_key = std::move(t); });
        if (cause) return std::unexpected(decode::invalid_args(ctx, key, *cause));
        return r;
    }
};

void release_channel(const FrameChannel& channel) {
    if (auto* h = host::active_host()) h->close_frame_channel(channel.window, channel.id);
}

asio::awaitable<Result<Json>> rdp_open(const std::shared_ptr<AppState>& state_ref, const std::string& session_ref,
                                       const RdpOpenRequest& req_ref, const FrameChannel& channel_ref) {
    auto state = state_ref;
    const std::string session_id = session_ref;
    RdpOpenRequest req = req_ref;
    const FrameChannel channel = channel_ref;
    auto conn = term::find_ssh_connection(*state, session_id);
    if (!conn) {
        release_channel(channel);
        co_return fail(std::string(kNotConnected));
    }
    desktop::close_session_desktop(session_id);
    const std::string profile = req.profile.value_or("vpn");
    if (profile != "vpn" && profile != "lan") {
        release_channel(channel);
        co_return fail(fmt::format("неизвестный профиль сети RDP: {}", profile));
    }
    // A line break would move the token to a later input line of the bridge, which the
    // relay then refuses long after we answered with an id.
    if (req.password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        release_channel(channel);
        co_return fail(std::string(desktop::kRdpPasswordLineBreak));
    }
    if (req.server_key && !is_key_fingerprint(*req.server_key)) {
        release_channel(channel);
        co_return fail(fmt::format("непонятный отпечаток ключа сервера: {}", *req.server_key));
    }
    if (auto refused = policy::check_host_allowed(req.host, "рабочий стол RDP")) {
        release_channel(channel);
        co_return fail(*refused);
    }
    const bool lan = profile == "lan";
    desktop::RdpStart start;
    start.desktop_id = desktop::new_rdp_desktop_id();
    const std::uint32_t window = lan ? 1024 * 1024 : 128 * 1024;
    auto transport = co_await desktop::open_desktop_transport(conn->server_id, window, !lan);
    Json detail{{"host", req.host}, {"port", req.port}, {"user", req.user}, {"domain", req.domain ? Json(*req.domain) : Json(nullptr)}};
    start.session_id = session_id;
    start.user = req.user;
    start.password = std::move(req.password);
    start.domain = req.domain;
    start.target.host = req.host;
    start.target.port = req.port;
    start.target.client = transport ? transport->client : conn->client;
    start.target.transport = std::move(transport);
    start.target.window = window;
    start.channel = channel;
    start.width = req.width;
    start.height = req.height;
    start.color_depth = req.color_depth;
    start.economy = req.economy;
    start.autologon = req.autologon;
    start.profile = lan ? desktop::RdpProfile::Lan : desktop::RdpProfile::Vpn;
    start.key_label = desktop::rdp_key_label(conn->known_hosts_key, req.host, req.port);
    start.pinned_key = pinned_key(start.key_label);
    start.accepted_key = req.server_key;
    auto failed = co_await desktop::start_rdp_bridge(start);
    policy::record_session_action(session_id, "rdp.open", detail, failed);
    if (failed) co_return fail(*failed);
    co_return Json(start.desktop_id);
}

// The session's connection, or the refusal every setup command answers without one.
Result<std::shared_ptr<ssh::SshConnection>> setup_connection(AppState& state, const std::string& session_id) {
    auto conn = term::find_ssh_connection(state, session_id);
    if (!conn) return fail(std::string(kNotConnected));
    return conn;
}

}  // namespace

void register_desktop_commands(CommandTable& t) {
    t.sync("desktop_active", params(p::Text{"sessionId"}), [](std::string session_id) -> Result<Json> {
        auto d = desktop::find_session_desktop(session_id);
        if (!d) return Json(nullptr);
        return Json{{"kind", d->kind == desktop::DesktopKind::Vnc ? "vnc" : "rdp"},
                    {"id", d->id},
                    {"width", d->width},
                    {"height", d->height}};
    });
    t.async("rdp_open", params(p::State{}, p::Text{"sessionId"}, RdpOpenParam{"opts"}, p::Channel{"onFrame"}),
            [](std::shared_ptr<AppState> state, std::string session_id, RdpOpenRequest req,
               FrameChannel channel) -> asio::awaitable<Result<Json>> {
                co_return co_await rdp_open(state, session_id, req, channel);
            });
    t.sync("rdp_pointer", params(p::Text{"id"}, p::U16{"x"}, p::U16{"y"}, p::U8{"buttons"}),
           [](std::string id, std::uint16_t x, std::uint16_t y, std::uint8_t buttons) -> Result<Json> {
               desktop::send_rdp_input(id, fmt::format("p {} {} {}\n", x, y, buttons));
               return Json(nullptr);
           });
    t.sync("rdp_key", params(p::Text{"id"}, p::U16{"code"}, p::Bool{"down"}),
           [](std::string id, std::uint16_t code, bool down) -> Result<Json> {
               desktop::send_rdp_input(id, fmt::format("k {} {}\n", code, down ? 1 : 0));
               return Json(nullptr);
           });
    t.sync("rdp_wheel", params(p::Text{"id"}, p::Bool{"vertical"}, p::I16{"delta"}),
           [](std::string id, bool vertical, std::int16_t delta) -> Result<Json> {
               if (delta != 0) desktop::send_rdp_input(id, fmt::format("w {} {}\n", vertical ? 1 : 0, delta));
               return Json(nullptr);
           });
    t.sync("rdp_secure_attention", params(p::Text{"id"}), [](std::string id) -> Result<Json> {
        // One item, so nothing queued meanwhile lands between the six lines.
        desktop::send_rdp_input(id, "k 29 1\nk 56 1\nk 57427 1\nk 57427 0\nk 56 0\nk 29 0\n");
        return Json(nullptr);
    });
    t.sync("rdp_resize", params(p::Text{"id"}, p::U16{"width"}, p::U16{"height"}),
           [](std::string id, std::uint16_t width, std::uint16_t height) -> Result<Json> {
               desktop::send_rdp_input(id, fmt::format("s {} {}\n", width, height));
               return Json(nullptr);
           });
    t.sync("rdp_close", params(p::Text{"id"}), [](std::string id) -> Result<Json> {
        desktop::close_rdp_desktop(id);
        return Json(nullptr);
    });
    t.sync("rdp_capture", params(p::Window{}, p::AppHandle{}, p::Text{"id"}, p::Bool{"on"}),
           [](WindowRef window, App& app, std::string id, bool on) -> Result<Json> {
               return Json(desktop::rdp_capture(app, window.label, id, on));
           });
    t.sync("rdp_note", params(p::Text{"line"}), [](std::string line) -> Result<Json> {
        store::append_diagnostic_log(fmt::format("интерфейс: {}", line));
        return Json(nullptr);
    });
    t.sync("rdp_attach", params(p::Text{"id"}, p::Channel{"onFrame"}), [](std::string id, FrameChannel channel) -> Result<Json> {
        const FrameChannel kept = channel;
        if (!desktop::attach_rdp_desktop(id, std::move(channel))) {
            release_channel(kept);
            return fail(std::string(desktop::kDesktopClosed));
        }
        return Json(nullptr);
    });
    t.async("vnc_open",
            params(p::State{}, p::Text{"sessionId"}, p::OptText{"host"}, p::OptU16{"port"}, p::OptText{"password"},
                   p::Channel{"onFrame"}),
            [](std::shared_ptr<AppState> state, std::string session_id, std::optional<std::string> host,
               std::optional<std::uint16_t> port, std::optional<std::string> password,
               FrameChannel channel) -> asio::awaitable<Result<Json>> {
                co_return co_await vnc_open(state, session_id, host, port, password, channel);
            });
    t.sync("vnc_pointer", params(p::Text{"id"}, p::U16{"x"}, p::U16{"y"}, p::U8{"buttons"}),
           [](std::string id, std::uint16_t x, std::uint16_t y, std::uint8_t buttons) -> Result<Json> {
               desktop::send_vnc_input(id, desktop::VncInput{desktop::VncInput::Pointer{x, y, buttons}});
               return Json(nullptr);
           });
    t.sync("vnc_key", params(p::Text{"id"}, p::U32{"keysym"}, p::Bool{"down"}),
           [](std::string id, std::uint32_t keysym, bool down) -> Result<Json> {
               desktop::send_vnc_input(id, desktop::VncInput{desktop::VncInput::Key{keysym, down}});
               return Json(nullptr);
           });
    t.sync("vnc_refresh", params(p::Text{"id"}, p::Bool{"full"}), [](std::string id, bool full) -> Result<Json> {
        desktop::send_vnc_input(id, desktop::VncInput{desktop::VncInput::Refresh{full}});
        return Json(nullptr);
    });
    t.sync("vnc_paste", params(p::Text{"id"}, p::Text{"text"}), [](std::string id, std::string text) -> Result<Json> {
        desktop::vnc_paste(id, std::move(text));
        return Json(nullptr);
    });
    t.sync("vnc_close", params(p::Text{"id"}), [](std::string id) -> Result<Json> {
        desktop::close_vnc_desktop(id);
        return Json(nullptr);
    });
    t.sync("vnc_attach", params(p::Text{"id"}, p::Channel{"onFrame"}), [](std::string id, FrameChannel channel) -> Result<Json> {
        if (auto e = desktop::vnc_attach(id, std::move(channel))) return fail(*e);
        return Json(nullptr);
    });

    t.async("desktop_detect", params(p::State{}, p::Text{"sessionId"}),
            [](std::shared_ptr<AppState> state, std::string session_id) -> asio::awaitable<Result<Json>> {
                auto conn = setup_connection(*state, session_id);
                if (!conn) co_return std::unexpected(conn.error());
                co_return co_await desktop::desktop_detect(*conn, session_id);
            });
    t.async("desktop_rdp_detect", params(p::State{}, p::Text{"sessionId"}),
            [](std::shared_ptr<AppState> state, std::string session_id) -> asio::awaitable<Result<Json>> {
                auto conn = setup_connection(*state, session_id);
                if (!conn) co_return std::unexpected(conn.error());
                co_return co_await desktop::desktop_rdp_detect(*conn, session_id);
            });
    for (bool rdp : {false, true})
        t.async(rdp ? "desktop_rdp_install" : "desktop_install",
                params(p::State{}, p::Text{"sessionId"}, p::Text{"packageManager"}, p::Text{"sudoPassword"}),
                [rdp](std::shared_ptr<AppState> state, std::string session_id, std::string pm,
                      std::string sudo_password) -> asio::awaitable<Result<Json>> {
                    // An unknown manager is refused before the session is looked at.
                    if (!(rdp ? desktop::xrdp_packages(pm) : desktop::vnc_package(pm)))
                        co_return fail(rdp ? "Этим менеджером пакетов xrdp не поставить: пакета нет в основных хранилищах"
                                           : "Не знаем, как ставить пакеты этим менеджером");
                    auto conn = setup_connection(*state, session_id);
                    if (!conn) co_return std::unexpected(conn.error());
                    co_return co_await desktop::desktop_install(*conn, session_id, pm, sudo_password, rdp);
                });
    t.async("desktop_rdp_start", params(p::State{}, p::Text{"sessionId"}, p::Text{"sudoPassword"}, p::OptBool{"openFirewall"}),
            [](std::shared_ptr<AppState> state, std::string session_id, std::string sudo_password,
               std::optional<bool> open_firewall) -> asio::awaitable<Result<Json>> {
                auto conn = setup_connection(*state, session_id);
                if (!conn) co_return std::unexpected(conn.error());
                co_return co_await desktop::desktop_rdp_start(*conn, session_id, sudo_password, open_firewall.value_or(false));
            });
    t.async("desktop_set_password", params(p::State{}, p::Text{"sessionId"}, p::Text{"password"}),
            [](std::shared_ptr<AppState> state, std::string session_id, std::string password) -> asio::awaitable<Result<Json>> {
                if (auto refused = desktop::check_vnc_password(password)) co_return fail(*refused);
                auto conn = setup_connection(*state, session_id);
                if (!conn) co_return std::unexpected(conn.error());
                co_return co_await desktop::desktop_set_password(*conn, session_id, password);
            });
}

}  // namespace vornik::commands
