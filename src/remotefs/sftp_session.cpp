#include "remotefs/sftp_session.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <libssh/libssh.h>

#include "core/first_of.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "remotefs/transfers.hpp"
#include "ssh/loop.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::remotefs {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
// Writes of one request: OpenSSH's server takes up to 256 KiB, and 32 KiB is what every
// server takes.
constexpr std::size_t kDefaultWrite = 32768;
constexpr std::size_t kWritesInFlight = 64;
constexpr std::size_t kReaddirsInFlight = 8;
// The largest emptied batch buffer kept for the next requests (a little over one
// WRITE of OpenSSH's largest length).
constexpr std::size_t kKeptBuffer = 1 << 20;

struct Slot {
    Clock::time_point deadline;
    std::optional<Result<SftpPacket>> reply;
    AsyncNotify notify;
};
}  // namespace

struct SftpSession::Core {
    std::unique_ptr<ssh::Channel> channel;
    std::chrono::milliseconds limit{kSftpReplyLimit};
    SftpExtensions ext;
    SftpLimits limits;

    std::mutex mutex;  // guards everything below
    std::uint32_t next_id = 1;
    std::map<std::uint32_t, std::shared_ptr<Slot>> slots;
    std::optional<std::string> failed;  // once set, every request fails with it
    std::string outq;
    bool writing = false;
    bool stopping = false;
    AsyncNotify stop;

    // Ends every waiting and later request with `text` (the first failure stays).
    void fail_all(std::string text) {
        std::vector<std::shared_ptr<Slot>> wake;
        {
            std::lock_guard l(mutex);
            if (!failed) failed = std::move(text);
            for (auto& [id, s] : slots) wake.push_back(s);
        }
        for (auto& s : wake) s->notify.notify_all();
    }

    // Wakes every waiting reply to look at its stop flag.
    void interrupt_all() {
        std::vector<std::shared_ptr<Slot>> wake;
        {
            std::lock_guard l(mutex);
            for (auto& [id, s] : slots) wake.push_back(s);
        }
        for (auto& s : wake) s->notify.notify_all();
    }

    // Registers a request framed whole (the id goes into bytes 5-8) and queues it;
    // called with the lock held. `packet` is left empty.
    std::uint32_t enqueue_locked(std::string& packet) {
        std::uint32_t id = next_id++;
        auto slot = std::make_shared<Slot>();
        slot->deadline = Clock::now() + limit;
        slots.emplace(id, std::move(slot));
        for (int i = 0; i < 4; ++i) packet[5 + i] = static_cast<char>((id >> (24 - 8 * i)) & 0xFF);
        if (outq.empty()) outq.swap(packet);
        else outq += packet;
        packet.clear();
        return id;
    }

    void deliver(SftpPacket p) {
        std::shared_ptr<Slot> s;
        {
            std::lock_guard l(mutex);
            auto it = slots.find(p.id);
            // A late reply to a request that gave up waiting, or an id nobody used.
            if (it == slots.end() || it->second->reply) return;
            s = it->second;
            s->reply = std::move(p);
        }
        s->notify.notify_all();
    }
};

