#include "desktop/transport.hpp"

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "ssh/chain.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "store/diagnostic_log.hpp"

namespace vornik::desktop {

namespace asio = boost::asio;

namespace {

constexpr auto kDedicatedLimit = std::chrono::seconds(10);
constexpr std::string_view kFallback = "рабочий стол идёт общим каналом сессии: ";

// The attempt runs on its own; whoever finishes second cleans up: a late connection
// after the limit is disconnected by the attempt itself.
struct Attempt {
    std::mutex mutex;  // guards the fields below
    std::optional<ssh::SshResult<ssh::ConnectedChain>> result;
    bool abandoned = false;
    AsyncNotify done;
};

asio::awaitable<void> run_attempt(std::shared_ptr<Attempt> at, ssh::ConnectParams target) {
    ssh::ConnectContext ctx;  // no host-key question and no prompt: nobody answers them here
    auto r = co_await ssh::connect_ssh_with_hops(target, ctx);
    bool drop = false;
    {
        std::lock_guard lock(at->mutex);
        if (at->abandoned) drop = true;
        else at->result = std::move(r);
    }
    if (drop && r) ssh::disconnect_connection(r->hops, r->client, ssh::kDesktopGoodbye);
    at->done.notify_all();
}

}  // namespace

ssh::ConnectParams build_desktop_config(ssh::ConnectParams hop, bool prefer_compression) {
    if (prefer_compression) hop.compression = true;
    for (auto& j : hop.jumps) j = build_desktop_config(std::move(j), prefer_compression);
    return hop;
}

asio::awaitable<std::optional<DesktopTransport>> open_desktop_transport(const std::string& server_id_ref, std::uint32_t window,
                                                                        bool prefer_compression) {
    using namespace asio::experimental::awaitable_operators;
    const std::string server_id = server_id_ref;
    if (server_id.empty()) {
        store::append_diagnostic_log(fmt::format("{}у неё нет сохранённого профиля", kFallback));
        co_return std::nullopt;
    }
    auto chain = ssh::resolve_connection_chain(server_id);
    if (!chain) {
        store::append_diagnostic_log(fmt::format("{}{}", kFallback, chain.error().message()));
        co_return std::nullopt;
    }
    ssh::ConnectParams target = build_desktop_config(ssh::chain_params(*chain), prefer_compression);
    auto at = std::make_shared<Attempt>();
    auto seen = at->done.generation();
    Runtime::instance().spawn([at, target]() -> asio::awaitable<void> { co_await run_attempt(at, target); });

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(kDedicatedLimit);
    while (true) {
        {
            std::lock_guard lock(at->mutex);
            if (at->result) break;
        }
        if (timer.expiry() <= asio::steady_timer::clock_type::now()) break;
        boost::system::error_code ec1, ec2;
        auto wait_done = at->done.async_wait(seen, asio::redirect_error(asio::use_awaitable, ec1));
        auto wait_timer = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2));
        co_await (std::move(wait_done) || std::move(wait_timer));
        seen = at->done.generation();
    }
    std::optional<ssh::SshResult<ssh::ConnectedChain>> result;
    {
        std::lock_guard lock(at->mutex);
        if (at->result) result = std::move(at->result);
        else at->abandoned = true;
    }
    if (!result) {
        store::append_diagnostic_log(fmt::format("{}своё соединение не поднялось за 10 с", kFallback));
        co_return std::nullopt;
    }
    if (!*result) {
        store::append_diagnostic_log(fmt::format("{}своё соединение не поднялось: {}", kFallback, result->error().text()));
        co_return std::nullopt;
    }
    store::append_diagnostic_log(
        fmt::format("рабочий стол: своё SSH-соединение, окно {} КиБ{}", window / 1024, prefer_compression ? ", сжатие zlib" : ""));
    auto chained = std::move(**result);
    co_return DesktopTransport{std::move(chained.client), std::move(chained.hops)};
}

void disconnect_transport(const std::optional<DesktopTransport>& transport) {
    if (transport) ssh::disconnect_connection(transport->hops, transport->client, ssh::kDesktopGoodbye);
}

}  // namespace vornik::desktop
