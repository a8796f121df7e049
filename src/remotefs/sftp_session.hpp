// Our SFTP version 3 client on one SSH channel. Any number of requests may be in flight:
// each gets its own id, the packets of all callers leave in order through one writer,
// and one reader task hands every reply to the request with its id, in whatever order
// the server answers. Each request waits at most the session's reply limit, which one
// watchdog of the session counts for all of them (a timer per request would cost a
// thread wake-up on each answer).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "remotefs/sftp_codec.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::remotefs {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kSftpReplyLimit{300000};
// The receive window of an SFTP channel. Twice the tunnels' window: an SFTP server
// sends only what our requests asked for, so a large window does not let sshd pile up
// a stream's data ahead of us, and over a 10 ms round trip a 1 GiB get ran 2.1x
// `sftp`'s speed with it against 1.2x with the tunnels' 4 MiB.
inline constexpr std::size_t kSftpWindow = std::size_t{8} << 20;

struct SftpExtensions {
    bool hardlink = false;     // "hardlink@openssh.com" "1"
    bool fsync = false;        // "fsync@openssh.com" "1"
    bool statvfs = false;      // "statvfs@openssh.com" "2"
    bool expand_path = false;  // "expand-path@openssh.com" "1"
    bool limits = false;       // "limits@openssh.com" "1"
    bool posix_rename = false; // "posix-rename@openssh.com" "1"
};

struct SftpLimits {
    std::optional<std::uint64_t> max_packet, max_read, max_write, max_handles;
};

class SftpSession {
public:
    struct Core;
    explicit SftpSession(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
    ~SftpSession();
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    // Sends INIT on a channel where the "sftp" subsystem runs, awaits VERSION and, when
    // announced, the limits. Failures are the SFTP failure texts.
    // The reader of the replies runs on the transfer thread when the caller does, else
    // on a strand of its own.
    static asio::awaitable<Result<std::unique_ptr<SftpSession>>> start(std::unique_ptr<ssh::Channel>& channel,
                                                                        std::chrono::milliseconds reply_limit);

    const SftpExtensions& extensions() const;
    const SftpLimits& limits() const;

    // Queues one request and writes it (with whatever else is queued); answers its id.
    asio::awaitable<Result<std::uint32_t>> send(std::uint8_t type, const std::string& payload);
    // Queues a request the caller framed whole (length, type, then four bytes for the
    // id, then the body): the id is filled in here and the buffer taken without a copy,
    // so a large WRITE's data is copied once on its way to the channel. `packet` is left
    // empty. Answers the id.
    asio::awaitable<Result<std::uint32_t>> send_framed(std::string& packet);
    // Queue a request (or a framed one) without writing it yet: it leaves with the next
    // request sent, the next `flush`, or before any reply is awaited, so requests that
    // belong together travel in one write (and one SSH packet) instead of one each.
    Result<std::uint32_t> queue(std::uint8_t type, const std::string& payload);
    Result<std::uint32_t> queue_framed(std::string& packet);
    // Writes whatever is queued.
    asio::awaitable<Result<Unit>> flush();
    // The reply to the request `id`, within the reply limit counted from its sending.
    asio::awaitable<Result<SftpPacket>> reply(std::uint32_t id);
    // reply, unless `stop` is raised first (then nothing, and the late reply is dropped).
    // Whoever raises it calls `interrupt` after, which wakes every waiting reply to look.
    asio::awaitable<std::optional<Result<SftpPacket>>> reply_unless(std::uint32_t id, const std::atomic<bool>& stop);
    // A function that wakes the waiting replies of this session (nothing once it is gone).
    std::function<void()> interrupter() const;
    // send + reply.
    asio::awaitable<Result<SftpPacket>> call(std::uint8_t type, const std::string& payload);
    // call, then the reply read as a status that must be OK, or as attributes.
    asio::awaitable<Result<Unit>> call_ok(std::uint8_t type, const std::string& payload);
    asio::awaitable<Result<SftpAttrs>> call_attrs(std::uint8_t type, const std::string& payload);

    // The plain requests, each awaited before it answers.
    asio::awaitable<Result<std::string>> realpath(const std::string& path);
    asio::awaitable<Result<SftpAttrs>> stat(const std::string& path);
    asio::awaitable<Result<SftpAttrs>> lstat(const std::string& path);
    asio::awaitable<Result<std::string>> readlink(const std::string& path);
    // OPENDIR, READDIR to the end, CLOSE.
    asio::awaitable<Result<std::vector<SftpName>>> read_dir(const std::string& path);
    asio::awaitable<Result<Unit>> mkdir(const std::string& path);
    asio::awaitable<Result<Unit>> rmdir(const std::string& path);
    asio::awaitable<Result<Unit>> remove(const std::string& path);
    asio::awaitable<Result<Unit>> rename(const std::string& from, const std::string& to);
    asio::awaitable<Result<Unit>> set_permissions(const std::string& path, std::uint32_t permissions);
    asio::awaitable<Result<std::string>> open(const std::string& path, std::uint32_t flags);
    asio::awaitable<Result<Unit>> close(const std::string& handle);
    // All of `data` at `offset`, in writes of the server's size kept in flight together.
    asio::awaitable<Result<Unit>> write_all(const std::string& handle, std::uint64_t offset, const std::string& data);
    // fsync@openssh.com when announced; success without it.
    asio::awaitable<Result<Unit>> fsync(const std::string& handle);

private:
    std::shared_ptr<Core> m_core;
};

// A new session channel with the "sftp" subsystem running on it.
asio::awaitable<Result<std::unique_ptr<ssh::Channel>>> open_sftp_channel(ssh::SshConnection& connection);
// open_sftp_channel + the client's start with the 300-second reply limit.
asio::awaitable<Result<std::unique_ptr<SftpSession>>> open_sftp_session(ssh::SshConnection& connection);

// Sends a request ("exec" with `command`, or "subsystem" with `name`) on a fresh channel
// and awaits the server's answer: nothing on success, else 1 for a refusal, 2 for a
// channel that closed first, with the library's text.
struct ChannelRequestFailure {
    int kind = 0;
    std::string text;
};
asio::awaitable<std::optional<ChannelRequestFailure>> request_on_channel(ssh::Channel& channel, bool subsystem,
                                                                         const std::string& what);

}  // namespace vornik::remotefs
