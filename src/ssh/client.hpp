// A live SSH connection (handshake done, maybe logged in) and the operations every
// remote feature uses on it: channels as byte streams and remote commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "ssh/loop.hpp"
#include "ssh/tail_buffer.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::ssh {

// The label-free limit of every channel open: a silent server must not freeze every
// feature on the connection.
inline constexpr std::chrono::milliseconds kChannelOpenLimit{15000};

class SshClient {
public:
    explicit SshClient(std::shared_ptr<SshLoop> loop) : m_loop(std::move(loop)) {}
    ~SshClient();
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    const std::shared_ptr<SshLoop>& loop() const { return m_loop; }
    bool alive() const { return !m_loop->dead(); }
    std::chrono::milliseconds channel_open_limit = kChannelOpenLimit;

private:
    std::shared_ptr<SshLoop> m_loop;
};

// A channel of a connection as an async byte stream. Dropping it closes the channel.
class Channel {
public:
    Channel(std::shared_ptr<SshLoop> loop, int id, std::shared_ptr<ChannelState> st)
        : m_loop(std::move(loop)), m_id(id), m_state(std::move(st)) {}
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Some data; the empty text at end of file; an error when the connection was lost.
    boost::asio::awaitable<Result<std::string>> read_some();
    // What read_some would answer now, without waiting: nothing while there is nothing
    // to read yet. A reader that waits on `state()->notify` itself (raced against a
    // signal of its own) takes its data with this.
    std::optional<Result<std::string>> try_read();
    // A buffer that try_read or read_some handed out, given back once read: the loop
    // reads the channel's next data into it (when nothing waits to be taken), so a
    // stream's pieces go round a few buffers instead of taking fresh memory each.
    void recycle(std::string&& spent);
    // Queues the data for sending, in order; waits only while much is queued
    // already. A failure to send shows at the next write or end of data.
    boost::asio::awaitable<Result<Unit>> write_all(std::string_view data);
    // write_all for a buffer the caller gives up: it becomes the queue itself (no copy)
    // when the queue is empty and too small for it, else it is appended to the queue,
    // which then grows at once to the most a writer may queue, so a stream of large
    // writes neither copies the queue again as it grows nor takes fresh pages for each.
    // `data` is left empty, its room kept for the caller's next buffer.
    boost::asio::awaitable<Result<Unit>> write_take(std::string& data);
    // End of data, once everything written before it is sent.
    boost::asio::awaitable<Result<Unit>> send_eof();
    // Starts a command on a session channel. This and send_signal copy their argument
    // at the call, so the awaitable may be awaited after a temporary argument is gone.
    boost::asio::awaitable<Result<Unit>> request_exec(const std::string& command);
    // Asks the server to signal the command's process group ("TERM", "KILL"): closing
    // the channel alone leaves a command that never writes running on the server.
    boost::asio::awaitable<Result<Unit>> send_signal(const std::string& name);
    // How much may be received and not yet read (the server's data in flight
    // included); a bulk stream sets `SshLoop::kBulkWindow`. The default small window
    // holds the server back as soon as the reader lags.
    void set_receive_window(std::size_t bytes);
    // With the default window: how much the loop holds for the reader before it
    // leaves the rest with libssh (and so with the server's window).
    void set_read_buffer(std::size_t bytes);
    // Hands the channel's data to `sink` on the loop thread (see ChannelState::Sink).
    void set_sink(std::shared_ptr<ChannelState::Sink> sink);

    int id() const { return m_id; }
    // Gives the channel up to another owner on the loop; the handle no longer closes it.
    int detach() { return std::exchange(m_id, -1); }
    const std::shared_ptr<ChannelState>& state() const { return m_state; }
    const std::shared_ptr<SshLoop>& loop() const { return m_loop; }

private:
    std::optional<std::string> write_refusal() const;

    std::shared_ptr<SshLoop> m_loop;
    int m_id;
    std::shared_ptr<ChannelState> m_state;
};

// How long a session channel the server refuses is asked for again. Channels let go of
// just before (a transfer's idle sessions, a finished command's) still count on the server
// (OpenSSH's MaxSessions) until it has taken their close, and under load an open right
// after them meets a full connection; a server that allows fewer still gets its say.
inline constexpr std::chrono::milliseconds kRefusedSessionWait{3000};

// Opens a channel within the client's limit; failures start with `label`:
// "{label} не открылся: {error}" or "{label} не открылся за {s} с - сервер не ответил".
boost::asio::awaitable<Result<std::unique_ptr<Channel>>> open_session_channel(SshClient& client);
// The same session channel under the caller's label (the terminal's own).
boost::asio::awaitable<Result<std::unique_ptr<Channel>>> open_session_channel_labelled(SshClient& client, const std::string& label);
boost::asio::awaitable<Result<std::unique_ptr<Channel>>> open_direct_tcpip(SshClient& client, const std::string& host,
                                                                         std::uint16_t port);
