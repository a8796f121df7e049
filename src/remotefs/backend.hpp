// What every remote file operation shares: the session's choice between SFTP and
// SCP with shell commands, the remote path rule and the checked shell command.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "remotefs/sftp_session.hpp"
#include "ssh/connection.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::remotefs {

namespace asio = boost::asio;

enum class FileBackend { Sftp, Scp };

std::string_view backend_name(FileBackend b);  // "sftp" / "scp"

inline constexpr std::chrono::milliseconds kProbeLimit{10000};

// The session's backend: known at once after the first probe; otherwise SFTP is tried
// within `limit` and any failure means SCP. Never fails, never retries.
asio::awaitable<FileBackend> probe_file_backend(ssh::SshConnection& connection,
                                                std::chrono::milliseconds limit = kProbeLimit);
// The same, keeping in `kept` the SFTP session a probe opened, for the caller's first
// requests: a session costs far more to open than a small file to move.
asio::awaitable<FileBackend> probe_file_backend_keeping(ssh::SshConnection& connection,
                                                        std::unique_ptr<SftpSession>& kept);

// A path a shell command or transfer may use: absolute, no ".." piece, no NUL, CR, LF.
Result<Unit> validate_remote_path(std::string_view path);

// Runs `command`; a non-zero status fails with its trimmed error output, or
// "Команда завершилась с кодом {}".
asio::awaitable<Result<Unit>> run_remote_checked(ssh::SshConnection& connection, const std::string& command);

// The SFTP text of a failure with a caller's prefix ("{prefix}: {text}"); no prefix gives the text.
std::string prefixed(std::string_view prefix, const Error& e);

}  // namespace vornik::remotefs
