// Log streams of a container or of one Compose service: `docker logs --tail 200 -f`
// on its own exec channel, every piece of output sent as a `docker-logs` event as it
// comes while the windows keep up, the command answering only when the stream ends
// (the remote command ended, its key was cancelled, or the session closed) and the
// windows have its last pieces. The events go with the windows' flow control: while a
// window has not taken in the last 256 KiB, the stream reads no more and the channel's
// window holds the server's `docker logs` back, so a window that stops reading costs
// no memory here and loses nothing. Keys go through the application's
// cancellation registry, so that the cancel commands and the session's teardown
// reach them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "app/event_flow.hpp"
#include "core/json.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app { class AppState; class App; }
namespace vornik::ssh { struct SshConnection; }

namespace vornik::docker {

// Turns the stream's raw pieces into texts without splitting a character: an
// incomplete sequence at the end of a piece waits for the next one, and is given
// replaced at the end of the stream.
class Utf8Carry {
public:
    // The decodable text of `piece` with what was held back before it.
    std::string feed(std::string_view piece);
    // What is still held back, replaced ("" when nothing).
    std::string flush();

private:
    std::string m_pending;
};

using EmitFn = app::DataEmitFn;

// A stop signal raised when either watch is done (the connection closed, the job
// cancelled or its registration gone).
CancelWatch spawn_cancellable(const CancelWatch& closed, const CancelWatch& cancel);

boost::asio::awaitable<Result<Json>> run_log_stream(std::shared_ptr<app::AppState> state, const EmitFn& emit,
                                                    const std::shared_ptr<ssh::SshConnection>& connection,
                                                    const std::string& key, const std::string& command,
                                                    const std::string& session_id, const std::string& event_container_id);

boost::asio::awaitable<Result<Json>> docker_logs(std::shared_ptr<app::AppState> state, const EmitFn& emit, const std::string& id,
                                                 const std::string& container);
boost::asio::awaitable<Result<Json>> docker_compose_logs(std::shared_ptr<app::AppState> state, const EmitFn& emit,
                                                         const std::string& id, const std::string& compose_file,
                                                         const std::string& project, const std::string& service);
void docker_logs_cancel(app::AppState& state, const std::string& id, const std::optional<std::string>& container);
// Ends the followed logs of one Compose service, or of every service of the connection.
void docker_compose_logs_cancel(app::AppState& state, const std::string& id, const std::optional<std::string>& compose_file,
                                const std::optional<std::string>& service);

}  // namespace vornik::docker
