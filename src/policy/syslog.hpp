// The action-log settings and the syslog export: the switch `actionLog` and the target
// `actionLogSyslog`. Records are sent as RFC 5424 lines from one thread
// ("action-log-syslog") fed through a bounded queue, so appending never waits for the
// network.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace vornik::policy {

struct SyslogTarget {
    std::string host;  // trimmed, not empty
    std::uint16_t port = 514;
    bool tcp = false;
    bool operator==(const SyslogTarget&) const = default;
};

// Lines waiting for the sender at most; a line that finds the queue full is dropped
// and counted as failed.
inline constexpr std::size_t kSyslogQueueLimit = 10'000;

// Follows the effective settings: turns the log on or off and starts, keeps or stops
// the export. With `announce`, a change of the switch is itself recorded
// ("journal.enabled" / "journal.disabled"). Never fails.
void apply_action_log_settings(const Json& effective_settings, bool announce);

// The export target the settings ask for, or nothing.
std::optional<SyslogTarget> parse_syslog_target(const Json& settings);

// "<134>1 {t} {host} Vornik - {msgid} - {record json}".
std::string format_syslog_line(const Json& record);

struct SyslogStatus {
    std::optional<SyslogTarget> target;  // the running export
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
};
SyslogStatus syslog_status();

namespace detail {
// The queue between the appenders and one sender thread. Pushing never blocks: a line
// that finds the queue full is dropped and counted as failed, one pushed after close
// is dropped silently. Closing lets the sender take what is queued and then stop.
class LineQueue {
public:
    void push(std::string line);
    void close();
    // The next line, waiting for one; nothing once closed and empty.
    std::optional<std::string> pop();

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_lines;  // guarded by m_mutex
    bool m_closed = false;            // guarded by m_mutex
};

// Hands a record to the running export; nothing happens when none runs.
void forward_to_syslog(const Json& record);
}  // namespace detail

}  // namespace vornik::policy
