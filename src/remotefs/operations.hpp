// The small changes of one remote path over either backend: folder creation, the
// modification time, removal, rename and permissions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "remotefs/backend.hpp"

namespace vornik::remotefs {

asio::awaitable<Result<Unit>> make_remote_dir(ssh::SshConnection& connection, const std::string& path);
asio::awaitable<Result<std::optional<std::uint64_t>>> stat_remote_mtime(ssh::SshConnection& connection,
                                                                        const std::string& path);

// A file or link (one removal), or with `is_dir` a whole tree, links never followed.
asio::awaitable<Result<Unit>> remove_remote_path(ssh::SshConnection& connection, const std::string& path, bool is_dir);
// Refuses an existing `to` on both backends.
asio::awaitable<Result<Unit>> rename_remote_path(ssh::SshConnection& connection, const std::string& from,
                                                 const std::string& to);
asio::awaitable<Result<Unit>> chmod_remote_path(ssh::SshConnection& connection, const std::string& path, std::uint32_t mode);

// `path` without its trailing slashes; "/" (or only slashes) stays "/".
std::string strip_trailing_slashes(const std::string& path);
// Octal digits without prefix or leading zeros.
std::string octal_text(std::uint32_t v);

inline constexpr unsigned kMaxRemoveDepth = 30;

}  // namespace vornik::remotefs
