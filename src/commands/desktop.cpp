// Remote desktops: which one a session shows, the VNC desktop and its input, and the
// setup of desktop servers.
#include "app/app.hpp"
#include "commands/register.hpp"
#include "desktop/registry.hpp"
#include "desktop/setup.hpp"
#include "desktop/transport.hpp"
#include "desktop/vnc.hpp"
#include "host/host.hpp"
#include "policy/allow_list.hpp"
#include "policy/session_actions.hpp"
#include "ssh/connection.hpp"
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
