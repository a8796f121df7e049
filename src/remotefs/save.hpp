// Saving a text to a remote file safely: written beside the target, then moved over it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "remotefs/backend.hpp"
#include "remotefs/sftp_session.hpp"

namespace vornik::remotefs {

// {ok: true, mtime} or {conflict: true, ok: false}.
asio::awaitable<Result<Json>> write_remote_text(ssh::SshConnection& connection, const std::string& remote_path,
                                                const std::string& content, const std::string& eol,
                                                std::uint64_t base_time, std::uint32_t mode);

// Moves `temp_path` over `target_path`: the plain rename, else the old file aside as
// "{folder}/.{name}.vornik-{id}.bak" and back again when the new one cannot take its place.
asio::awaitable<Result<Unit>> sftp_replace_file(SftpSession& session, const std::string& temp_path,
                                                const std::string& target_path, const std::string& folder,
                                                const std::string& name, const std::string& id);

// The path a write to `path` lands in: the final target of the links there (absolute
// link texts as they are, relative ones joined to the link's folder), or `path` itself.
// "ссылку на сервере не разрешить" after more than 40 links in a row.
asio::awaitable<Result<std::string>> sftp_final_target(SftpSession& session, const std::string& path);

// ".{name}.vornik-{id}.{kind}" beside a saved target, the name cut to 200 bytes.
std::string save_temp_name(std::string_view name, std::string_view id, std::string_view kind);

// LF -> CR LF when `eol` is exactly "crlf".
std::string convert_line_ends(const std::string& content, const std::string& eol);

}  // namespace vornik::remotefs