namespace {

asio::awaitable<void> run_reader(std::shared_ptr<SftpSession::Core> core, std::string first) {
    SftpReplyAssembler replies;
    auto deliver = [&](SftpPacket p) { core->deliver(std::move(p)); };
    if (auto r = replies.feed(first, deliver); !r) {
        core->fail_all(r.error().message());
        co_return;
    }
    while (true) {
        std::uint64_t gen = core->stop.generation();
        {
            std::lock_guard l(core->mutex);
            if (core->stopping) co_return;
        }
        // The channel's own signal is raced against the stop, not a read_some coroutine:
        // this wait comes round for every few packets, and its loser ends as an error
        // code (a cancelled coroutine would end by a throw).
        auto& ready = core->channel->state()->notify;
        std::optional<Result<std::string>> got;
        while (true) {
            auto ready_gen = ready.generation();
            got = core->channel->try_read();
            if (got) break;
            auto woke = co_await first_of(ready.async_wait(ready_gen, asio::deferred), core->stop.async_wait(gen, asio::deferred));
            if (woke == 1) co_return;
        }
        auto& data = *got;
        if (!data) {
            core->fail_all(io_failure(data.error().message()));
            co_return;
        }
        if (data->empty()) {
            core->fail_all(io_failure("канал SFTP закрыт сервером"));
            co_return;
        }
        if (auto r = replies.feed(*data, deliver); !r) {
            core->fail_all(r.error().message());
            co_return;
        }
        // The emptied buffer goes back for the channel's next data: a download's pieces
        // land in a few buffers that go round instead of fresh pages each.
        core->channel->recycle(std::move(*data));
    }
}

// Ends the waits of requests unanswered past their deadline. It sleeps until the oldest
// one's deadline (requests are registered in the order of their deadlines), or a whole
// limit when none waits: a request sent meanwhile has a later deadline anyway.
asio::awaitable<void> run_watchdog(std::shared_ptr<SftpSession::Core> core) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        std::vector<std::shared_ptr<Slot>> expired;
        auto now = Clock::now();
        auto next = now + core->limit;
        std::uint64_t gen = core->stop.generation();
        {
            std::lock_guard l(core->mutex);
            if (core->stopping) co_return;
            for (auto& [id, slot] : core->slots) {
                if (slot->reply) continue;
                if (slot->deadline > now) {
                    next = slot->deadline;
                    break;
                }
                slot->reply = fail(std::string(kTimeout));
                expired.push_back(slot);
            }
        }
        for (auto& slot : expired) slot->notify.notify_all();
        timer.expires_at(next);
        auto woke = co_await first_of(timer.async_wait(asio::deferred), core->stop.async_wait(gen, asio::deferred));
        if (woke == 1) co_return;
    }
}

// Writes what is queued, unless another caller is writing already (it takes ours too).
asio::awaitable<Result<Unit>> flush_queue(std::shared_ptr<SftpSession::Core> core) {
    while (true) {
        std::string batch;
        {
            std::lock_guard l(core->mutex);
            if (core->failed) {
                core->writing = false;
                co_return fail(*core->failed);
            }
            batch.swap(core->outq);
            if (batch.empty()) {
                core->writing = false;
                co_return Unit{};
            }
        }
        // The batch is handed over whole: a large WRITE is not copied again here.
        auto w = co_await core->channel->write_take(batch);
        if (!w) {
            core->fail_all(io_failure(w.error().message()));
            std::lock_guard l(core->mutex);
            core->writing = false;
            co_return fail(*core->failed);
        }
        // The emptied buffer becomes the queue's again, and so the next framed WRITE's:
        // a stream of large writes reuses a few buffers instead of taking fresh pages.
        std::lock_guard l(core->mutex);
        if (core->outq.empty() && core->outq.capacity() < batch.capacity() && batch.capacity() <= kKeptBuffer)
            core->outq.swap(batch);
    }
}

// Reads one framed packet straight from the channel (before the reader runs).
asio::awaitable<Result<std::string>> read_first_packet(ssh::Channel& channel, std::string& buf) {
    while (true) {
        auto extent = packet_extent(buf);
        if (!extent) co_return std::unexpected(extent.error());
        if (*extent) {
            std::string framed = buf.substr(0, **extent);
            buf.erase(0, **extent);
            co_return framed;
        }
        auto got = co_await channel.read_some();
        if (!got) co_return fail(io_failure(got.error().message()));
        if (got->empty()) co_return fail(io_failure("канал SFTP закрыт сервером"));
        buf += *got;
    }
}

void take_extensions(SftpExtensions& e, const SftpVersion& v) {
    for (auto& [name, data] : v.extensions) {
        if (name == "hardlink@openssh.com") e.hardlink = data == "1";
        else if (name == "fsync@openssh.com") e.fsync = data == "1";
        else if (name == "statvfs@openssh.com") e.statvfs = data == "2";
        else if (name == "expand-path@openssh.com") e.expand_path = data == "1";
        else if (name == "limits@openssh.com") e.limits = data == "1";
        else if (name == "posix-rename@openssh.com") e.posix_rename = data == "1";
    }
}

