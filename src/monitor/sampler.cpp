#include "monitor/sampler.hpp"

#include <cmath>
#include <deque>
#include <map>

#include "app/app_state.hpp"
#include "app/lock.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "monitor/metrics.hpp"
#include "ssh/connection.hpp"
#include "store/json_store.hpp"
#include "term/session.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::monitor {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct MetricsEntry {
    std::deque<MetricsSample> history;
    std::optional<std::chrono::steady_clock::time_point> fast_until;
    std::optional<Json> latest;
    // The generation the sampler last saw tells it about a wake given while it sampled.
    std::shared_ptr<AsyncNotify> wake = std::make_shared<AsyncNotify>();
};

app::Guarded<std::map<std::string, MetricsEntry, std::less<>>>& registry() {
    // Never destroyed: a sampler task on the runtime may still record while static objects go away.
    static auto* r = new app::Guarded<std::map<std::string, MetricsEntry, std::less<>>>();
    return *r;
}

std::optional<double> number_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::uint64_t> unsigned_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return as_unsigned_integer(*it);
}

boost::asio::awaitable<void> run_metrics_sampler(std::string session_id, std::shared_ptr<ssh::SshConnection> connection,
                                                 std::shared_ptr<AsyncNotify> wake) {
    auto closed = connection->close_watch();
    auto ex = co_await boost::asio::this_coro::executor;
    while (true) {
        // Taken before sampling: a wake that comes while the sample runs ends the next wait at once.
        auto seen = wake->generation();
        auto op = take_metrics_sample(session_id, connection);
        auto r = co_await std::move(op);
        Json value = r ? std::move(*r) : Json{{"ok", false}, {"error", r.error().message()}};
        if (closed.done()) co_return;
        if (!record_metrics_sample(session_id, value, now_ms())) co_return;
        auto interval = sampler_timing().slow;
        {
            auto g = registry().lock_or_recover();
            auto it = g->find(session_id);
            if (it != g->end() && it->second.fast_until && *it->second.fast_until > std::chrono::steady_clock::now())
                interval = sampler_timing().fast;
        }
        boost::asio::steady_timer timer(ex, interval);
        co_await (timer.async_wait(boost::asio::use_awaitable) || wake->async_wait(seen, boost::asio::use_awaitable) ||
                  closed.async_wait(boost::asio::use_awaitable));
        if (closed.done()) co_return;
    }
}

}  // namespace

SamplerTiming& sampler_timing() {
    static SamplerTiming t;
    return t;
}

std::uint64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

MetricsSample sample_from_snapshot(const Json& s, std::uint64_t t) {
    MetricsSample m;
    m.t = t;
    m.cpu = number_of(s, "cpuPct").value_or(0);
    double total = number_of(s, "memTotalKb").value_or(0), used = number_of(s, "memUsedKb").value_or(0);
    m.mem = total > 0 ? used / total * 100.0 : 0;
    m.disk = number_of(s, "diskPct").value_or(0);
    bool windows = s.contains("platform") && s["platform"] == "windows";
    if (!windows) {
        auto it = s.find("load");
        if (it != s.end() && it->is_array() && !it->empty() && (*it)[0].is_number()) m.load = (*it)[0].get<double>();
    }
    auto cores = unsigned_of(s, "cores");
    m.cores = cores && *cores >= 1 ? *cores : 1;
    m.rx = unsigned_of(s, "netRxBytes");
    m.tx = unsigned_of(s, "netTxBytes");
    return m;
}

Json sample_to_json(const MetricsSample& s) {
    auto num = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
    Json j = Json::object();
    j["t"] = s.t;
    j["cpu"] = num(s.cpu);
    j["mem"] = num(s.mem);
    j["disk"] = num(s.disk);
    if (s.load) j["load"] = num(*s.load);
    j["cores"] = s.cores;
    if (s.rx) j["rx"] = *s.rx;
    if (s.tx) j["tx"] = *s.tx;
    return j;
}

void ensure_metrics_entry(const std::string& session_id) {
    auto g = registry().lock_or_recover();
    (*g)[session_id];
}

void start_metrics_sampler(const std::string& session_id, std::shared_ptr<ssh::SshConnection> connection) {
    if (!connection) return;
    std::shared_ptr<AsyncNotify> wake;
    {
        auto g = registry().lock_or_recover();
        wake = (*g)[session_id].wake;
    }
    std::string id = session_id;
    Runtime::instance().spawn([id, connection, wake]() -> boost::asio::awaitable<void> {
        co_await run_metrics_sampler(id, connection, wake);
    });
}

bool record_metrics_sample(std::string_view session_id, const Json& value, std::uint64_t now) {
    auto g = registry().lock_or_recover();
    auto it = g->find(session_id);
    if (it == g->end()) return false;
    auto& e = it->second;
    auto ok = value.is_object() ? value.find("ok") : value.end();
    bool sampled = value.is_object() && ok != value.end() && ok->is_boolean() && ok->get<bool>();
    if (sampled) e.history.push_back(sample_from_snapshot(value, now));
    while (!e.history.empty()) {
        auto age = now > e.history.front().t ? now - e.history.front().t : 0;
        if (e.history.size() > kHistoryLimit || age > kHistoryAgeMs) e.history.pop_front();
        else break;
    }
    e.latest = value;
    // The answer names its history point, so a view draws its gauges and the charts'
    // newest point from one sample instead of two polls that lie seconds apart.
    if (sampled) (*e.latest)["t"] = now;
    return true;
}

void forget_metrics(std::string_view session_id) {
    auto g = registry().lock_or_recover();
    if (auto it = g->find(session_id); it != g->end()) g->erase(it);
}

boost::asio::awaitable<Result<Json>> session_monitor(std::shared_ptr<app::AppState> state, const std::string& id_ref) {
    std::string id = id_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail("Сессия не подключена");
    std::optional<Json> latest;
    {
        auto g = registry().lock_or_recover();
        if (auto it = g->find(id); it != g->end()) {
            auto now = std::chrono::steady_clock::now();
            bool was_slow = !it->second.fast_until || *it->second.fast_until <= now;
            it->second.fast_until = now + sampler_timing().watching;
            if (was_slow) it->second.wake->notify_all();
            latest = it->second.latest;
        }
    }
    if (latest) co_return *latest;
    auto op = take_metrics_sample(id, connection);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    record_metrics_sample(id, *r, now_ms());
    co_return *r;
}

Json session_metrics_history(std::string_view id) {
    std::deque<MetricsSample> copy;
    {
        auto g = registry().lock_or_recover();
        if (auto it = g->find(id); it != g->end()) copy = it->second.history;
    }
    Json out = Json::array();
    for (const auto& s : copy) out.push_back(sample_to_json(s));
    return out;
}

Json session_health_thresholds(app::AppState& state, std::string_view id) {
    auto connection = term::find_ssh_connection(state, id);
    if (!connection) return Json(nullptr);
    for (const auto& server : store::read_json_list("servers.json")) {
        if (!server.is_object()) continue;
        auto sid = server.find("id");
        if (sid == server.end() || !sid->is_string() || sid->get<std::string>() != connection->server_id) continue;
        auto th = server.find("healthThresholds");
        return th == server.end() ? Json(nullptr) : *th;
    }
    return Json(nullptr);
}

}  // namespace vornik::monitor
