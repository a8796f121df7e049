// The SCP protocol with the server's own `scp -f` / `scp -t` on an exec channel, and
// the uploads built on it: a temporary name beside the target, then a shell script that
// moves it over the target keeping the target's permissions and following a link there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "remotefs/backend.hpp"
#include "remotefs/part_file.hpp"
#include "ssh/client.hpp"

namespace vornik::remotefs {

using CancelCheck = std::function<bool()>;  // true while the transfer may go on
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;
// The pause point of a transfer, awaited between chunks with the bytes done so far: it
// returns once the transfer may go on, or fails (cancelled, session closed) and ends it.
// While it waits the stream is neither read nor written. The transfers take it by value:
// a caller may start one and await it in a later statement.
using PauseFn = std::function<asio::awaitable<Result<Unit>>(std::uint64_t done)>;
// Reads up to `max` bytes into `out`; 0 at the end; an error text when the read fails.
using ByteSource = std::function<Result<std::size_t>(char* out, std::size_t max)>;

// (folder text, final name), split at "/" only: on a POSIX server a backslash is part
// of a name.
std::pair<std::string, std::string> split_remote_path(std::string_view path);
// ".{name}.vornik-{id}.part" with the name cut to 200 bytes at a character boundary.
std::string remote_part_name(std::string_view final_name, std::string_view id);
// "{folder}/{name}" (no doubled slash).
std::string remote_temp_path(const std::string& folder, const std::string& name);
std::string build_replace_script(const std::string& temp_path, const std::string& target_path,
                                 std::optional<std::uint64_t> mtime);
// The file size of a C line, refused as the protocol texts say.
Result<std::uint64_t> parse_scp_file_line(std::string_view line, std::optional<std::uint64_t> limit);
// The permission bits a C line announces, none when its mode field is no octal number.
std::optional<std::uint32_t> parse_scp_file_mode(std::string_view line);
// The next control line at the front of `buf`, taken off with its line feed: nothing
// while its end has not arrived, a failure once it has grown past any real line.
Result<std::optional<std::string>> take_scp_line(std::string& buf);
// What an acknowledgement byte says: 0 goes on, 1 and 2 are the server's refusal with
// the text of the line after them (`line`, or its failure to arrive), anything else
// is no SCP.
Result<Unit> scp_ack_outcome(unsigned char code, const Result<std::string>& line);
// Eight lower-case hex digits of a fresh random UUID.
std::string short_random_id();

// The protocol state of one exec channel: what arrived and was not yet consumed.
class ScpStream {
public:
    explicit ScpStream(std::unique_ptr<ssh::Channel> channel) : m_channel(std::move(channel)) {}
    asio::awaitable<Result<Unit>> read_chunk();
    asio::awaitable<Result<std::string>> read_line();
    asio::awaitable<Result<Unit>> read_ack();
    asio::awaitable<Result<Unit>> send_ack();
    asio::awaitable<Result<Unit>> write_all(const std::string& bytes);
    std::string& buffer() { return m_buf; }

private:
    std::unique_ptr<ssh::Channel> m_channel;
    std::string m_buf;
};

// A fresh channel executing `command`.
asio::awaitable<Result<std::unique_ptr<ssh::Channel>>> scp_exec(ssh::SshConnection& connection, const std::string& command);

// One remote file into memory, at most `limit` bytes (on a channel of "scp -f -- {}").
asio::awaitable<Result<std::string>> scp_receive_bytes(ScpStream& stream, std::uint64_t limit);
// The same from a path: validates, executes and receives.
asio::awaitable<Result<std::string>> scp_read_file(ssh::SshConnection& connection, const std::string& remote_path,
                                                   std::uint64_t limit);

// One remote file into a local file, written as its part file and renamed when complete
// with the mode the server announced (less the umask); answers the size announced. A
// failure or a cancel leaves no part file. `where` is the target's folder already walked
// to; without it the folder is opened as the local path names it.
asio::awaitable<Result<std::uint64_t>> scp_download_file(ssh::SshConnection& connection, const std::string& remote_path,
                                                         const std::string& local_path, const CancelCheck& cancel,
                                                         const ProgressFn& progress, PauseFn pause = {},
                                                         const LocalTarget* where = nullptr);

// Sends `size` bytes from `source` to a temporary name beside `remote_path` and moves it
// into place; any failure removes the temporary file, and the temporary files an earlier
// upload of the same target left behind are removed before.
asio::awaitable<Result<Unit>> scp_upload_reader(ssh::SshConnection& connection, const std::string& remote_path,
                                                const ByteSource& source, std::uint64_t size, std::uint32_t mode,
                                                const std::optional<std::uint64_t>& mtime, const CancelCheck& cancel,
                                                const ProgressFn& progress, PauseFn pause = {});

}  // namespace vornik::remotefs
