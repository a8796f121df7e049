#include "ssh/relay.hpp"

namespace vornik::ssh {

namespace {

// Completes once the loop has let go of the channel (the copy ended, or the
// connection did).
boost::asio::awaitable<void> until_released(const std::shared_ptr<ChannelState>& state) {
    namespace asio = boost::asio;
    while (true) {
        auto gen = state->notify.generation();
        {
            std::lock_guard l(state->mutex);
            if (state->released) co_return;
        }
        co_await state->notify.async_wait(gen, asio::use_awaitable);
    }
}

}  // namespace

boost::asio::awaitable<void> relay_on_loop(Fd& socket_ref, std::unique_ptr<Channel>& channel_ref, const CancelWatch& closed_ref) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto held = std::make_shared<Fd>(std::move(socket_ref));
    auto channel = std::move(channel_ref);
    CancelWatch closed = closed_ref;
    auto loop = channel->loop();
    auto state = channel->state();
    const int id = channel->detach();
    channel.reset();
    loop->post([held, id](SshLoop& l, bool stopping) {
        if (stopping || l.dead() || !l.channel(id)) {
            l.close_channel(id);
            held->reset();
            return true;
        }
        const int fd = held->get();
        std::vector<Fd> owned;
        owned.push_back(std::move(*held));
        l.add_bridge({fd, fd, -1}, {-1, -1, id}, std::move(owned), nullptr, BridgeMode::HalfClose);
        return true;
    });
    auto ended = until_released(state);
    auto stop = until_done(closed);
    auto first = co_await (std::move(ended) || std::move(stop));
    if (first.index() == 0) co_return;
    // Cut: closing the channel ends its bridge, which closes the socket.
    loop->post([id](SshLoop& l, bool) {
        l.close_channel(id);
        return true;
    });
    auto after = until_released(state);
    co_await std::move(after);
}

boost::asio::awaitable<void> until_done(const CancelWatch& watch) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    co_await watch.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace vornik::ssh
