// The bodies of the remote panel's commands: find the session's connection, run one
// operation, record the changing ones in the action log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::remotefs {

namespace asio = boost::asio;

asio::awaitable<Result<Json>> sftp_list(app::AppState& state, const std::string& session_id, const std::string& path);
asio::awaitable<Result<Json>> sftp_mkdir(app::AppState& state, const std::string& session_id, const std::string& path);
asio::awaitable<Result<Json>> sftp_remove(app::AppState& state, const std::string& session_id, const std::string& path,
                                          bool is_dir);
asio::awaitable<Result<Json>> sftp_rename(app::AppState& state, const std::string& session_id, const std::string& from,
                                          const std::string& to);
asio::awaitable<Result<Json>> sftp_chmod(app::AppState& state, const std::string& session_id, const std::string& path,
                                         std::uint32_t mode);

}  // namespace vornik::remotefs
