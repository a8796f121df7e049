// The queue owners: one local path uploaded into a remote folder, one remote path
// downloaded into a local folder. Over SFTP every file is registered and reported
// "queued" first, then at most 16 jobs of the call run, each holding one of the
// process-wide slots while its engine runs; over SCP the files go one after another.
#pragma once

#include <string>
#include <variant>

#include "core/error.hpp"
#include "remotefs/transfers.hpp"

namespace vornik::remotefs {

inline constexpr std::size_t kJobsAtATime = 16;

asio::awaitable<Result<BatchOutcome>> upload_local_paths(TransferContext& context, const std::string& remote_folder,
                                                         const std::string& local_path);
// How a download names what it saves in the local folder.
enum class RootName {
    AsRemote,   // the remote name; a file of that name is replaced (the user chose the folder)
    FirstFree,  // the remote name when free, else "name (1).ext" and so on, taken before
                // anything is written: for folders the user did not choose
};

asio::awaitable<Result<BatchOutcome>> download_remote_path(TransferContext& context, const std::string& remote_path,
                                                           const std::string& local_folder,
                                                           RootName naming = RootName::AsRemote);

}  // namespace vornik::remotefs
