// What a step must satisfy before anything reaches a server, the health-check command
// lines, and the small texts every step record is made of: titles, entries and the
// bounded tail of an output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "monitor/platform.hpp"
#include "tasks/records.hpp"

namespace vornik::tasks {

// Nothing, or the refusal text for the user.
std::optional<std::string> check_step(const Step& step);
// (host, port 1-65535) of "host:port" split at the last colon; the host is ASCII
// letters, digits, ".", "-", "_", ":" and never begins with "-".
std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text);
std::optional<std::string> check_http_url(std::string_view text);

Result<std::string> build_health_check_command(monitor::PlatformKind platform, CheckKind check, std::string_view target);

// The first line, trimmed, at most 60 characters and then "…".
std::string short_title(std::string_view text);
// The step's trimmed name, or the title of its kind and fields.
std::string step_label(const Step& step);
Json make_step_entry(std::size_t index, const Step& step, std::string_view state, std::string_view output,
                     std::uint64_t ms, std::uint32_t attempts);

inline constexpr std::size_t kStepOutputTail = 65536;
// At most `keep` bytes of the end of `text` behind "… (начало обрезано, всего {} Б)\n";
// `dropped` counts bytes the reader already left out before `text` began, so the total
// is the true one.
std::string tail_output(std::string_view text, std::size_t keep, std::uint64_t dropped = 0);

}  // namespace vornik::tasks
