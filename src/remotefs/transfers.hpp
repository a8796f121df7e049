// Transfers: every file an upload or download moves is one transfer, registered in the
// process-wide registry (AppState::transfers), reported as "sftp-transfer" events and
// controlled by the user (pause, resume, cancel). This holds what the engines and the
// queues share: the record, the registry's operations, the slots, the pause point and
// the cancel watch, and the condensing of a batch's results.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/notify.hpp"
#include "remotefs/sftp_session.hpp"
#include "ssh/connection.hpp"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vornik::app { class App; }

namespace vornik::remotefs {

namespace asio = boost::asio;

inline constexpr const char* kTransferCanceled = "Передача отменена";
inline constexpr const char* kSessionClosed = "Сессия закрыта";

struct Transfer {
    std::string id;
    std::string session_id;
    std::string direction;  // "upload" / "download"
    std::string local_path;
    std::string remote_path;
    std::string file_name;
    app::App* app = nullptr;  // none: no event at all
    std::uint64_t size = 0;
    // Downloads: the remote file's permission bits when known; the local copy gets them.
    std::optional<std::uint32_t> mode;
};

class TransferControl {
public:
    explicit TransferControl(std::string k) : key(std::move(k)) {}
    std::string key;
    AsyncNotify wake;
    std::atomic<bool> running{true};
    std::atomic<bool> paused{false};

    void cancel();
    void set_paused(bool p);
};

using OpenFlag = std::shared_ptr<std::atomic<bool>>;
using ControlPtr = std::shared_ptr<TransferControl>;

// SFTP sessions that the jobs of one command hand on to each other: a job that finished
// a file leaves its session here for the next file, so a tree of small files does not
// pay a channel open per file. Never more than the transfer limit is kept.
class SessionPool {
public:
    std::unique_ptr<SftpSession> take();
    void give(std::unique_ptr<SftpSession> s, std::size_t keep_at_most);

private:
    std::mutex m_mutex;  // guards m_idle
    std::vector<std::unique_ptr<SftpSession>> m_idle;
};

// The one thread every transfer command runs on, with its jobs and the readers of
// their SFTP sessions: a reply handed from a reader to the job awaiting it, a freed slot
// to the next job, each runs next on the same thread, as in a one-threaded client,
// where the runtime's pool wakes another thread for each. The transfers wait on the
// network, not on this thread's CPU.
asio::any_io_executor transfer_executor();
// Whether the caller runs on it.
bool on_transfer_thread();

struct TransferContext {
    app::App* app = nullptr;
    std::string session_id;
    std::shared_ptr<ssh::SshConnection> connection;
    OpenFlag open;
    app::TransferQueue registry;
    std::shared_ptr<SessionPool> sessions = std::make_shared<SessionPool>();
};

TransferContext make_transfer_context(app::App* app, app::AppState& state, const std::string& session_id,
                                      std::shared_ptr<ssh::SshConnection> connection);

// One slot of the process-wide limit, given back when it goes.
class TransferSlot {
public:
    explicit TransferSlot(app::TransferQueue q) : m_q(std::move(q)) {}
    TransferSlot(TransferSlot&& o) noexcept : m_q(o.m_q), m_held(std::exchange(o.m_held, false)) {}
    TransferSlot(const TransferSlot&) = delete;
    TransferSlot& operator=(const TransferSlot&) = delete;
    TransferSlot& operator=(TransferSlot&&) = delete;
    ~TransferSlot();

private:
    app::TransferQueue m_q;
    bool m_held = true;
};

struct BatchOutcome {
    std::vector<std::string> errors;
    std::uint64_t results = 0;
    std::uint64_t canceled = 0;
};

// "download|{local}" (the path exactly as given: this file system tells case apart), or
// "{session}|{direction}|{local}|{remote}".
std::string transfer_key(std::string_view session_id, std::string_view direction, std::string_view local_path,
                         std::string_view remote_path);

Json transfer_payload(const Transfer& t, std::uint64_t transferred, std::string_view state,
                      const std::optional<std::string>& error);
void emit_transfer(const Transfer& t, std::uint64_t transferred, std::string_view state,
                   const std::optional<std::string>& error = std::nullopt);

// None when the key is active already.
ControlPtr register_transfer(const app::TransferQueue& q, const std::string& id, const std::string& session_id,
                             const std::string& key);
void unregister_transfer(const app::TransferQueue& q, const std::string& id);
asio::awaitable<TransferSlot> acquire_transfer_slot(const app::TransferQueue& q);
// The limit as a slot request reads it: 0 counts as 1, above 8 as 8.
std::uint64_t effective_transfer_limit(const app::TransferQueue& q);

// The pause point: "paused", then waits for a resume ("active"), a cancel or the end of
// the session.
asio::awaitable<Result<Unit>> wait_if_paused(const OpenFlag& open, const ControlPtr& control,
                                             std::uint64_t transferred, const Transfer& t);
// Completes once the transfer is cancelled or the session closed.
asio::awaitable<void> wait_for_cancel(const OpenFlag& open, const ControlPtr& control);
// The stop checks of the engines: cancelled first, then the closed session.
Result<Unit> stop_check(const OpenFlag& open, const ControlPtr& control);
bool transfer_may_continue(const ControlPtr& control, const OpenFlag& open);

// Every transfer, up or down, over SFTP or SCP, reports "active" each time it passes a
// multiple of this many bytes, whatever the sizes its reads and writes come in: a window
// hears of a 10 GiB file ten thousand times whichever way it goes.
inline constexpr std::uint64_t kProgressStep = 1048576;
inline bool progress_due(std::uint64_t reported, std::uint64_t done) {
    return done / kProgressStep > reported / kProgressStep;
}

// The SCP progress callback's body: "active" when `progress_due`.
void transfer_progress(std::uint64_t& last_reported, const Transfer& t, std::uint64_t done);

BatchOutcome collect_batch_outcome(const std::vector<Result<Unit>>& results);

// The user's controls; an unknown id changes nothing.
void cancel_transfer(app::AppState& state, const std::string& id);
void pause_transfer(app::AppState& state, const std::string& id);
void resume_transfer(app::AppState& state, const std::string& id);
// The session's close: every transfer it registered is cancelled.
void cancel_session_transfers(app::AppState& state, std::string_view session_id);

}  // namespace vornik::remotefs
