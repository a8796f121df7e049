// Folder comparison before a one-way upload: a local folder and a server folder walked
// within the tree limits, and every file path of either side classified.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::ssh { class SshConnection; }

namespace vornik::files {

namespace asio = boost::asio;

inline constexpr unsigned kCompareMaxDepth = 64;
inline constexpr std::size_t kCompareMaxFiles = 50000;

struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // ms since 1970; 0 when unknown
};

struct FolderTree {
    std::vector<std::pair<std::string, std::string>> refused;  // (rel, why) in the order met
    std::map<std::string, FileStamp> files;
    std::set<std::string> dirs;
    // Remote side: paths a local file or folder must not be written to, as an entry whose
    // name could not be read exactly may be there under them.
    std::set<std::string> blocked;
};

std::string classify_sync_item(const std::optional<FileStamp>& local, const std::optional<FileStamp>& remote,
                               bool time_known);
Json build_sync_plan(const FolderTree& local, const FolderTree& remote, bool time_known, const std::string& local_root,
                     const std::string& remote_root);

// Blocking: the local walk; stops with "Сессия закрыта" once `alive` is false.
Result<FolderTree> scan_local_folder(const std::string& local_dir, const std::shared_ptr<std::atomic<bool>>& alive);

asio::awaitable<Result<Json>> compare_folders(ssh::SshConnection& connection, const std::string& local_dir,
                                              const std::string& remote_dir);

}  // namespace vornik::files
