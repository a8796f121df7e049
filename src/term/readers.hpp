// The reader threads of the local, serial and TCP sessions. Each is a std::jthread
// kept here instead of a detached thread, so the program's end can stop them and wait
// for them before the host they report to goes away.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace vornik::app { class App; }

namespace vornik::term {

// Starts `body` on a reader thread; its stop token is raised by `stop_readers`.
// Refused (false, nothing started) once the readers are being stopped.
bool start_reader(std::function<void(std::stop_token)> body);

// Raises every reader's stop token and joins them all.
void stop_readers();

// The number of reader threads still running (tests).
std::size_t running_readers();

// The orderly end of the terminals: every session is closed as the user's close
// would, then every reader thread is stopped and joined. Runs after the host's loop
// has ended and before the host is destroyed.
void stop_terminals(app::App& app);

// The program's orderly end after its loop: `stop_terminals`, then the runtime's
// threads (and its blocking pool, where the SSH goodbyes run) stopped and joined.
// Should that take longer than `bound` (a blocking call that does not return), the
// process ends with `code` there and then instead of hanging.
void stop_terminals_and_runtime(app::App& app, int code, std::chrono::seconds bound = std::chrono::seconds(10));

}  // namespace vornik::term
