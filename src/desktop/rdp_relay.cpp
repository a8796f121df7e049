// The loopback relay of an RDP desktop: the only piece that carries RDP traffic, so
// its end ends the desktop (it raises the close signal; the frame pump tears down).
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/runtime.hpp"
#include "desktop/rdp_bridge.hpp"
#include "ssh/client.hpp"
#include "ssh/relay.hpp"
#include "store/diagnostic_log.hpp"
#include "tunnel/tunnels.hpp"

namespace vornik::desktop {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kAdmissionLimit = 15s;
constexpr auto kTokenLimit = 5s;
constexpr auto kMetricsPeriod = 5s;
constexpr std::size_t kTokenLength = 64;

struct RelayCounters {
    std::atomic<std::uint64_t> to_server{0};
    std::atomic<std::uint64_t> from_server{0};
};

// How one copy direction ended.
struct RelayLeg {
    bool ended = false;  // end of stream (else an error)
    std::uint64_t moved = 0;
    std::string error;
};

asio::awaitable<RelayLeg> rdp_bridge_to_server(tcp::socket& socket, ssh::Channel& channel, RelayCounters& counters,
                                               std::size_t size) {
    std::vector<char> buf(size);
    RelayLeg leg;
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            leg.ended = true;
            co_return leg;
        }
        if (ec) {
            leg.error = ec.message();
            co_return leg;
        }
        counters.to_server.fetch_add(n, std::memory_order_relaxed);
        auto w = co_await channel.write_all(std::string_view(buf.data(), n));
        if (!w) {
            leg.error = w.error().message();
            co_return leg;
        }
        leg.moved += n;
    }
}

asio::awaitable<RelayLeg> rdp_server_to_bridge(ssh::Channel& channel, tcp::socket& socket, RelayCounters& counters) {
    RelayLeg leg;
    while (true) {
        auto data = co_await channel.read_some();
        if (!data) {
            leg.error = data.error().message();
            co_return leg;
        }
        if (data->empty()) {
            leg.ended = true;
            co_return leg;
        }
        counters.from_server.fetch_add(data->size(), std::memory_order_relaxed);
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*data), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            leg.error = ec.message();
            co_return leg;
        }
        leg.moved += n;
    }
}

asio::awaitable<void> log_relay_metrics(const CancelWatch& closed_ref, const CancelWatch& stop_ref,
                                        const std::shared_ptr<RelayCounters>& counters_ref) {
    using namespace asio::experimental::awaitable_operators;
    CancelWatch closed = closed_ref, stop = stop_ref;
    auto counters = counters_ref;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = asio::steady_timer::clock_type::now() + kMetricsPeriod;
    std::uint64_t prev_to = 0, prev_from = 0;
    while (true) {
        timer.expires_at(next);
        auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto end_a = ssh::until_done(closed);
        auto end_b = ssh::until_done(stop);
        auto r = co_await (std::move(tick) || std::move(end_a) || std::move(end_b));
        if (r.index() != 0 || closed.done() || stop.done()) co_return;
        next += kMetricsPeriod;
        const auto to = counters->to_server.load(), from = counters->from_server.load();
        const double rate_to = static_cast<double>(to - prev_to) * 8 / 5'000'000;
        const double rate_from = static_cast<double>(from - prev_from) * 8 / 5'000'000;
        store::append_diagnostic_log(fmt::format(
            "метрики RDP-потока: к серверу {:.3f} Мбит/с, от сервера {:.3f} Мбит/с; всего {}/{} Б (до SSH/VPN)", rate_to,
            rate_from, to, from));
        prev_to = to;
        prev_from = from;
    }
}

bool token_matches(const std::array<char, kTokenLength>& got, const std::string& expected) {
    return expected.size() == kTokenLength && CRYPTO_memcmp(got.data(), expected.data(), kTokenLength) == 0;
}

}  // namespace

