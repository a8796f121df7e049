#include "remotefs/engines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "core/first_of.hpp"
#include "core/runtime.hpp"
#include "core/sys_error.hpp"
#include "remotefs/part_file.hpp"
#include "remotefs/save.hpp"
#include "remotefs/stale_parts.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::remotefs {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Writes take the server's largest length, as OpenSSH's client does: sftp-server answers
// every WRITE with a status that sshd encrypts and sends on its own, so at 32,704 bytes
// a gibibyte of upload cost sshd three times the system calls (its reads of the
// socket, its writes of those answers) and sftp-server eight times the requests, with
// sshd the limit of an upload on a fast link.
constexpr std::uint64_t kSmallWrite = 32704;

// The bytes of a DATA reply without copying them, an empty view for EOF, or the
// failure of any other answer.
Result<std::string_view> data_of(const SftpPacket& p) {
    if (p.type == fxp::kData) {
        SftpReader r(p.body);
        std::uint32_t n = 0;
        if (!r.u32(n) || r.left() != n) return fail(std::string(kUnexpectedPacket));
        return std::string_view(p.body).substr(4, n);
    }
    auto d = expect_data(p);  // EOF gives the empty text, other statuses their failure
    if (!d) return std::unexpected(d.error());
    return std::string_view();
}

bool pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

struct ReadReq {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint64_t len;
};

// Watches one transfer for a cancel or the end of its tab's session on behalf of the
// waits for its replies, instead of a timer raced against every reply (each such race
// costs a thread wake-up when the reply wins, and a small file has a dozen replies).
struct CancelWatch {
    std::atomic<bool> fired{false};
    std::atomic<bool> done{false};  // the transfer is over: the watch is dropped at the next look
    OpenFlag open;
    ControlPtr control;
    std::mutex mutex;  // guards wakes
    std::vector<std::function<void()>> wakes;

    // A session whose replies the transfer waits for.
    void watch(SftpSession& session) {
        auto wake = session.interrupter();
        {
            std::lock_guard l(mutex);
            wakes.push_back(wake);
        }
        if (fired.load()) wake();
    }
    void fire() {
        fired.store(true);
        std::vector<std::function<void()>> all;
        {
            std::lock_guard l(mutex);
            all = wakes;
        }
        for (auto& w : all) w();
    }
};

// Every running transfer's watch, looked at together every 25 ms by one task that runs
// only while there are any: a tree of small files arms no timer a file. (The end of a
// tab's session raises no signal, so it is looked for; a cancel is seen at the next look.)
struct CancelWatchList {
    std::mutex mutex;  // guards everything below
    std::vector<std::weak_ptr<CancelWatch>> watches;
    bool ticking = false;
};

CancelWatchList& cancel_watch_list() {
    static auto* list = new CancelWatchList;  // never destroyed: the ticker may outlive main's statics
    return *list;
}

asio::awaitable<void> run_cancel_ticker() {
    auto& list = cancel_watch_list();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(std::chrono::milliseconds(25));
        co_await timer.async_wait(asio::use_awaitable);
        std::vector<std::shared_ptr<CancelWatch>> live;
        {
            std::lock_guard l(list.mutex);
            std::erase_if(list.watches, [&](const std::weak_ptr<CancelWatch>& weak) {
                auto w = weak.lock();
                if (!w || w->done.load() || w->fired.load()) return true;
                live.push_back(std::move(w));
                return false;
            });
            if (live.empty()) {
                list.ticking = false;
                co_return;
            }
        }
        for (auto& w : live)
            if (!transfer_may_continue(w->control, w->open)) w->fire();
    }
}

// Ends the watch as the transfer ends.
struct CancelWatchEnd {
    std::shared_ptr<CancelWatch> watch;
    ~CancelWatchEnd() { watch->done.store(true); }
};

