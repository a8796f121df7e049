// Upload, download and sync steps: what each would move (the local walk of an upload,
// the download plan with its destination folder per server, the folder comparison of a
// sync), the transfers one file after another over the run's own connection, the
// summaries, and the read-only texts of the dry run.
//
// Local paths are POSIX here: a backslash is part of a name and is never rewritten to
// "/", so only trailing "/" are taken off a local folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "tasks/steps.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::tasks {

struct UploadFile {
    std::string local_path, remote_path;
    std::uint64_t size = 0;
};

struct DownloadItem {
    std::string local_target, remote_source;
    std::uint64_t size = 0;
};

struct RefusedEntry {
    std::string path, reason;
};

struct DownloadPlan {
    std::string destination;
    std::vector<DownloadItem> items;
    std::vector<RefusedEntry> refused;
};

struct SyncUploadItem {
    std::string local_path, remote_path;
    std::uint64_t size = 0;
    // None: the remote file did not exist at comparison; 0: the listing gave no times.
    std::optional<std::uint64_t> remote_mtime;
};

struct SyncPlan {
    Json comparison;  // the folder comparison as it came
    std::vector<SyncUploadItem> items;
};

// "{} Б", "{:.1} КиБ", "{:.1} МиБ".
std::string format_transfer_size(std::uint64_t n);
// The first five joined by ", ", then "{} и ещё {}" when there were more.
std::string preview_names(const std::vector<std::string>& names);
std::vector<std::string> describe_refused_entries(const std::vector<RefusedEntry>& entries);

// A server's folder name: anything but letters, digits, "-", "_", "." and space becomes
// "_", trimmed of white space and then of dots; "server" when nothing is left.
std::string server_folder_name(std::string_view name);
// The step's local folder, with a subfolder "{name} [{id8}]" per server when the run
// covers several servers.
std::string download_destination(std::string_view local_path, const StepContext& ctx);
// Every folder the items' remote paths need, parents first.
std::vector<std::string> remote_folders_for(const std::vector<std::string>& remote_paths);
std::vector<SyncUploadItem> select_sync_items(const Json& items, const std::string& local_root, const std::string& remote_root,
                                              bool include_remote_newer);

// Whether a sync may overwrite its target: the time the comparison recorded (none: the
// file was absent; 0: no times known) against what the server says now (`stat_ok` false
// when asking failed). A failed question counts as changed for a file that existed and
// as absent for one that did not.
bool sync_target_unchanged(const std::optional<std::uint64_t>& recorded, bool stat_ok, const std::optional<std::uint64_t>& now);

boost::asio::awaitable<Result<std::vector<UploadFile>>> collect_upload_items(const std::string& local_path,
                                                                             const std::string& remote_path,
                                                                             const StepContext& ctx);
boost::asio::awaitable<Result<DownloadPlan>> plan_download(const StepContext& ctx, const std::string& remote_path,
                                                           const std::string& destination);
boost::asio::awaitable<Result<SyncPlan>> plan_sync(const StepContext& ctx, const std::string& local_path,
                                                   const std::string& remote_path, bool include_remote_newer);

// The file-step branch of a step attempt: a summary, or the first failure.
boost::asio::awaitable<StepOutcome> run_file_step(const Step& step, const StepContext& ctx);
// The dry-run text of a file step; nothing is created, fetched or uploaded.
boost::asio::awaitable<Result<std::string>> plan_file_step(const Step& step, const StepContext& ctx);

}  // namespace vornik::tasks