asio::awaitable<Result<std::unique_ptr<SftpSession>>> start_inner(std::unique_ptr<ssh::Channel>& channel,
                                                                  std::chrono::milliseconds limit) {
    std::string buf;
    auto init = frame_packet(fxp::kInit, std::nullopt, SftpWriter().u32(3).bytes());
    if (auto w = co_await channel->write_all(init); !w) co_return fail(io_failure(w.error().message()));
    auto framed_r = co_await read_first_packet(*channel, buf);
    if (!framed_r) co_return std::unexpected(std::move(framed_r).error());
    auto framed = std::move(*framed_r);
    auto version_r = parse_version(framed);
    if (!version_r) co_return std::unexpected(std::move(version_r).error());
    auto version = std::move(*version_r);
    auto core = std::make_shared<SftpSession::Core>();
    core->channel = std::move(channel);
    core->limit = limit;
    take_extensions(core->ext, version);
    // A transfer's session is read on the transfer thread, where its jobs run; any
    // other on a strand of its own, not the caller's (a reply handed on from there runs
    // next on the same thread, where the caller's own strand would be scheduled again).
    asio::any_io_executor ex = Runtime::instance().task_executor();
    if (on_transfer_thread()) ex = transfer_executor();
    asio::co_spawn(ex, run_reader(core, std::move(buf)), asio::detached);
    asio::co_spawn(ex, run_watchdog(core), asio::detached);
    auto session = std::make_unique<SftpSession>(core);
    if (core->ext.limits) {
        auto body = SftpWriter().str("limits@openssh.com").take();
        auto p_r = co_await session->call(fxp::kExtended, body);
        if (!p_r) co_return std::unexpected(std::move(p_r).error());
        auto p = std::move(*p_r);
        auto reply_r = expect_extended_reply(p);
        if (!reply_r) co_return std::unexpected(std::move(reply_r).error());
        auto reply = std::move(*reply_r);
        SftpReader r(reply);
        std::uint64_t v[4] = {};
        for (auto& x : v)
            if (!r.u64(x)) co_return fail(std::string(kUnexpectedPacket));
        auto given = [](std::uint64_t x) { return x ? std::optional<std::uint64_t>(x) : std::nullopt; };
        core->limits = SftpLimits{given(v[0]), given(v[1]), given(v[2]), given(v[3])};
    }
    co_return session;
}

}  // namespace

SftpSession::~SftpSession() {
    if (!m_core) return;
    {
        std::lock_guard l(m_core->mutex);
        m_core->stopping = true;
        if (!m_core->failed) m_core->failed = io_failure("сессия SFTP закрыта");
    }
    m_core->stop.notify_all();
}

asio::awaitable<Result<std::unique_ptr<SftpSession>>> SftpSession::start(std::unique_ptr<ssh::Channel>& channel,
                                                                          std::chrono::milliseconds reply_limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, reply_limit);
    // The start itself is one request (INIT) under the same limit.
    auto start_op = start_inner(channel, reply_limit);
    // A tuple: the timer cancelled once the session has started ends without a throw.
    auto timer_op = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(start_op) || std::move(timer_op));
    if (r.index() == 1) co_return fail(std::string(kTimeout));
    co_return std::move(std::get<0>(r));
}

const SftpExtensions& SftpSession::extensions() const { return m_core->ext; }
const SftpLimits& SftpSession::limits() const { return m_core->limits; }

asio::awaitable<Result<std::uint32_t>> SftpSession::send(std::uint8_t type, const std::string& payload) {
    // Framed with a placeholder id, which `send_framed` fills in as it registers the request.
    std::string packet = frame_packet(type, 0u, payload);
    co_return co_await send_framed(packet);
}

asio::awaitable<Result<std::uint32_t>> SftpSession::send_framed(std::string& packet) {
    auto core = m_core;
    std::uint32_t id = 0;
    bool writer = false;
    if (packet.size() < 9) co_return fail(std::string(kUnexpectedPacket));
    {
        std::lock_guard l(core->mutex);
        if (core->failed) co_return fail(*core->failed);
        id = core->enqueue_locked(packet);
        writer = !core->writing;
        if (writer) core->writing = true;
    }
    if (writer) {
        auto w = co_await flush_queue(core);
        if (!w) {
            std::lock_guard l(core->mutex);
            core->slots.erase(id);
            co_return std::unexpected(w.error());
        }
    }
    co_return id;
}

