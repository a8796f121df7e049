// Type-erased completion of a waiting asynchronous operation. The handler is kept
// with its own executor, and completing it always posts there, so a waker never runs
// a coroutine inline while holding its lock.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace vornik::detail {

using WakeFn = std::function<void(boost::system::error_code)>;

template <typename Handler>
WakeFn make_wake(Handler&& handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto hp = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    return [ex, hp](boost::system::error_code ec) {
        boost::asio::post(ex, [hp, ec]() mutable { std::move(*hp)(ec); });
    };
}

}  // namespace vornik::detail
