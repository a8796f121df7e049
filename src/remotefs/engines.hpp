// The SFTP engines that move one file on a job's SFTP session: the download reader keeps
// many READs in flight and writes each answer at its offset into the part file; the
// upload writer keeps many writes in flight. Both honour the pause
// point and the cancel watch; neither sends "queued" or a final event (the queues do).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "remotefs/part_file.hpp"
#include "remotefs/scp.hpp"
#include "remotefs/sftp_session.hpp"
#include "remotefs/transfers.hpp"

namespace vornik::remotefs {

inline constexpr std::uint64_t kReadsInFlight = 64;
// The READs of a download ask for no more than the channel's window at once: what a
// server's sftp-server answers beyond it waits in sshd, whose channel buffer it then
// moves about (with 64 of OpenSSH's 255 KiB reads, twice the window, sshd spent about
// a fifth more CPU a byte), and the window alone already covers a 10 ms round trip.
inline constexpr std::uint64_t kReadBytesInFlight = kSftpWindow;
inline constexpr std::uint64_t kDefaultRequest = 32704;
inline constexpr std::uint64_t kLargestRequest = 262080;
inline constexpr std::uint64_t kWriteBytesInFlight = 8u << 20;
// A file this large also goes up through extra SFTP channels, up to this many in all.
inline constexpr std::uint64_t kLaneFileSize = 64u << 20;
inline constexpr std::size_t kLanesPerFile = 4;
// The SFTP channels the transfers of one connection hold at most (sshd's MaxSessions 10
// less the shell and a spare).
inline constexpr std::uint64_t kTransferChannels = 8;

// Where a large upload may open its extra channels: the connection, and how many jobs
// may hold a session of their own on it at once (the transfer limit).
struct PutLanes {
    std::shared_ptr<ssh::SshConnection> connection;
    std::uint64_t jobs = 1;
};

// The READ length from the server's limits (OpenSSH: 261,120), else 32,704.
std::uint64_t read_request_size(const SftpLimits& limits);
// The WRITE length: the server's limit (OpenSSH: 261,120) up to kLargestRequest, else 32,704.
std::uint64_t write_request_size(const SftpLimits& limits);

// One remote file into `t.local_path` through its part file, renamed only once every byte
// of [0, size) is written, with the remote file's permission bits (less the umask).
// `where` is the target's folder already walked to; without it the folder is opened as
// the local path names it. Answers the bytes written.
asio::awaitable<Result<std::uint64_t>> sftp_get_file(SftpSession& session, const Transfer& t, const OpenFlag& open,
                                                     const ControlPtr& control, const LocalTarget* where = nullptr);
// One local regular file to `t.remote_path`: staged beside the target and moved over it,
// or straight into a link's target. With `lanes`, a large file also uses extra channels
// on that connection (as many as its budget gives; none is no error). Answers the bytes
// written.
asio::awaitable<Result<std::uint64_t>> sftp_put_file(SftpSession& session, const Transfer& t, const OpenFlag& open,
                                                     const ControlPtr& control, const PutLanes* lanes = nullptr);

// Single files without a transfer record, on an SFTP session of their own.
asio::awaitable<Result<std::uint64_t>> sftp_download_file(ssh::SshConnection& connection, const std::string& remote_path,
                                                          const std::string& local_path, const OpenFlag& open);
asio::awaitable<Result<std::uint64_t>> sftp_upload_file(ssh::SshConnection& connection, const std::string& local_path,
                                                        const std::string& remote_path, const OpenFlag& open);

// A local regular file over SCP (its mode and modification time go along).
asio::awaitable<Result<Unit>> scp_upload_file(ssh::SshConnection& connection, const std::string& local_path,
                                              const std::string& remote_path, const CancelCheck& cancel,
                                              const ProgressFn& progress, PauseFn pause = {});

}  // namespace vornik::remotefs
