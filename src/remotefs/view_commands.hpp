// The bodies of the built-in editor's and the image preview's commands.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app { struct AppState; }

namespace vornik::remotefs {

namespace asio = boost::asio;

inline constexpr const char* kSaveConflictText = "файл на сервере изменился - не сохранено";

asio::awaitable<Result<Json>> sftp_read_file(app::AppState& state, const std::string& session_id,
                                             const std::string& remote_path);
// Saves with the conflict check; a save refused for a conflict answers {ok: false,
// conflict: true} and is recorded as a failed "file.save", since nothing was written.
asio::awaitable<Result<Json>> sftp_write_file(app::AppState& state, const std::string& session_id,
                                              const std::string& remote_path, const std::string& content,
                                              std::uint32_t mode, std::uint64_t base_mtime, const std::string& eol);

}  // namespace vornik::remotefs
