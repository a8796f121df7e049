// Containers of a session's server: the list, the actions, one sample of statistics
// and the listing of one folder inside a container, each one run of `docker`.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ssh/client.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app { class AppState; }
namespace vornik::ssh { struct SshConnection; }

namespace vornik::docker {

// Runs one command on the session's connection without a time limit; the session's
// close ends it with status 130.
boost::asio::awaitable<Result<ssh::ExecOutput>> run_docker(const std::shared_ptr<ssh::SshConnection>& connection,
                                                           const std::string& command);

// The parts that only read the tool's output.
Json container_records(std::string_view stdout_text);
Json stats_record(const Json& value, bool full);
Json stats_all_records(std::string_view stdout_text);
// {ok, path, entries[, truncated]} from `ls -1F` output.
Json container_entries(std::string_view stdout_text, bool truncated, const std::string& path);
// The path check of the file browser: "" when the path may be listed.
std::optional<std::string> check_container_path(std::string_view path);
// {ok, stats} or {ok: false, error} of one container's sample.
Json single_stats_answer(std::string_view stdout_text);

boost::asio::awaitable<Result<Json>> docker_list(std::shared_ptr<app::AppState> state, const std::string& id);
boost::asio::awaitable<Result<Json>> docker_action(std::shared_ptr<app::AppState> state, const std::string& id,
                                                   const std::string& container, const std::string& action);
boost::asio::awaitable<Result<Json>> docker_stats(std::shared_ptr<app::AppState> state, const std::string& id,
                                                  const std::string& container);
boost::asio::awaitable<Result<Json>> docker_stats_all(std::shared_ptr<app::AppState> state, const std::string& id);
boost::asio::awaitable<Result<Json>> docker_container_files(std::shared_ptr<app::AppState> state, const std::string& id,
                                                            const std::string& container, const std::string& path);

}  // namespace vornik::docker
