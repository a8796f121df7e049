// The global requests "tcpip-forward" and "cancel-tcpip-forward" for bind address
// 127.0.0.1. libssh keeps one global-request state per session, so the requests of
// one connection go out one at a time, and a request once sent always runs to its
// answer: an abandoned one would leave that state to the next request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "core/notify.hpp"
#include "ssh/client.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::tunnel {

class ForwardRequest {
public:
    // Starts the request on its own task; its answer is kept until read.
    static std::shared_ptr<ForwardRequest> start(const std::shared_ptr<ssh::SshClient>& client, bool cancel,
                                                 std::uint32_t port);
    // Completes with the answer: success, or the SSH layer's error text.
    boost::asio::awaitable<Result<Unit>> wait();

    void finish(Result<Unit> r);

private:
    std::mutex m_mutex;  // guards m_result
    std::optional<Result<Unit>> m_result;
    AsyncNotify m_done;
};

// Sends the request and waits for its answer.
boost::asio::awaitable<Result<Unit>> forward_request(const std::shared_ptr<ssh::SshClient>& client, bool cancel,
                                                    std::uint32_t port);

}  // namespace vornik::tunnel