Result<std::uint32_t> SftpSession::queue(std::uint8_t type, const std::string& payload) {
    std::string packet = frame_packet(type, 0u, payload);
    return queue_framed(packet);
}

Result<std::uint32_t> SftpSession::queue_framed(std::string& packet) {
    if (packet.size() < 9) return fail(std::string(kUnexpectedPacket));
    std::lock_guard l(m_core->mutex);
    if (m_core->failed) return fail(*m_core->failed);
    return m_core->enqueue_locked(packet);
}

asio::awaitable<Result<Unit>> SftpSession::flush() {
    auto core = m_core;
    {
        std::lock_guard l(core->mutex);
        if (core->failed) co_return fail(*core->failed);
        // A writer at work takes what is queued before it stops.
        if (core->writing || core->outq.empty()) co_return Unit{};
        core->writing = true;
    }
    co_return co_await flush_queue(core);
}

asio::awaitable<Result<SftpPacket>> SftpSession::reply(std::uint32_t id) {
    static const std::atomic<bool> never{false};
    auto r = co_await reply_unless(id, never);
    co_return std::move(*r);
}

asio::awaitable<std::optional<Result<SftpPacket>>> SftpSession::reply_unless(std::uint32_t id,
                                                                             const std::atomic<bool>& stop) {
    auto core = m_core;
    // A request only queued goes out now: its answer cannot come otherwise.
    if (auto w = co_await flush(); !w) {
        std::lock_guard l(core->mutex);
        core->slots.erase(id);
        co_return std::optional<Result<SftpPacket>>(std::unexpected(w.error()));
    }
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard l(core->mutex);
        auto it = core->slots.find(id);
        if (it == core->slots.end()) co_return std::optional<Result<SftpPacket>>(fail(std::string(kUnexpectedPacket)));
        slot = it->second;
    }
    // The deadline is the watchdog's: it answers the slot with the timeout.
    while (true) {
        auto gen = slot->notify.generation();
        {
            std::lock_guard l(core->mutex);
            if (slot->reply) {
                auto r = std::move(*slot->reply);
                core->slots.erase(id);
                co_return std::optional<Result<SftpPacket>>(std::move(r));
            }
            if (core->failed) {
                core->slots.erase(id);
                co_return std::optional<Result<SftpPacket>>(fail(*core->failed));
            }
            if (stop.load()) {
                core->slots.erase(id);
                co_return std::nullopt;
            }
        }
        co_await slot->notify.async_wait(gen, asio::use_awaitable);
    }
}

std::function<void()> SftpSession::interrupter() const {
    std::weak_ptr<Core> weak = m_core;
    return [weak] {
        if (auto core = weak.lock()) core->interrupt_all();
    };
}

asio::awaitable<Result<SftpPacket>> SftpSession::call(std::uint8_t type, const std::string& payload) {
    auto id_r = co_await send(type, payload);
    if (!id_r) co_return std::unexpected(std::move(id_r).error());
    auto id = std::move(*id_r);
    co_return co_await reply(id);
}

namespace {
std::string path_body(const std::string& path) { return SftpWriter().str(path).take(); }
}  // namespace

asio::awaitable<Result<Unit>> SftpSession::call_ok(std::uint8_t type, const std::string& payload) {
    auto p_r = co_await call(type, payload);
    if (!p_r) co_return std::unexpected(std::move(p_r).error());
    auto p = std::move(*p_r);
    co_return expect_ok(p);
}

asio::awaitable<Result<SftpAttrs>> SftpSession::call_attrs(std::uint8_t type, const std::string& payload) {
    auto p_r = co_await call(type, payload);
    if (!p_r) co_return std::unexpected(std::move(p_r).error());
    auto p = std::move(*p_r);
    co_return expect_attrs(p);
}

asio::awaitable<Result<std::string>> SftpSession::realpath(const std::string& path) {
    auto p_r = co_await call(fxp::kRealpath, path_body(path));
    if (!p_r) co_return std::unexpected(std::move(p_r).error());
    auto p = std::move(*p_r);
    auto names_r = expect_names(p);
    if (!names_r) co_return std::unexpected(std::move(names_r).error());
    auto names = std::move(*names_r);
    if (names.empty()) co_return fail(std::string(kNoFile));
    co_return names.front().filename;
}

