#include "tunnel/forward_request.hpp"

#include <exception>

#include "core/runtime.hpp"
#include <boost/asio/use_awaitable.hpp>

namespace vornik::tunnel {

namespace {

// Loop thread: one of our global requests is out and waiting for its answer. Each
// connection has its own loop thread, so this is per connection.
thread_local bool t_request_out = false;

struct Progress {
    bool sent = false;
    int attempts = 0;
};

// The loop's keepalive probes are global requests with want-reply too. libssh keeps
// the answer of one until the next global request reads it, so our first call can be
// handed a probe's refusal without our request ever leaving; a refusal is asked
// again a few times before it is believed.
constexpr int kAttempts = 3;

asio::awaitable<void> run_request(const std::shared_ptr<ssh::SshClient>& client, ForwardRequest& req, bool cancel,
                                  std::uint32_t port) {
    auto progress = std::make_shared<Progress>();
    auto op = [progress, cancel, port](ssh::SshLoop& l, bool stopping) -> std::optional<Result<Unit>> {
        if (l.dead() || stopping) {
            if (progress->sent) t_request_out = false;
            return fail(l.death_reason());
        }
        if (!progress->sent) {
            if (t_request_out) return std::nullopt;
            t_request_out = true;
            progress->sent = true;
        }
        if (!cancel) l.expect_forwarded_channels();
        int rc = cancel ? ssh_channel_cancel_forward(l.session(), "127.0.0.1", static_cast<int>(port))
                        : ssh_channel_listen_forward(l.session(), "127.0.0.1", static_cast<int>(port), nullptr);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK && ++progress->attempts < kAttempts && !l.dead()) return std::nullopt;
        t_request_out = false;
        if (rc == SSH_OK) return Unit{};
        std::string err = ssh_get_error(l.session());
        return fail(err.empty() ? std::string("сервер отказал") : err);
    };
    Result<Unit> result = fail("соединение закрыто");
    try {
        result = co_await client->loop()->call<Result<Unit>>(std::move(op));
    } catch (const std::exception&) {
        result = fail(client->loop()->death_reason());
    }
    req.finish(std::move(result));
}

}  // namespace

std::shared_ptr<ForwardRequest> ForwardRequest::start(const std::shared_ptr<ssh::SshClient>& client, bool cancel,
                                                      std::uint32_t port) {
    auto req = std::make_shared<ForwardRequest>();
    // Detached and never cancelled: see the header.
    Runtime::instance().spawn([client, req, cancel, port]() { return run_request(client, *req, cancel, port); });
    return req;
}

void ForwardRequest::finish(Result<Unit> r) {
    {
        std::lock_guard l(m_mutex);
        m_result = std::move(r);
    }
    m_done.notify_all();
}

asio::awaitable<Result<Unit>> ForwardRequest::wait() {
    while (true) {
        auto gen = m_done.generation();
        {
            std::lock_guard l(m_mutex);
            if (m_result) co_return *m_result;
        }
        co_await m_done.async_wait(gen, asio::use_awaitable);
    }
}

asio::awaitable<Result<Unit>> forward_request(const std::shared_ptr<ssh::SshClient>& client, bool cancel,
                                              std::uint32_t port) {
    auto req = ForwardRequest::start(client, cancel, port);
    co_return co_await req->wait();
}

}  // namespace vornik::tunnel