asio::awaitable<void> run_rdp_relay(const std::shared_ptr<tcp::acceptor>& listener_ref, const std::string& token_ref,
                                    const RdpRelayTarget& target_ref, const CancelWatch& closed_ref,
                                    const std::shared_ptr<CancelSignal>& raise_ref,
                                    const std::shared_ptr<std::atomic<bool>>& ended_ref,
                                    const std::shared_ptr<std::atomic<bool>>& closed_here_ref) {
    using namespace asio::experimental::awaitable_operators;
    // Our own copies before the first suspension: the caller's objects may be gone
    // by the time we resume.
    auto listener = listener_ref;
    std::string token = token_ref;
    RdpRelayTarget target = target_ref;
    CancelWatch closed = closed_ref;
    auto raise = raise_ref;
    auto ended = ended_ref;
    auto closed_here = closed_here_ref;
    auto closed_now = [&] { return closed.done() || (closed_here && closed_here->load()); };

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    tcp::socket socket(ex);
    auto finish = [&] {
        OPENSSL_cleanse(token.data(), token.size());
        if (ended && !closed_now()) ended->store(true);
        raise->cancel();
    };

    // 1. Admission: one connection within 15 s, unless the desktop is closed first.
    {
        timer.expires_after(kAdmissionLimit);
        auto accept = listener->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        auto limit = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto stop = ssh::until_done(closed);
        auto r = co_await (std::move(accept) || std::move(limit) || std::move(stop));
        boost::system::error_code ignored;
        listener->close(ignored);  // nobody else is ever admitted
        if (r.index() == 2) {
            OPENSSL_cleanse(token.data(), token.size());
            co_return;
        }
        if (r.index() == 1 || std::get<0>(std::get<0>(r))) {
            store::append_diagnostic_log("помощник не подключился к локальному сокету - сеанс не начался");
            finish();
            co_return;
        }
        socket.set_option(tcp::no_delay(true), ignored);
    }

    // 2. The token, and nothing after it: the bridge's first RDP bytes stay in the socket.
    {
        std::array<char, kTokenLength> got{};
        timer.expires_after(kTokenLimit);
        auto read = asio::async_read(socket, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
        auto limit = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto r = co_await (std::move(read) || std::move(limit));
        bool ok = r.index() == 0 && !std::get<0>(std::get<0>(r)) && token_matches(got, token);
        OPENSSL_cleanse(got.data(), got.size());
        if (!ok) {
            store::append_diagnostic_log("к локальному сокету постучался не наш помощник - соединение отклонено");
            boost::system::error_code ignored;
            socket.close(ignored);
            finish();
            co_return;
        }
    }

    // 3. The channel to the RDP server, as the SSH server sees it.
    auto opened = co_await ssh::open_direct_tcpip(*target.client, target.host, target.port);
    if (!opened) {
        store::append_diagnostic_log(opened.error().message());
        disconnect_transport(target.transport);
        finish();
        co_return;
    }
    std::unique_ptr<ssh::Channel> channel = std::move(*opened);
    channel->set_receive_window(target.window);

    // 4. Copying: the first of the three to end stops the others where they stand.
    auto counters = std::make_shared<RelayCounters>();
    auto [metrics_stop, metrics_watch] = CancelSignal::create();
    detail::spawn_rdp_task([closed, metrics_watch, counters, mark = detail::rdp_task_mark()]() -> asio::awaitable<void> {
        co_await log_relay_metrics(closed, metrics_watch, counters);
    });
    const auto started = std::chrono::steady_clock::now();
    {
        auto up = rdp_bridge_to_server(socket, *channel, *counters, tunnel::tunnel_settings().relay_buffer);
        auto down = rdp_server_to_bridge(*channel, socket, *counters);
        auto stop = ssh::until_done(closed);
        auto r = co_await (std::move(up) || std::move(down) || std::move(stop));
        std::string line;
        // A close makes the bridge quit, and its socket's end can reach us before the
        // close signal does: once the desktop is closed, the close is what ended the relay.
        if (closed_now()) {
            line = "сеанс закрыт - мост остановлен";
        } else if (r.index() == 0) {
            const auto& leg = std::get<0>(r);
            line = leg.ended ? fmt::format("помощник закрыл свою сторону, передано {} Б", leg.moved)
                             : fmt::format("обрыв в сторону сервера: {}", leg.error);
        } else if (r.index() == 1) {
            const auto& leg = std::get<1>(r);
            line = leg.ended ? fmt::format("сервер закрыл соединение, получено {} Б", leg.moved)
                             : fmt::format("обрыв от сервера: {}", leg.error);
        } else {
            line = "сеанс закрыт - мост остановлен";
        }
        store::append_diagnostic_log(line);
    }

    // 5. Summary.
    metrics_stop.cancel();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    store::append_diagnostic_log(fmt::format("итог RDP-потока за {:.3f} с: к серверу {} Б, от сервера {} Б (до SSH/VPN)", seconds,
                                             counters->to_server.load(), counters->from_server.load()));

    // 6. End: the dedicated connection says goodbye; the session's own stays up.
    disconnect_transport(target.transport);
    channel.reset();
    boost::system::error_code ignored;
    socket.close(ignored);
    finish();
}

}  // namespace vornik::desktop