asio::awaitable<Result<SftpAttrs>> SftpSession::stat(const std::string& path) {
    co_return co_await call_attrs(fxp::kStat, path_body(path));
}

asio::awaitable<Result<SftpAttrs>> SftpSession::lstat(const std::string& path) {
    co_return co_await call_attrs(fxp::kLstat, path_body(path));
}

asio::awaitable<Result<std::string>> SftpSession::readlink(const std::string& path) {
    auto p_r = co_await call(fxp::kReadlink, path_body(path));
    if (!p_r) co_return std::unexpected(std::move(p_r).error());
    auto p = std::move(*p_r);
    auto names_r = expect_names(p);
    if (!names_r) co_return std::unexpected(std::move(names_r).error());
    auto names = std::move(*names_r);
    if (names.empty()) co_return fail(std::string(kNoFile));
    co_return names.front().filename;
}

asio::awaitable<Result<std::vector<SftpName>>> SftpSession::read_dir(const std::string& path) {
    auto op_r = co_await call(fxp::kOpendir, path_body(path));
    if (!op_r) co_return std::unexpected(std::move(op_r).error());
    auto handle_r = expect_handle(*op_r);
    if (!handle_r) co_return std::unexpected(std::move(handle_r).error());
    auto handle = std::move(*handle_r);
    std::vector<SftpName> all;
    std::optional<Error> failure;
    auto handle_body = SftpWriter().str(handle).take();
    // Several READDIRs of the handle wait at once: each answers the next batch of names
    // until the server reports the end, and the later ones then report it too. A big
    // folder costs a few round trips instead of one per hundred names.
    std::vector<std::uint32_t> ids;
    bool ended = false;
    std::size_t next = 0;
    while (true) {
        while (!ended && !failure && ids.size() - next < kReaddirsInFlight) {
            auto id = co_await send(fxp::kReaddir, handle_body);
            if (!id) {
                failure = id.error();
                break;
            }
            ids.push_back(*id);
        }
        if (next == ids.size()) break;
        auto p = co_await reply(ids[next++]);
        if (failure) continue;
        if (!p) {
            failure = p.error();
            continue;
        }
        if (auto c = status_code(*p); c && *c == fx::kEof) {
            ended = true;
            continue;
        }
        auto names = expect_names(*p);
        if (!names) {
            failure = names.error();
            continue;
        }
        for (auto& n : *names) all.push_back(std::move(n));
    }
    auto closed = co_await close(handle);
    if (failure) co_return std::unexpected(*failure);
    if (!closed) co_return std::unexpected(closed.error());
    co_return all;
}

asio::awaitable<Result<Unit>> SftpSession::mkdir(const std::string& path) {
    auto body = SftpWriter().str(path).attrs({}).take();
    co_return co_await call_ok(fxp::kMkdir, body);
}

asio::awaitable<Result<Unit>> SftpSession::rmdir(const std::string& path) {
    co_return co_await call_ok(fxp::kRmdir, path_body(path));
}

asio::awaitable<Result<Unit>> SftpSession::remove(const std::string& path) {
    co_return co_await call_ok(fxp::kRemove, path_body(path));
}

asio::awaitable<Result<Unit>> SftpSession::rename(const std::string& from, const std::string& to) {
    auto body = SftpWriter().str(from).str(to).take();
    co_return co_await call_ok(fxp::kRename, body);
}

asio::awaitable<Result<Unit>> SftpSession::set_permissions(const std::string& path, std::uint32_t permissions) {
    SftpAttrs a;
    a.permissions = permissions;
    auto body = SftpWriter().str(path).attrs(a).take();
    co_return co_await call_ok(fxp::kSetstat, body);
}

asio::awaitable<Result<std::string>> SftpSession::open(const std::string& path, std::uint32_t flags) {
    auto body = SftpWriter().str(path).u32(flags).attrs({}).take();
    auto p_r = co_await call(fxp::kOpen, body);
    if (!p_r) co_return std::unexpected(std::move(p_r).error());
    auto p = std::move(*p_r);
    co_return expect_handle(p);
}

