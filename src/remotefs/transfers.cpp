#include "remotefs/transfers.hpp"

#include <algorithm>
#include <thread>
#include <chrono>

#include "app/app.hpp"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::remotefs {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

void TransferControl::cancel() {
    running.store(false);
    wake.notify_all();
}

void TransferControl::set_paused(bool p) {
    if (!running.load()) return;
    paused.store(p);
    wake.notify_all();
}

namespace {
boost::asio::io_context& transfer_io() {
    // Never destroyed, like the runtime: detached tasks may still run while static
    // objects go away. One thread: the concurrency hint lets a handler queued from the
    // thread itself stay there without any wake-up.
    static auto* io = [] {
        auto* ctx = new boost::asio::io_context(1);
        auto* work = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(ctx->get_executor());
        (void)work;
        std::thread([ctx] { ctx->run(); }).detach();
        return ctx;
    }();
    return *io;
}
}  // namespace

asio::any_io_executor transfer_executor() { return transfer_io().get_executor(); }

bool on_transfer_thread() { return transfer_io().get_executor().running_in_this_thread(); }

std::unique_ptr<SftpSession> SessionPool::take() {
    std::lock_guard l(m_mutex);
    if (m_idle.empty()) return nullptr;
    auto s = std::move(m_idle.back());
    m_idle.pop_back();
    return s;
}

void SessionPool::give(std::unique_ptr<SftpSession> s, std::size_t keep_at_most) {
    if (!s) return;
    std::lock_guard l(m_mutex);
    if (m_idle.size() < keep_at_most) m_idle.push_back(std::move(s));
}

TransferContext make_transfer_context(app::App* app, app::AppState& state, const std::string& session_id,
                                      std::shared_ptr<ssh::SshConnection> connection) {
    TransferContext c{.app = app, .session_id = session_id, .connection = connection,
                      .open = connection ? connection->alive : nullptr, .registry = state.transfers};
    return c;
}

TransferSlot::~TransferSlot() {
    if (!m_held) return;
    {
        auto g = m_q.running->lock_or_recover();
        if (*g > 0) --*g;
    }
    // One slot frees one waiter: waking them all for it cost every queued job a turn
    // per finished file.
    m_q.wake->notify_one();
}

std::string transfer_key(std::string_view session_id, std::string_view direction, std::string_view local_path,
                         std::string_view remote_path) {
    if (direction == "download") return "download|" + std::string(local_path);
    std::string k;
    k.append(session_id).append("|").append(direction).append("|").append(local_path).append("|").append(remote_path);
    return k;
}

Json transfer_payload(const Transfer& t, std::uint64_t transferred, std::string_view state,
                      const std::optional<std::string>& error) {
    return Json{{"id", t.id},
                {"sessionId", t.session_id},
                {"direction", t.direction},
                {"localPath", t.local_path},
                {"remotePath", t.remote_path},
                {"filename", t.file_name},
                {"size", t.size},
                {"transferred", transferred},
                {"state", state},
                {"error", error ? Json(*error) : Json(nullptr)}};
}

void emit_transfer(const Transfer& t, std::uint64_t transferred, std::string_view state,
                   const std::optional<std::string>& error) {
    if (!t.app) return;
    try {
        t.app->emit("sftp-transfer", transfer_payload(t, transferred, state, error));
    } catch (...) {
        // A window that cannot take the event does not stop the transfer.
    }
}

ControlPtr register_transfer(const app::TransferQueue& q, const std::string& id, const std::string& session_id,
                             const std::string& key) {
    {
        auto g = q.active_keys->lock_or_recover();
        if (!g->insert(key).second) return nullptr;
    }
    auto control = std::make_shared<TransferControl>(key);
    {
        auto g = q.controls->lock_or_recover();
        (*g)[id] = control;
    }
    {
        auto g = q.session_transfers->lock_or_recover();
        (*g)[session_id].push_back(id);
    }
    return control;
}

void unregister_transfer(const app::TransferQueue& q, const std::string& id) {
    auto g = q.controls->lock_or_recover();
    auto it = g->find(id);
    if (it == g->end()) return;
    auto key = it->second ? it->second->key : std::string();
    g->erase(it);
    auto k = q.active_keys->lock_or_recover();
    k->erase(key);
}

