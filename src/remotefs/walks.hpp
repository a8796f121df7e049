// Planning a transfer before anything moves: the local walk of an upload, the remote
// walks of a download (over SFTP and over shell listings) with their limits, link rules
// and name check, and the checks that keep every local target inside the chosen folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "remotefs/sftp_session.hpp"
#include "remotefs/transfers.hpp"
#include "ssh/connection.hpp"

namespace vornik::remotefs {

inline constexpr unsigned kWalkDepthLimit = 64;
inline constexpr std::size_t kWalkFileLimit = 50000;
std::string tree_limit_message();

struct UploadItem {
    std::string local_path, remote_path, relative_path;
    std::uint64_t size = 0;
};

struct DownloadItem {
    std::string local_path, remote_path, relative_path;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> mode;  // the remote permission bits, when the walk saw them
};

struct DownloadRefusal {
    std::string relative_path, reason;
};

struct DownloadPlan {
    std::vector<DownloadItem> items;
    std::vector<DownloadRefusal> refusals;
};

// Appends the regular files below `local_path` (links to regular files included; links
// to folders, dangling links, FIFOs, sockets and devices left out).
Result<Unit> local_walk_path(std::vector<UploadItem>& plan, const std::string& local_path, const std::string& remote_path,
                             const std::string& relative_path, unsigned depth, const OpenFlag& open);

asio::awaitable<Result<Unit>> sftp_walk_path(SftpSession& session, const std::string& remote_path,
                                             const std::string& relative_path, const std::string& local_path,
                                             unsigned level, const OpenFlag& open, DownloadPlan& plan);
asio::awaitable<Result<DownloadPlan>> scp_walk_tree(ssh::SshConnection& connection, const std::string& remote_root,
                                                    const std::string& local_root, const std::string& root_name,
                                                    const OpenFlag& open);
// Validates, walks on `session` and checks every local target. Nothing is written.
asio::awaitable<Result<DownloadPlan>> sftp_collect_download(SftpSession& session, const std::string& remote_path,
                                                            const std::string& destination, const OpenFlag& open);

// The last name of a remote path ("/" separates; trailing ones ignored), empty for "/".
std::string remote_root_name(const std::string& remote_path);

// "." dropped, ".." taken back where there is a parent, repeated "/" collapsed; nothing
// touches the disk.
std::string normalize_local_path(const std::string& path);
bool path_strictly_inside(const std::string& folder, const std::string& candidate);
// Inside `destination`, and no existing component below it is a link.
Result<Unit> local_path_within(const std::string& destination, const std::string& target);

}  // namespace vornik::remotefs
