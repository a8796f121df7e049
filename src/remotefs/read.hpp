// Whole remote files read into memory: text for the built-in editor and the file
// comparison, raw bytes for the image preview. Both are bounded, and both learn the
// size first where the backend can tell it, so a large file is not transferred.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "remotefs/backend.hpp"
#include "remotefs/sftp_session.hpp"

namespace vornik::app { struct AppState; }

namespace vornik::remotefs {

inline constexpr std::uint64_t kTextReadLimit = 5242880;     // 5 MiB, inclusive
inline constexpr std::uint64_t kPreviewReadLimit = 8388608;  // 8 MiB, inclusive
inline constexpr std::size_t kBinaryProbeBytes = 8192;

// A remote file as read: its bytes (empty when too large) and what the backend said.
struct RemoteBytes {
    std::string bytes;
    std::uint32_t mode = 420;
    std::uint64_t mtime = 0;  // ms; 0 when unknown
    bool too_large = false;
};

// The judgement of a text read: too large, binary (a NUL among the first 8192 bytes),
// or text decoded with U+FFFD for invalid sequences and CR LF folded to LF.
struct RemoteText {
    std::string content;
    std::string eol = "lf";
    std::uint32_t mode = 420;
    std::uint64_t mtime = 0;
    bool binary = false;
    bool too_large = false;
};

bool looks_binary(std::string_view bytes);
RemoteText judge_remote_text(const RemoteBytes& read);
Json to_json(const RemoteText& t);

// Reads from an open file until its end, in reads of 65536 bytes; past `limit` the bytes
// are cut to it and `over` is set.
struct LimitedRead {
    std::string bytes;
    bool over = false;
};
asio::awaitable<Result<LimitedRead>> read_sftp_file_limited(SftpSession& session, const std::string& handle,
                                                            std::uint64_t limit);

// One SSH_FXP_READ of up to `len` bytes at `offset`; the empty text at the end.
asio::awaitable<Result<std::string>> sftp_read_at(SftpSession& session, const std::string& handle,
                                                  std::uint64_t offset, std::uint32_t len);

// The bytes of a text read (at most 5 MiB) over the session's backend.
asio::awaitable<Result<RemoteBytes>> read_remote_bytes(ssh::SshConnection& connection, const std::string& path);
asio::awaitable<Result<RemoteText>> read_remote_text(ssh::SshConnection& connection, const std::string& path);

// {kind: "bytes", size, base64} or {kind: "tooLarge", size}.
asio::awaitable<Result<Json>> preview_remote_file(app::AppState& state, const std::string& session_id,
                                                  const std::string& path);

// The trimmed decimal of `wc -c` (one "+" accepted), nothing for anything else.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

}  // namespace vornik::remotefs