std::uint64_t effective_transfer_limit(const app::TransferQueue& q) {
    auto n = q.limit->load();
    return std::clamp<std::uint64_t>(n, 1, 8);
}

asio::awaitable<TransferSlot> acquire_transfer_slot(const app::TransferQueue& q) {
    while (true) {
        // The generation comes first: a release between the look and the wait wakes us.
        auto gen = q.wake->generation();
        {
            auto g = q.running->lock_or_recover();
            if (*g < effective_transfer_limit(q)) {
                ++*g;
                co_return TransferSlot(q);
            }
        }
        co_await q.wake->async_wait(gen, asio::use_awaitable);
    }
}

Result<Unit> stop_check(const OpenFlag& open, const ControlPtr& control) {
    if (control && !control->running.load()) return fail(kTransferCanceled);
    if (open && !open->load()) return fail(kSessionClosed);
    return Unit{};
}

bool transfer_may_continue(const ControlPtr& control, const OpenFlag& open) {
    return (!control || control->running.load()) && (!open || open->load());
}

namespace {
// Waits for the control's wake-up or `period`, whichever comes first.
asio::awaitable<void> nap(const ControlPtr& control, std::uint64_t gen, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor, period);
    if (!control) {
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
    }
    auto wait_op = control->wake.async_wait(gen, asio::use_awaitable);
    auto timer_op = timer.async_wait(asio::use_awaitable);
    co_await (std::move(wait_op) || std::move(timer_op));
}
}  // namespace

asio::awaitable<Result<Unit>> wait_if_paused(const OpenFlag& open, const ControlPtr& control,
                                             std::uint64_t transferred, const Transfer& t) {
    if (!control || !control->paused.load()) co_return Unit{};
    emit_transfer(t, transferred, "paused");
    while (true) {
        auto gen = control->wake.generation();
        if (auto s = stop_check(open, control); !s) co_return s;
        if (!control->paused.load()) break;
        co_await nap(control, gen, 50ms);
    }
    emit_transfer(t, transferred, "active");
    co_return Unit{};
}

asio::awaitable<void> wait_for_cancel(const OpenFlag& open, const ControlPtr& control) {
    while (true) {
        auto gen = control ? control->wake.generation() : 0;
        if (control && !control->running.load()) co_return;
        if (open && !open->load()) co_return;
        if (!control && !open) {
            // Nothing can cancel: wait for ever (the race's other side wins).
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
            co_await forever.async_wait(asio::use_awaitable);
            continue;
        }
        co_await nap(control, gen, 25ms);
    }
}

void transfer_progress(std::uint64_t& last_reported, const Transfer& t, std::uint64_t done) {
    if (!progress_due(last_reported, done)) return;
    last_reported = done;
    emit_transfer(t, done, "active");
}

BatchOutcome collect_batch_outcome(const std::vector<Result<Unit>>& results) {
    BatchOutcome o;
    o.results = results.size();
    for (const auto& r : results) {
        if (r) continue;
        if (r.error().message() == kTransferCanceled) ++o.canceled;
        else o.errors.push_back(r.error().message());
    }
    return o;
}

namespace {
ControlPtr find_control(app::AppState& state, const std::string& id) {
    auto g = state.transfers.controls->lock_or_recover();
    auto it = g->find(id);
    return it == g->end() ? nullptr : it->second;
}
}  // namespace

void cancel_transfer(app::AppState& state, const std::string& id) {
    if (auto c = find_control(state, id)) c->cancel();
}

void pause_transfer(app::AppState& state, const std::string& id) {
    if (auto c = find_control(state, id)) c->set_paused(true);
}

void resume_transfer(app::AppState& state, const std::string& id) {
    if (auto c = find_control(state, id)) c->set_paused(false);
}

void cancel_session_transfers(app::AppState& state, std::string_view session_id) {
    std::vector<std::string> ids;
    {
        auto g = state.transfers.session_transfers->lock_or_recover();
        auto it = g->find(session_id);
        if (it == g->end()) return;
        ids = std::move(it->second);
        g->erase(it);
    }
    for (const auto& id : ids) cancel_transfer(state, id);
}

}  // namespace vornik::remotefs