asio::awaitable<Result<Unit>> SftpSession::close(const std::string& handle) {
    co_return co_await call_ok(fxp::kClose, SftpWriter().str(handle).take());
}

asio::awaitable<Result<Unit>> SftpSession::write_all(const std::string& handle, std::uint64_t offset, const std::string& data) {
    std::size_t chunk = kDefaultWrite;
    if (m_core->limits.max_write && *m_core->limits.max_write < chunk) chunk = static_cast<std::size_t>(*m_core->limits.max_write);
    std::vector<std::uint32_t> ids;
    std::optional<Error> failure;
    std::size_t next = 0;
    // Up to kWritesInFlight writes wait for their status at once; every status is taken,
    // even after a failure, so no reply is left behind.
    while (true) {
        while (!failure && ids.size() < kWritesInFlight && next < data.size()) {
            std::size_t n = std::min(chunk, data.size() - next);
            auto body = SftpWriter().str(handle).u64(offset + next).str(std::string_view(data).substr(next, n)).take();
            auto id = co_await send(fxp::kWrite, body);
            if (!id) {
                failure = id.error();
                break;
            }
            ids.push_back(*id);
            next += n;
        }
        if (ids.empty()) break;
        auto p = co_await reply(ids.front());
        ids.erase(ids.begin());
        if (failure) continue;
        if (!p) failure = p.error();
        else if (auto ok = expect_ok(*p); !ok) failure = ok.error();
    }
    if (failure) co_return std::unexpected(*failure);
    co_return Unit{};
}

asio::awaitable<Result<Unit>> SftpSession::fsync(const std::string& handle) {
    if (!m_core->ext.fsync) co_return Unit{};
    auto body = SftpWriter().str("fsync@openssh.com").str(handle).take();
    co_return co_await call_ok(fxp::kExtended, body);
}

asio::awaitable<std::optional<ChannelRequestFailure>> request_on_channel(ssh::Channel& channel, bool subsystem,
                                                                         const std::string& what_ref) {
    std::string what = what_ref;
    int id = channel.id();
    using Out = std::optional<ChannelRequestFailure>;
    auto op = [id, subsystem, what](ssh::SshLoop& l, bool cancelled) -> std::optional<Out> {
        if (l.dead()) return Out(ChannelRequestFailure{2, l.death_reason()});
        if (cancelled) return Out(ChannelRequestFailure{2, "отменено"});
        ssh_channel ch = l.channel(id);
        if (!ch) return Out(ChannelRequestFailure{2, "канал закрыт"});
        int rc = subsystem ? ssh_channel_request_subsystem(ch, what.c_str()) : ssh_channel_request_exec(ch, what.c_str());
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc == SSH_OK) return Out();
        std::string err = ssh_get_error(l.session());
        bool gone = ssh_channel_is_closed(ch) || ssh_channel_is_eof(ch);
        return Out(ChannelRequestFailure{gone ? 2 : 1, err});
    };
    co_return co_await channel.loop()->call<Out>(std::move(op));
}

asio::awaitable<Result<std::unique_ptr<ssh::Channel>>> open_sftp_channel(ssh::SshConnection& connection) {
    auto opened = co_await ssh::open_session_channel(*connection.client);
    if (!opened) co_return std::unexpected(opened.error());
    auto channel = std::move(*opened);
    // Transfers stream through these channels: the large window keeps a far server's
    // answers coming without waiting for each adjustment.
    channel->set_receive_window(kSftpWindow);
    static const std::string name = "sftp";
    auto refused = co_await request_on_channel(*channel, true, name);
    if (refused) {
        if (refused->kind == 2) co_return fail("SFTP-подсистема недоступна: канал закрыт");
        co_return fail("SFTP-подсистема недоступна");
    }
    co_return channel;
}

asio::awaitable<Result<std::unique_ptr<SftpSession>>> open_sftp_session(ssh::SshConnection& connection) {
    auto channel_r = co_await open_sftp_channel(connection);
    if (!channel_r) co_return std::unexpected(std::move(channel_r).error());
    auto channel = std::move(*channel_r);
    co_return co_await SftpSession::start(channel, kSftpReplyLimit);
}

}  // namespace vornik::remotefs