// A running watch of the transfer over `session`.
std::shared_ptr<CancelWatch> start_cancel_watch(SftpSession& session, const OpenFlag& open, const ControlPtr& control) {
    auto w = std::make_shared<CancelWatch>();
    w->open = open;
    w->control = control;
    w->watch(session);
    if (!open && !control) return w;  // nothing can cancel it
    if (!transfer_may_continue(control, open)) w->fired.store(true);
    auto& list = cancel_watch_list();
    bool start = false;
    {
        std::lock_guard l(list.mutex);
        list.watches.push_back(w);
        start = !list.ticking;
        list.ticking = true;
    }
    if (start) Runtime::instance().spawn([]() { return run_cancel_ticker(); });
    return w;
}

// The reader: READs in flight up to the channel's window (at most 64), each answer
// written at its own offset, a short answer asked again for its remainder. Without a
// known size it reads one request at a time to the end. Answers the length of the
// complete file.
asio::awaitable<Result<std::uint64_t>> read_into(SftpSession& session, const std::string& handle, int fd,
                                                 std::uint64_t size, const Transfer& t, const OpenFlag& open,
                                                 const ControlPtr& control, const CancelWatch& watch) {
    const std::uint64_t req = read_request_size(session.limits());
    const bool known = size > 0;
    const std::uint64_t window = known ? std::clamp<std::uint64_t>(kReadBytesInFlight / req, 1, kReadsInFlight) : 1;
    std::deque<ReadReq> out;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> again;  // remainders of short answers
    std::uint64_t next = 0, written = 0, reported = 0;
    std::optional<std::uint64_t> eof_at;  // the smallest offset answered "end of file"
    std::optional<Error> failure;
    bool cancelled = false;

    auto past_end = [&](std::uint64_t off) { return eof_at && off >= *eof_at; };
    while (true) {
        if (out.empty()) {
            // Only at rest: a pause lets what was asked arrive first.
            auto p = co_await wait_if_paused(open, control, written, t);
            if (!p) co_return std::unexpected(p.error());
        }
        if (auto s = stop_check(open, control); !s) {
            failure = s.error();
            break;
        }
        bool paused = control && control->paused.load();
        while (!paused && out.size() < window) {
            std::uint64_t off = 0, len = 0;
            if (!again.empty()) {
                std::tie(off, len) = again.front();
                again.pop_front();
                if (past_end(off)) continue;
            } else if (!eof_at && (!known || next < size)) {
                off = next;
                len = known ? std::min(req, size - next) : req;
                next += len;
            } else {
                break;
            }
            auto body = SftpWriter().str(handle).u64(off).u32(static_cast<std::uint32_t>(len)).take();
            auto id = co_await session.send(fxp::kRead, body);
            if (!id) {
                failure = id.error();
                break;
            }
            out.push_back({*id, off, len});
        }
        if (failure) break;
        if (out.empty()) {
            bool complete = again.empty() && (eof_at || (known && next >= size));
            if (complete) break;
            continue;  // paused with nothing outstanding: back to the pause point
        }
        auto front = out.front();
        out.pop_front();
        auto got_r = co_await session.reply_unless(front.id, watch.fired);
        if (!got_r) {
            cancelled = true;
            break;
        }
        auto& got = *got_r;
        if (!got) {
            failure = got.error();
            break;
        }
        auto data_r = data_of(*got);
        if (!data_r) {
            failure = data_r.error();
            break;
        }
        auto data = *data_r;
        if (data.empty()) {
            eof_at = std::min(eof_at.value_or(front.offset), front.offset);
            continue;
        }
        if (data.size() > front.len) {
            failure = Error(std::string(kUnexpectedPacket));
            break;
        }
        if (!pwrite_all(fd, data, front.offset)) {
            failure = Error(last_os_error_text());
            break;
        }
        written += data.size();
        if (data.size() < front.len) again.emplace_back(front.offset + data.size(), front.len - data.size());
        if (t.app && progress_due(reported, written)) {
            reported = written;
            emit_transfer(t, written, "active");
        }
    }
    if (cancelled) co_return fail(kTransferCanceled);
    // Answers still on their way are left behind: a failed file's session is not used again.
    if (failure) co_return std::unexpected(*failure);
    std::uint64_t length = eof_at ? *eof_at : (known ? size : written);
    if (known && length > size) length = size;
    // Every byte of [0, length) arrived exactly once: the answers cover disjoint ranges.
    if (written != length) co_return fail("файл изменился на сервере во время скачивания");
    co_return length;
}

}  // namespace

