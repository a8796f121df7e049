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
asio::awaitable<Result<BatchOutcome>> download_remote_path(TransferContext& context, const std::string& remote_path,
                                                           const std::string& local_folder);

}  // namespace vornik::remotefs
