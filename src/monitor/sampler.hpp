// The per-session metrics sampler: one task per SSH terminal session that samples its
// host every 30 s, every 3 s while somebody watches, into an hour of history.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app { struct AppState; }
namespace vornik::ssh { struct SshConnection; }

namespace vornik::monitor {

struct MetricsSample {
    std::uint64_t t = 0;
    double cpu = 0, mem = 0, disk = 0;
    std::optional<double> load;
    std::uint64_t cores = 1;
    std::optional<std::uint64_t> rx, tx;
};

struct SamplerTiming {
    std::chrono::milliseconds slow{30000};
    std::chrono::milliseconds fast{3000};
    std::chrono::milliseconds watching{10000};
};
inline constexpr std::size_t kHistoryLimit = 1500;
inline constexpr std::uint64_t kHistoryAgeMs = 3'600'000;

SamplerTiming& sampler_timing();

MetricsSample sample_from_snapshot(const Json& snapshot, std::uint64_t t);
Json sample_to_json(const MetricsSample& s);

void start_metrics_sampler(const std::string& session_id, std::shared_ptr<ssh::SshConnection> connection);
bool record_metrics_sample(std::string_view session_id, const Json& value, std::uint64_t now_ms);
void forget_metrics(std::string_view session_id);
// Creates an empty entry (no sampler); for tests of the history rules.
void ensure_metrics_entry(const std::string& session_id);

std::uint64_t now_ms();

boost::asio::awaitable<Result<Json>> session_monitor(std::shared_ptr<app::AppState> state, const std::string& id);
Json session_metrics_history(std::string_view id);
Json session_health_thresholds(app::AppState& state, std::string_view id);

}  // namespace vornik::monitor
