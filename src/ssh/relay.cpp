#include "ssh/relay.hpp"

namespace vornik::ssh {

boost::asio::awaitable<void> until_done(const CancelWatch& watch) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    co_await watch.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace vornik::ssh