boost::asio::awaitable<Result<std::unique_ptr<Channel>>> open_direct_tcpip_labelled(SshClient& client, const std::string& label,
                                                                                  const std::string& host, std::uint16_t port);

inline constexpr std::size_t kStdoutCap = 512 * 1024;
inline constexpr std::size_t kStderrCap = 128 * 1024;

struct ExecOutput {
    std::string stdout_text;  // UTF-8, invalid sequences replaced
    std::string stderr_text;
    std::uint32_t code = 0;   // 0 without a status; 128 + n after signal n; 130 when cancelled
    bool stdout_truncated = false;  // output beyond the caps was dropped
    bool stderr_truncated = false;
    std::uint64_t stdout_bytes = 0;  // every standard-output byte received, kept or not
};


// Runs one command and collects its output. A lost connection before the command
// ended is an error; an orderly close without a status keeps code 0. A stop signal
// already raised sends nothing to the server: code 130, no output.
boost::asio::awaitable<Result<ExecOutput>> run_remote_command(SshClient& client, const std::string& command,
                                                             const std::optional<CancelWatch>& cancel = std::nullopt);
// Receives the bytes of each standard-output piece as it arrives, before collection.
using OutputCallback = std::function<void(std::string_view)>;
// run_remote_command that also hands every standard-output piece to `on_output` in
// arrival order (the collected output keeps its cap; the callback sees everything).
boost::asio::awaitable<Result<ExecOutput>> run_remote_command_streaming(SshClient& client, const std::string& command,
                                                                       const std::optional<CancelWatch>& cancel,
                                                                       const OutputCallback& on_output);
// A consumer of streamed output that can fall behind (a window): while `room()` says
// no, the output stays in the channel, whose window then holds the server back, until
// `wait()` completes. A stop is still seen meanwhile.
struct OutputGate {
    std::function<bool()> room;
    std::function<boost::asio::awaitable<void>()> wait;
};
// run_remote_command_streaming that reads on only while `gate` has room.
boost::asio::awaitable<Result<ExecOutput>> run_remote_command_streaming(SshClient& client, const std::string& command,
                                                                       const std::optional<CancelWatch>& cancel,
                                                                       const OutputCallback& on_output,
                                                                       const OutputGate& gate);
// The same keeping the last `stdout_tail` bytes of the standard output instead of its
// first kStdoutCap (whole characters: the kept text never starts inside one), so a
// long output ends as the command ended it; `stdout_bytes` counts all of it.
boost::asio::awaitable<Result<ExecOutput>> run_remote_command_streaming(SshClient& client, const std::string& command,
                                                                       const std::optional<CancelWatch>& cancel,
                                                                       const OutputCallback& on_output,
                                                                       std::size_t stdout_tail);
// The same with `input` written to the command's standard input (then closed).
boost::asio::awaitable<Result<ExecOutput>> run_remote_command_streaming_with_input(SshClient& client, const std::string& command,
                                                                                  const std::string& input,
                                                                                  const std::optional<CancelWatch>& cancel,
                                                                                  const OutputCallback& on_output,
                                                                                  std::size_t stdout_tail);
// The input is written while the output is collected; `stdout_cap` bounds what is kept
// of the standard output for this call.
boost::asio::awaitable<Result<ExecOutput>> run_remote_command_with_input(SshClient& client, const std::string& command,
                                                                        const std::string& input,
                                                                        const std::optional<CancelWatch>& cancel = std::nullopt,
                                                                        std::size_t stdout_cap = kStdoutCap);
// The same within `limit`: "Превышено время ожидания: exec «{command}»" after it.
boost::asio::awaitable<Result<ExecOutput>> run_remote_command_timed(std::chrono::milliseconds limit, SshClient& client,
                                                                   const std::string& command,
                                                                   const std::optional<CancelWatch>& cancel = std::nullopt);
// The same with `input` written to the command's standard input (then closed).
boost::asio::awaitable<Result<ExecOutput>> run_remote_command_with_input_timed(std::chrono::milliseconds limit, SshClient& client,
                                                                              const std::string& command, const std::string& input,
                                                                              const std::optional<CancelWatch>& cancel = std::nullopt);

// A command's output kept as the last `tail` bytes of each stream, raw (not decoded:
// the reader picks the character boundary), with every byte counted.
struct ExecTail {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::uint64_t stdout_total = 0;
    std::uint64_t stderr_total = 0;
    std::uint32_t code = 0;  // as in ExecOutput
};
// run_remote_command_timed keeping the tails instead of the heads.
boost::asio::awaitable<Result<ExecTail>> run_remote_command_tail_timed(std::chrono::milliseconds limit, SshClient& client,
                                                                      const std::string& command, std::size_t tail,
                                                                      const std::optional<CancelWatch>& cancel = std::nullopt);

// Appends `chunk` to `into` the way command output is bounded: a chunk is taken
// whole while `into` holds less than `cap`, dropped (and `truncated` set) otherwise.
void append_bounded(std::string& into, std::string_view chunk, std::size_t cap, bool& truncated);

}  // namespace vornik::ssh