std::uint64_t read_request_size(const SftpLimits& limits) {
    if (limits.max_read && *limits.max_read >= 1025) return std::min(*limits.max_read, kLargestRequest);
    return kDefaultRequest;
}

std::uint64_t write_request_size(const SftpLimits& limits) {
    if (limits.max_write && *limits.max_write >= 1025) return std::min(*limits.max_write, kLargestRequest);
    return kSmallWrite;
}

asio::awaitable<Result<std::uint64_t>> sftp_get_file(SftpSession& session, const Transfer& t, const OpenFlag& open,
                                                     const ControlPtr& control, const LocalTarget* where) {
    if (auto s = stop_check(open, control); !s) co_return std::unexpected(s.error());
    std::uint64_t size = t.size;
    std::optional<std::uint32_t> mode = t.mode;
    if (size == 0) {
        if (auto a = co_await session.stat(t.remote_path); a) {
            if (a->size) size = *a->size;
            if (!mode && a->permissions) mode = *a->permissions & 07777;
        }
    }
    std::optional<LocalTarget> own;
    if (!where) {
        auto opened = open_local_target(t.local_path);
        if (!opened)
            co_return fail(fmt::format("не создать временный файл {}: {}", make_part_path(t.local_path), opened.error().message()));
        own = std::move(*opened);
        where = &*own;
    }
    auto handle_r = co_await session.open(t.remote_path, kOpenRead);
    if (!handle_r) co_return std::unexpected(handle_r.error());
    auto handle = std::move(*handle_r);
    auto part_r = PartFile::create(*where);
    if (!part_r) {
        (void)co_await session.close(handle);
        co_return std::unexpected(part_r.error());
    }
    PartFile part = std::move(*part_r);
    Transfer sized = t;
    sized.size = size;
    auto watch = start_cancel_watch(session, open, control);
    CancelWatchEnd watch_end{watch};
    auto got = co_await read_into(session, handle, part.fd(), size, sized, open, control, *watch);
    if (got) (void)co_await session.close(handle);
    auto finished = part.finish(mode);
    if (got && !finished) got = std::unexpected(finished.error());
    if (!got) {
        part.remove();
        co_return std::unexpected(got.error());
    }
    if (auto placed = part.put_in_place(); !placed)
        co_return fail(fmt::format("не удалось переименовать {}: {}", part.path(), placed.error().message()));
    co_return *got;
}

