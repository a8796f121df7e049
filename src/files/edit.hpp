// Editing a remote file in a local editor program: the file is copied into a private
// temporary folder, the editor is started on the copy, and a watch uploads the copy
// after every save unless the server's file changed meanwhile. Every step is told to
// the windows as `sftp-edit-status`.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app {
class App;
struct AppState;
}  // namespace vornik::app
namespace vornik::ssh { class SshConnection; }
namespace vornik::policy { struct AdminPolicy; }

namespace vornik::files {

namespace asio = boost::asio;

// One entry of `AppState::edit_watches`: cleared, it asks its watch to end.
class EditWatch {
public:
    std::atomic<bool> run{true};
};

// The watch's waits: between looks while nothing is pending, and while a change waits.
struct EditWatchTimings {
    std::chrono::milliseconds idle{1000};
    std::chrono::milliseconds pending{5000};
};
EditWatchTimings& edit_watch_timings();  // tests shorten them

// "{session id}\0{remote path}".
std::string edit_watch_key(std::string_view session_id, std::string_view remote_path);

// The local copy's name: the last component (slash or backslash; a trailing one
// ignored), "file" for a path without one; not yet checked by the name rule.
std::string edit_copy_name(std::string_view remote_path);

// The editor program: `externalEditor` trimmed, else $VISUAL trimmed, else xdg-open.
// Under a policy that forbids local terminals: the editor the policy itself forces, else
// xdg-open.
std::string edit_program(const Json& settings, const policy::AdminPolicy& policy);

asio::awaitable<Result<Json>> sftp_edit(app::App& app, app::AppState& state, const std::string& session_id,
                                        const std::string& remote_path);
Json sftp_edit_stop(app::App& app, app::AppState& state, const std::string& session_id, const std::string& remote_path);

// The teardown's part: every watch of the session is asked to end, without an event.
void stop_session_edit_watches(app::AppState& state, std::string_view session_id);

// Copies of one remote file over either backend, outside the transfer queue: the edit
// copies are single files the user is waiting on.
asio::awaitable<Result<Unit>> fetch_edit_copy(ssh::SshConnection& connection, const std::string& remote_path,
                                              const std::string& local_path);
asio::awaitable<Result<Unit>> push_edit_copy(ssh::SshConnection& connection, const std::string& local_path,
                                             const std::string& remote_path);

void install_edit_hooks();

}  // namespace vornik::files
