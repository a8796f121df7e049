// The transfer commands of the file panels: upload local paths into a remote folder,
// download a remote path into a local folder, and tell which names an upload would
// replace. Each waits until every transfer it started has ended.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "remotefs/transfers.hpp"

namespace vornik::app { class App; }

namespace vornik::remotefs {

using PathResult = std::variant<std::string, BatchOutcome>;  // an error text or the outcome
std::optional<std::string> summarize_batch(const std::vector<PathResult>& results);
// The action log's text for one download's outcome (none: success).
std::optional<std::string> download_summary(const Result<BatchOutcome>& r);
// The base names of `names` to look up ("\\" read as "/"; empty, "." and ".." dropped).
std::vector<std::string> conflict_base_names(const std::vector<std::string>& names);

asio::awaitable<Result<Json>> sftp_upload_paths(app::App& app, std::shared_ptr<app::AppState> state,
                                                const std::string& session_id, const std::string& remote_dir,
                                                const std::vector<std::string>& paths);
asio::awaitable<Result<Json>> sftp_download_to(app::App& app, std::shared_ptr<app::AppState> state,
                                               const std::string& session_id, const std::string& remote_path,
                                               const std::string& local_dir);
asio::awaitable<Result<Json>> sftp_name_conflicts(app::AppState& state, const std::string& session_id,
                                                  const std::string& remote_dir, const std::vector<std::string>& names);

}  // namespace vornik::remotefs
