// The first of several waits to end, for loops that race a wait against a stop signal
// or a timer on every turn. asio's `||` runs each side as a coroutine of its own and
// cancels the loser by an exception (unless every side is a tuple); here the sides are
// plain operations, the losers end with their error codes, and nothing is thrown.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik {

// Waits until one of `ops` (each started with `boost::asio::deferred` as its token)
// completes, cancels the others and waits for them too; answers the index of the one
// that completed first. A cancellation of the caller cancels them all, and the index is
// then that of whichever ended first.
template <typename... Ops>
boost::asio::awaitable<std::size_t> first_of(Ops... ops) {
    auto done = co_await boost::asio::experimental::make_parallel_group(std::move(ops)...)
                    .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    co_return std::get<0>(done)[0];
}

}  // namespace vornik