namespace {

// What the writers of one upload share: the next piece to send, the bytes answered and
// how it went. Every writer runs on the job's strand, so none needs a lock.
struct PutShare {
    std::uint64_t next = 0;                          // the next offset handed out
    std::uint64_t extra_end = 0;                     // the extra channels write below this only
    std::uint64_t acked = 0, reported = 0;
    bool ended = false;                              // a read reached the end of the file
    bool cancelled = false;
    std::optional<Error> failure;
    int extras = 0;                                  // extra channels still running
    int resting = 0;                                 // of them, drained and held by a pause
    AsyncNotify extras_done;
    Transfer transfer;
    OpenFlag open;
    ControlPtr control;
    std::shared_ptr<ssh::SshConnection> connection;  // the extra channels' connection
    std::string temp;                                // the file they open
    std::shared_ptr<CancelWatch> watch;              // wakes every writer's waits on a cancel
};

// An extra channel's hold on the connection's budget, given back when it goes.
struct LaneHold {
    std::shared_ptr<ssh::SshConnection> connection;
    ~LaneHold() {
        if (connection) connection->transfer_lanes.fetch_sub(1);
    }
};

// One SFTP packet framed whole for `send_framed`: the WRITE's header, then up to `chunk`
// bytes read from `fd` at `offset` straight into place. Answers the bytes read (0 at
// the end of the file).
Result<std::size_t> frame_write(std::string& packet, const std::string& handle, int fd, std::uint64_t offset,
                                std::uint64_t chunk) {
    const std::size_t head = 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
    ssize_t n = 0;
    int read_error = 0;
    // Read straight into the buffer's room: nothing is zeroed first.
    packet.resize_and_overwrite(head + chunk, [&](char* p, std::size_t) {
        while (true) {
            n = ::pread(fd, p + head, chunk, static_cast<off_t>(offset));
            if (n >= 0 || errno != EINTR) break;
        }
        if (n < 0) read_error = errno;
        return head + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) return fail(os_error_text(read_error));
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) packet[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    };
    put32(0, static_cast<std::uint32_t>(packet.size() - 4));
    packet[4] = static_cast<char>(fxp::kWrite);
    put32(5, 0);  // the id, filled in by the session
    put32(9, static_cast<std::uint32_t>(handle.size()));
    std::memcpy(packet.data() + 13, handle.data(), handle.size());
    std::size_t at = 13 + handle.size();
    put32(at, static_cast<std::uint32_t>(offset >> 32));
    put32(at + 4, static_cast<std::uint32_t>(offset & 0xFFFFFFFFu));
    put32(at + 8, static_cast<std::uint32_t>(n));
    return static_cast<std::size_t>(n);
}

// Waits while the transfer is paused, without the events (the job's own writer sends them).
asio::awaitable<void> quiet_pause(PutShare& share) {
    while (share.control && share.control->paused.load() && transfer_may_continue(share.control, share.open)) {
        asio::steady_timer nap(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        auto gen = share.control->wake.generation();
        if (!share.control->paused.load()) break;
        (void)co_await first_of(share.control->wake.async_wait(gen, asio::deferred), nap.async_wait(asio::deferred));
    }
}

// One writer: takes the next piece of the file, writes it, at most `in_flight` bytes
// unanswered. The job's own writer (`extra` false) reads on to the end of the file and
// sends the pause events; an extra channel's stops at `extra_end`. Once the file has
// been read to its end, `closing` (the job's writer only) sends the file's last requests
// before the writes still unanswered are awaited, so they share one round trip.
asio::awaitable<void> write_lane(SftpSession& session, const std::string& handle, int fd, PutShare& share, bool extra,
                                 std::uint64_t in_flight, const std::function<asio::awaitable<void>()>& closing) {
    const std::uint64_t chunk = write_request_size(session.limits());
    const std::size_t window = std::max<std::uint64_t>(1, in_flight / chunk);
    std::deque<std::pair<std::uint32_t, std::uint64_t>> out;  // id, length
    std::string packet;
    const Transfer& t = share.transfer;

    auto take_one = [&]() -> asio::awaitable<void> {
        auto front = out.front();
        out.pop_front();
        auto r = co_await session.reply_unless(front.first, share.watch->fired);
        if (!r) {
            share.cancelled = true;
            co_return;
        }
        if (!*r) {
            if (!share.failure) share.failure = r->error();
            co_return;
        }
        if (auto ok = expect_ok(**r); !ok) {
            if (!share.failure) share.failure = ok.error();
            co_return;
        }
        share.acked += front.second;
        if (t.app && progress_due(share.reported, share.acked)) {
            share.reported = share.acked;
            emit_transfer(t, share.acked, "active");
        }
    };

    while (!share.ended && !share.failure && !share.cancelled) {
        if (auto s = stop_check(share.open, share.control); !s) {
            if (!share.failure) share.failure = s.error();
            break;
        }
        if (share.control && share.control->paused.load()) {
            while (!out.empty() && !share.cancelled) co_await take_one();
            if (share.failure || share.cancelled) break;
            if (extra) {
                ++share.resting;
                share.extras_done.notify_all();
                co_await quiet_pause(share);
                --share.resting;
                continue;
            }
            // The other writers have drained theirs too before the pause shows.
            while (share.resting < share.extras && !share.failure && !share.cancelled) {
                auto gen = share.extras_done.generation();
                if (share.resting >= share.extras) break;
                asio::steady_timer nap(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
                (void)co_await first_of(share.extras_done.async_wait(gen, asio::deferred), nap.async_wait(asio::deferred));
                if (!share.control->paused.load()) break;
            }
            auto p = co_await wait_if_paused(share.open, share.control, share.acked, t);
            if (!p && !share.failure) share.failure = p.error();
            continue;
        }
        if (extra && share.next >= share.extra_end) break;
        const std::uint64_t offset = share.next;
        share.next += chunk;
        auto n = frame_write(packet, handle, fd, offset, chunk);
        if (!n) {
            if (!share.failure) share.failure = n.error();
            break;
        }
        if (*n == 0) {
            share.ended = true;
            break;
        }
        // A short read of a regular file is its end: nothing lies beyond it to send.
        if (*n < chunk) share.ended = true;
        // The last WRITE of the job's writer waits for the file's closing requests, which
        // send it along with them: one write for all.
        Result<std::uint32_t> id = 0u;
        if (share.ended && !extra && share.extras == 0) id = session.queue_framed(packet);
        else id = co_await session.send_framed(packet);
        if (!id) {
            if (!share.failure) share.failure = id.error();
            break;
        }
        out.emplace_back(*id, static_cast<std::uint64_t>(*n));
        if (out.size() >= window) co_await take_one();
    }
    if (!extra) {
        // The file's last requests go once every other writer has its answers, so the
        // flush covers their data too.
        while (share.extras > 0 && !share.cancelled) {
            auto gen = share.extras_done.generation();
            if (share.extras == 0) break;
            // A tuple: the wait that loses to a cancel ends without a throw, as the cancel
            // watch does when it loses.
            auto wait_op = share.extras_done.async_wait(gen, asio::as_tuple(asio::use_awaitable));
            auto cancel_op = wait_for_cancel(share.open, share.control);
            auto w = co_await (std::move(wait_op) || std::move(cancel_op));
            if (w.index() == 1) share.cancelled = true;
        }
        if (share.ended && !share.failure && !share.cancelled) co_await closing();
    }
    while (!out.empty() && !share.cancelled) co_await take_one();
}

// An extra channel of a large upload: its own SFTP session on the connection, the
// temporary file opened for writing, pieces taken beside the job's writer. A channel the
// server refuses, or a session that fails to start, only leaves the job's writer with
// the work: no error.
asio::awaitable<void> extra_lane(std::shared_ptr<PutShare> share, std::shared_ptr<Fd> fd,
                                 std::shared_ptr<LaneHold> hold) {
    std::optional<Result<std::unique_ptr<SftpSession>>> opened;
    {
        auto open_op = open_sftp_session(*share->connection);
        auto cancel_op = wait_for_cancel(share->open, share->control);
        auto r = co_await (std::move(open_op) || std::move(cancel_op));
        if (r.index() == 0) opened = std::move(std::get<0>(r));
    }
    if (opened && *opened && !share->ended && !share->failure && !share->cancelled) {
        auto& session = **opened;
        share->watch->watch(*session);
        auto h = co_await session->open(share->temp, kOpenWrite);
        if (h) {
            const std::function<asio::awaitable<void>()> none = []() -> asio::awaitable<void> { co_return; };
            co_await write_lane(*session, *h, fd->get(), *share, true, kWriteBytesInFlight / 2, none);
            if (!share->cancelled) {
                auto closed = co_await session->close(*h);
                if (!closed && !share->failure) share->failure = closed.error();
            }
        }
    }
    --share->extras;
    share->extras_done.notify_all();
}

// A place for one more extra channel on the connection: the jobs' own sessions (one
// each, at most `jobs`) and the extra channels together stay within the transfer
// channels a connection is given. None when they are all taken.
std::shared_ptr<LaneHold> reserve_transfer_lane(const std::shared_ptr<ssh::SshConnection>& connection, std::uint64_t jobs) {
    int held = connection->transfer_lanes.load();
    while (true) {
        if (jobs + static_cast<std::uint64_t>(held) + 1 > kTransferChannels) return nullptr;
        if (connection->transfer_lanes.compare_exchange_weak(held, held + 1)) break;
    }
    auto hold = std::make_shared<LaneHold>();
    hold->connection = connection;
    return hold;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> sftp_put_file(SftpSession& session, const Transfer& t, const OpenFlag& open,
                                                     const ControlPtr& control, const PutLanes* lanes) {
    // Non-blocking open: a FIFO put here by mistake must not hang the job.
    Fd fd(::open(t.local_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) co_return fail(last_os_error_text());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) co_return fail(last_os_error_text());
    if (!S_ISREG(st.st_mode)) co_return fail(fmt::format("«{}» - не обычный файл", t.local_path));
    auto [folder, name] = split_remote_path(t.remote_path);
    auto id = short_random_id();
    // Cut as over SCP: the full name of a long target would pass the 255 bytes a name may
    // have, and the upload would then write straight into the target.
    auto temp = remote_temp_path(folder, remote_part_name(name, id));
    PartInFlight writing(temp);
    constexpr std::uint32_t flags = kOpenWrite | kOpenCreate | kOpenTruncate;
    // The target's LSTAT and the temporary file's OPEN travel together: the temporary
    // name is ours alone, so opening it before the answer harms nothing, and the rare
    // targets that must not be staged (a folder, a link) give it back below.
    auto lstat_id = session.queue(fxp::kLstat, SftpWriter().str(t.remote_path).take());
    auto temp_open_id = co_await session.send(fxp::kOpen, SftpWriter().str(temp).u32(flags).attrs({}).take());
    std::optional<SftpAttrs> target;
    bool target_absent = false;  // the server said there is no such file
    if (lstat_id)
        if (auto p = co_await session.reply(*lstat_id); p) {
            if (auto a = expect_attrs(*p); a) target = *a;
            else target_absent = status_code(*p) == std::optional<std::uint32_t>(fx::kNoSuchFile);
        }
    Result<std::string> temp_handle = fail(std::string(kUnexpectedPacket));
    if (!temp_open_id) temp_handle = std::unexpected(temp_open_id.error());
    else if (auto p = co_await session.reply(*temp_open_id); !p) temp_handle = std::unexpected(p.error());
    else temp_handle = expect_handle(*p);
    bool folder_there = target && target->permissions && (*target->permissions & 0xF000) == 0x4000;
    bool link = target && target->permissions && (*target->permissions & 0xF000) == 0xA000;
    if ((folder_there || link) && temp_handle) {
        auto close_id = co_await session.send(fxp::kClose, SftpWriter().str(*temp_handle).take());
        auto remove_id = co_await session.send(fxp::kRemove, SftpWriter().str(temp).take());
        if (close_id) (void)co_await session.reply(*close_id);
        if (remove_id) (void)co_await session.reply(*remove_id);
    }
    // The replace would move a folder of this name aside: refused before any data goes.
    if (folder_there) co_return fail("на сервере с этим именем каталог");
    bool staged = false;
    std::string handle;
    if (link) {
        auto h = co_await session.open(t.remote_path, flags);
        if (!h) co_return std::unexpected(h.error());
        handle = std::move(*h);
    } else if (temp_handle) {
        handle = std::move(*temp_handle);
        staged = true;
    } else {
        auto direct = co_await session.open(t.remote_path, flags);
        if (!direct) co_return std::unexpected(direct.error());
        handle = std::move(*direct);
    }
    const std::string& write_path = staged ? temp : t.remote_path;
    // The file's last requests travel together, and with the last writes (the server
    // takes them in order): the flush, the close, the old permissions, the modification
    // time. Over an existing file the rename waits for all their answers, so a failed
    // write or flush never replaces it. Where there was no file, a plain RENAME goes
    // with them (one round trip less a file): it never replaces a file that appeared
    // meanwhile (OpenSSH's server links, and refuses an existing name; the steps
    // below then replace it as usual), and if anything before it failed, the file it
    // put in place is ours alone and is removed again.
    const bool rename_along = staged && target_absent;
    std::optional<std::uint32_t> fsync_id, perm_id, time_id, rename_id;
    Result<std::uint32_t> close_id = 0u;
    bool closing_sent = false;
    auto send_closing = [&]() -> asio::awaitable<void> {
        closing_sent = true;
        if (session.extensions().fsync) {
            auto id = session.queue(fxp::kExtended, SftpWriter().str("fsync@openssh.com").str(handle).take());
            if (id) fsync_id = *id;
        }
        close_id = session.queue(fxp::kClose, SftpWriter().str(handle).take());
        if (staged && target && target->permissions) {
            SftpAttrs perms;
            perms.permissions = *target->permissions & 0777;
            auto id = session.queue(fxp::kSetstat, SftpWriter().str(temp).attrs(perms).take());
            if (id) perm_id = *id;
            else perm_id = 0;  // failed to send: reported below
        }
        if (st.st_mtim.tv_sec >= 0 && static_cast<std::uint64_t>(st.st_mtim.tv_sec) <= 4294967295ull) {
            SftpAttrs times;
            times.atime = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
            times.mtime = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
            auto id = session.queue(fxp::kSetstat, SftpWriter().str(write_path).attrs(times).take());
            if (id) time_id = *id;
        }
        if (rename_along) {
            auto id = session.queue(fxp::kRename, SftpWriter().str(temp).str(t.remote_path).take());
            if (id) rename_id = *id;
        }
        // All of them in one write, with the last WRITE queued before them; a failure to
        // write shows in their answers.
        (void)co_await session.flush();
    };
    const std::function<asio::awaitable<void>()> closing = send_closing;
    auto share = std::make_shared<PutShare>();
    share->transfer = t;
    share->open = open;
    share->control = control;
    if (lanes) share->connection = lanes->connection;
    share->temp = write_path;
    share->extra_end = static_cast<std::uint64_t>(st.st_size);
    share->watch = start_cancel_watch(session, open, control);
    CancelWatchEnd watch_end{share->watch};
    // A large file also goes through extra SFTP channels of its own, each writing pieces
    // of it beside this one: one channel's window (sshd's 2 MiB) caps it far from the
    // link's speed on a distant server, and each channel has a server process of its own.
    if (lanes && lanes->connection && staged && share->extra_end >= kLaneFileSize) {
        auto ex = co_await asio::this_coro::executor;
        for (std::size_t i = 1; i < kLanesPerFile; ++i) {
            auto hold = reserve_transfer_lane(lanes->connection, lanes->jobs);
            if (!hold) break;
            Fd dup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
            if (!dup) break;
            ++share->extras;
            // Named first: no temporary is handed to the coroutine's parameters.
            auto lane_fd = std::make_shared<Fd>(std::move(dup));
            auto lane = extra_lane(share, lane_fd, hold);
            hold.reset();
            asio::co_spawn(ex, std::move(lane), asio::detached);
        }
    }
    const std::uint64_t in_flight = share->extras > 0 ? kWriteBytesInFlight / 2 : kWriteBytesInFlight;
    co_await write_lane(session, handle, fd.get(), *share, false, in_flight, closing);
    Result<std::uint64_t> written = share->acked;
    if (share->cancelled) written = fail(kTransferCanceled);
    else if (share->failure) written = std::unexpected(*share->failure);
    // Whether the RENAME sent along put the file in place (its answer taken once).
    std::optional<bool> renamed_along;
    auto take_rename = [&]() -> asio::awaitable<bool> {
        if (!renamed_along) {
            renamed_along = false;
            if (rename_id)
                if (auto p = co_await session.reply(*rename_id); p && expect_ok(*p)) renamed_along = true;
        }
        co_return *renamed_along;
    };
    // What a failed upload leaves: nothing of it, under either name.
    auto remove_staged = [&]() -> asio::awaitable<void> {
        if (!staged) co_return;
        bool moved = co_await take_rename();
        (void)co_await session.remove(moved ? t.remote_path : temp);
    };
    if (!written) {
        // A stalled server must not hold a cancelled job: the clean-up gets a few seconds.
        auto cleanup = [&]() -> asio::awaitable<void> {
            if (!closing_sent) {
                (void)co_await session.close(handle);
            } else {
                // Their answers are taken, so none waits on the session for the next file.
                const std::array<std::optional<std::uint32_t>, 4> sent{
                    fsync_id, close_id ? std::optional<std::uint32_t>(*close_id) : std::nullopt, perm_id, time_id};
                for (const auto& i : sent)
                    if (i && *i) (void)co_await session.reply(*i);
            }
            co_await remove_staged();
        };
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
        auto cleanup_op = cleanup();
        auto limit_op = limit.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await (std::move(cleanup_op) || std::move(limit_op));
        co_return std::unexpected(written.error());
    }
    auto status_of = [&](std::uint32_t id) -> asio::awaitable<Result<Unit>> {
        auto p = co_await session.reply(id);
        if (!p) co_return std::unexpected(p.error());
        co_return expect_ok(*p);
    };
    Result<Unit> flushed = Unit{};
    if (fsync_id) flushed = co_await status_of(*fsync_id);
    if (close_id) (void)co_await status_of(*close_id);
    Result<Unit> perms_set = Unit{};
    if (perm_id && *perm_id) perms_set = co_await status_of(*perm_id);
    else if (perm_id) perms_set = fail(std::string(kUnexpectedPacket));
    if (time_id) (void)co_await status_of(*time_id);
    if (!flushed) {
        co_await remove_staged();
        co_return std::unexpected(flushed.error());
    }
    if (!perms_set) {
        co_await remove_staged();
        co_return fail(fmt::format("не удалось сохранить права файла: {}", perms_set.error().message()));
    }
    if (staged && !co_await take_rename()) {
        auto replaced = co_await sftp_replace_file(session, temp, t.remote_path, folder, name, id);
        if (!replaced) co_return std::unexpected(replaced.error());
    }
    co_return *written;
}

asio::awaitable<Result<std::uint64_t>> sftp_download_file(ssh::SshConnection& connection, const std::string& remote_path,
                                                          const std::string& local_path, const OpenFlag& open) {
    if (auto v = validate_remote_path(remote_path); !v) co_return std::unexpected(v.error());
    auto session_r = co_await open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(session_r.error());
    auto session = std::move(*session_r);
    Transfer t{.direction = "download", .local_path = local_path, .remote_path = remote_path};
    ControlPtr none;
    co_return co_await sftp_get_file(*session, t, open, none);
}

asio::awaitable<Result<std::uint64_t>> sftp_upload_file(ssh::SshConnection& connection, const std::string& local_path,
                                                        const std::string& remote_path, const OpenFlag& open) {
    if (auto v = validate_remote_path(remote_path); !v) co_return std::unexpected(v.error());
    auto session_r = co_await open_sftp_session(connection);
    if (!session_r) co_return std::unexpected(session_r.error());
    auto session = std::move(*session_r);
    struct stat st{};
    std::uint64_t size = ::stat(local_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    Transfer t{.direction = "upload", .local_path = local_path, .remote_path = remote_path, .size = size};
    ControlPtr none;
    const std::vector<std::string> targets{remote_path};
    co_await remove_stale_parts(*session, targets);
    co_return co_await sftp_put_file(*session, t, open, none);
}

asio::awaitable<Result<Unit>> scp_upload_file(ssh::SshConnection& connection, const std::string& local_path,
                                              const std::string& remote_path, const CancelCheck& cancel,
                                              const ProgressFn& progress, PauseFn pause) {
    auto fd = std::make_shared<Fd>(::open(local_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!*fd) co_return fail(last_os_error_text());
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) co_return fail(last_os_error_text());
    if (!S_ISREG(st.st_mode)) co_return fail(fmt::format("«{}» - не обычный файл", local_path));
    ByteSource source = [fd](char* out, std::size_t max) -> Result<std::size_t> {
        while (true) {
            ssize_t n = ::read(fd->get(), out, max);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(last_os_error_text());
        }
    };
    std::optional<std::uint64_t> mtime;
    if (st.st_mtim.tv_sec >= 0) mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    co_return co_await scp_upload_reader(connection, remote_path, source, static_cast<std::uint64_t>(st.st_size),
                                         st.st_mode & 0777, mtime, cancel, progress, pause);
}

}  // namespace vornik::remotefs
