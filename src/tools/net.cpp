#include "tools/net.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cstring>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "core/sys_error.hpp"

namespace vornik::tools {

namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;

Result<std::vector<ip::tcp::endpoint>> resolve_stream_blocking(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // Stream hints: one entry per address instead of one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    auto service = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) return fail(gai == EAI_SYSTEM ? last_os_error_text() : std::string(::gai_strerror(gai)));
    std::vector<ip::tcp::endpoint> out;
    for (auto* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin->sin_addr, 4);
            out.emplace_back(ip::address_v4(b), port);
        } else if (a->ai_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            out.emplace_back(ip::address_v6(b, sin6->sin6_scope_id), port);
        }
    }
    ::freeaddrinfo(res);
    return out;
}

boost::asio::awaitable<Result<std::vector<ip::tcp::endpoint>>> resolve_stream(const std::string& host_ref, std::uint16_t port) {
    std::string host = host_ref;
    auto op = run_blocking([host, port] { return resolve_stream_blocking(host, port); });
    co_return co_await std::move(op);
}

std::string address_text(const ip::address& a) {
    if (a.is_v6()) {
        // Without the scope: the tools report the address alone.
        auto v6 = a.to_v6();
        v6.scope_id(0);
        return v6.to_string();
    }
    return a.to_string();
}

namespace {
boost::asio::awaitable<ConnectOutcome> connect_each(const std::string& host, std::uint16_t port) {
    ConnectOutcome out;
    // An address literal needs no resolver (and no trip through the blocking pool).
    boost::system::error_code literal_ec;
    auto literal = ip::make_address(host, literal_ec);
    Result<std::vector<ip::tcp::endpoint>> resolved = std::vector<ip::tcp::endpoint>{};
    if (literal_ec) {
        auto op = resolve_stream(host, port);
        resolved = co_await std::move(op);
    } else {
        resolved->emplace_back(literal, port);
    }
    if (!resolved) {
        out.error = resolved.error().message();
        co_return out;
    }
    if (resolved->empty()) {
        out.error = "Name or service not known";
        co_return out;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    for (auto& ep : *resolved) {
        ip::tcp::socket s(ex);
        boost::system::error_code ec;
        co_await s.async_connect(ep, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (!ec) {
            out.socket.emplace(std::move(s));
            out.error.clear();
            co_return out;
        }
        out.error = error_code_text(std::error_code(ec.value(), std::system_category()));
    }
    co_return out;
}

boost::asio::awaitable<void> wait_until(Clock::time_point when) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, when);
    boost::system::error_code ec;
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}
}  // namespace

boost::asio::awaitable<ConnectOutcome> connect_before(const std::string& host_ref, std::uint16_t port, Clock::time_point deadline) {
    std::string host = host_ref;
    auto attempt = connect_each(host, port);
    auto timer = wait_until(deadline);
    auto raced = co_await (std::move(attempt) || std::move(timer));
    if (raced.index() == 1) {
        ConnectOutcome t;
        t.timed_out = true;
        co_return t;
    }
    co_return std::move(std::get<0>(raced));
}

BlockingConnect connect_any_blocking(const std::vector<ip::tcp::endpoint>& addrs, std::chrono::milliseconds limit) {
    BlockingConnect out;
    auto deadline = Clock::now() + limit;
    if (addrs.empty()) {
        out.error = "Name or service not known";
        return out;
    }
    for (auto& ep : addrs) {
        int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            out.error = last_os_error_text();
            continue;
        }
        int rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
        int err = rc == 0 ? 0 : errno;
        if (rc != 0 && err == EINPROGRESS) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd, POLLOUT, 0};
            int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
            if (n == 1) {
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            } else {
                err = ETIMEDOUT;
            }
        }
        if (err == 0) {
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            out.fd = fd;
            out.error.clear();
            return out;
        }
        ::close(fd);
        out.error = os_error_text(err);
        if (Clock::now() >= deadline) break;
    }
    return out;
}

}  // namespace vornik::tools
