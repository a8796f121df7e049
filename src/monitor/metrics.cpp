#include "monitor/metrics.hpp"

#include <cmath>
#include <map>

#include "core/text.hpp"
#include "monitor/parse_util.hpp"
#include "monitor/platform.hpp"
#include "monitor/remote.hpp"

namespace vornik::monitor {

// Docker and systemd counts are printed only when their tool answered: a `docker`
// whose daemon is unreachable and a `systemctl` without systemd both print nothing on
// standard output, which counted as 0 containers and 0 failed services. A docker client
// that cannot reach its daemon is told apart (-2) from no docker at all (-1).
const std::string kPosixMetricsScript =
    R"~(echo "N:$(nproc 2>/dev/null || echo 1)"; echo "L:$(cat /proc/loadavg 2>/dev/null)"; echo "MT:$(grep MemTotal /proc/meminfo 2>/dev/null | awk '{print $2}')"; echo "MA:$(grep MemAvailable /proc/meminfo 2>/dev/null | awk '{print $2}')"; echo "D:$(df -P / 2>/dev/null | tail -1 | awk '{print $5}')"; df -PT 2>/dev/null | awk '$2!="tmpfs" && $2!="devtmpfs" && $1 ~ /^\/dev/ {print "FS:" $7 "|" $3 "|" $4 "|" $2}'; echo "U:$(cat /proc/uptime 2>/dev/null | awk '{print $1}')"; A=$(head -1 /proc/stat 2>/dev/null); sleep 0.4; B=$(head -1 /proc/stat 2>/dev/null); echo "CA:$A"; echo "CB:$B"; echo "OS:$(. /etc/os-release 2>/dev/null; echo ${PRETTY_NAME:-$(uname -sr)})"; echo "K:$(uname -r 2>/dev/null)"; echo "P:$(ls -d /proc/[0-9]* 2>/dev/null | wc -l | tr -d ' \n')"; IF=$(ip -o route get 1.1.1.1 2>/dev/null | awk '{for(i=1;i<=NF;i++) if($i=="dev") print $(i+1)}'); if [ -n "$IF" ] && [ -r /proc/net/dev ]; then   echo "IF:$IF";   awk -v d="$IF:" '$1==d {print "RX:"$2; print "TX:"$10}' /proc/net/dev; fi; if command -v systemctl >/dev/null 2>&1 && SF=$(systemctl --failed --no-legend --no-pager 2>/dev/null); then   echo "SF:$(printf '%s' "$SF" | grep -c .)"; fi; if command -v docker >/dev/null 2>&1 && DR=$(docker ps -q 2>/dev/null) && DE=$(docker ps -aq --filter status=exited 2>/dev/null); then   echo "DR:$(printf '%s' "$DR" | grep -c .)";   echo "DE:$(printf '%s' "$DE" | grep -c .)"; elif command -v docker >/dev/null 2>&1; then echo "DR:-2"; echo "DE:-2"; else echo "DR:-1"; echo "DE:-1"; fi)~";

const std::string kWindowsMetricsScript =
    R"~($os = Get-CimInstance Win32_OperatingSystem; $cs = Get-CimInstance Win32_ComputerSystem; "cores`t$($cs.NumberOfLogicalProcessors)"; "cpu`t$((Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average).Average)"; "mem`t$($os.TotalVisibleMemorySize)`t$($os.FreePhysicalMemory)"; "uptime`t$([int]((Get-Date) - $os.LastBootUpTime).TotalSeconds)"; "os`t$($os.Caption)"; "kernel`t$($os.Version)"; "procs`t$((Get-Process).Count)"; "sysdrive`t$($env:SystemDrive)"; Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=3' | ForEach-Object { "disk`t$($_.DeviceID)`t$($_.Size)`t$($_.FreeSpace)" }; $a = Get-NetAdapter -Physical -ErrorAction SilentlyContinue | Where-Object { $_.Status -eq 'Up' } | Select-Object -First 1; if ($a) { $st = Get-NetAdapterStatistics -Name $a.Name -ErrorAction SilentlyContinue; if ($st) { "net`t$($a.Name)`t$($st.ReceivedBytes)`t$($st.SentBytes)" } })~";

namespace {

std::uint64_t u64_or(const std::map<std::string, std::string, std::less<>>& m, std::string_view key, std::uint64_t dflt) {
    auto it = m.find(key);
    if (it == m.end()) return dflt;
    return parse_unsigned(it->second).value_or(dflt);
}

std::vector<double> floats(std::string_view s, bool drop_first) {
    std::vector<double> out;
    auto parts = split_ws(s);
    for (std::size_t i = drop_first ? 1 : 0; i < parts.size(); ++i)
        if (auto v = parse_float(parts[i])) out.push_back(*v);
    return out;
}

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

Json parse_posix_metrics(std::string_view text) {
    std::map<std::string, std::string, std::less<>> kv;
    auto lines = split_lines(text);
    for (auto line : lines) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        kv[trimmed(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
    auto get = [&](std::string_view k) -> std::optional<std::string> {
        auto it = kv.find(k);
        if (it == kv.end()) return std::nullopt;
        return it->second;
    };
    Json s = Json::object();
    s["ok"] = true;
    std::uint64_t cores = u64_or(kv, "N", 1);
    if (cores == 0) cores = 1;
    s["cores"] = cores;
    // cpu
    std::uint32_t cpu = 0;
    {
        auto a = floats(get("CA").value_or(""), true), b = floats(get("CB").value_or(""), true);
        if (a.size() >= 5 && b.size() >= 5) {
            double sa = 0, sb = 0;
            for (double v : a) sa += v;
            for (double v : b) sb += v;
            double dt = sb - sa;
            if (dt > 0) {
                double di = (b[3] + b[4]) - (a[3] + a[4]);
                double pct = std::round((1.0 - di / dt) * 100.0);
                if (pct < 0) pct = 0;
                if (pct > 100) pct = 100;
                cpu = static_cast<std::uint32_t>(pct);
            }
        }
    }
    s["cpuPct"] = cpu;
    {
        auto l = floats(get("L").value_or(""), false);
        Json load = Json::array();
        for (std::size_t i = 0; i < 3; ++i) load.push_back(number_or_null(i < l.size() ? l[i] : 0.0));
        s["load"] = load;
    }
    std::uint64_t mt = u64_or(kv, "MT", 0), ma = u64_or(kv, "MA", 0);
    s["memTotalKb"] = mt;
    s["memUsedKb"] = ma > mt ? 0 : mt - ma;
    {
        std::string d = get("D").value_or("");
        std::erase(d, '%');
        s["diskPct"] = parse_unsigned(d, UINT32_MAX).value_or(0);
    }
    s["diskLabel"] = "/";
    {
        auto u = parse_float(get("U").value_or(""));
        s["uptimeSec"] = u ? round_u64(*u) : 0;
    }
    for (auto [key, name] : {std::pair{"OS", "os"}, std::pair{"K", "kernel"}}) {
        auto v = get(key);
        if (v && !v->empty()) s[name] = *v;
    }
    if (auto p = get("P")) {
        if (auto n = parse_unsigned(*p, 4294967295ULL)) s["procCount"] = *n;
    }
    if (auto v = get("IF"); v && !v->empty()) s["netIface"] = *v;
    if (auto v = get("RX")) {
        if (auto n = parse_unsigned(*v)) s["netRxBytes"] = *n;
    }
    if (auto v = get("TX")) {
        if (auto n = parse_unsigned(*v)) s["netTxBytes"] = *n;
    }
    if (auto v = get("SF")) {
        if (auto n = parse_unsigned(*v, 4294967295ULL)) s["failedServices"] = *n;
    }
    Json volumes = Json::array();
    for (auto line : lines) {
        auto t = text::trim(line);
        if (!t.starts_with("FS:")) continue;
        auto parts = split_at(t.substr(3), '|');
        if (parts.size() < 4) continue;
        std::uint64_t size = parse_unsigned(text::trim(parts[1])).value_or(0);
        std::uint64_t used = parse_unsigned(text::trim(parts[2])).value_or(0);
        if (size == 0) continue;
        Json v;
        v["mount"] = trimmed(parts[0]);
        v["sizeKb"] = size;
        v["usedKb"] = used;
        v["usePct"] = round_u64(static_cast<double>(used) / static_cast<double>(size) * 100.0, 4294967295ULL);
        v["fs"] = trimmed(parts[3]);
        volumes.push_back(std::move(v));
    }
    if (!volumes.empty()) s["volumes"] = std::move(volumes);
    auto dr = parse_i32(get("DR").value_or("")), de = parse_i32(get("DE").value_or(""));
    bool docker = dr && de && *dr >= 0 && *de >= 0;
    s["dockerAvailable"] = docker;
    if (!docker && dr && *dr == -2) s["dockerUnreachable"] = true;
    if (docker) {
        s["dockerRunning"] = static_cast<std::uint64_t>(std::max(0, *dr));
        s["dockerStopped"] = static_cast<std::uint64_t>(std::max(0, *de));
    }
    return s;
}

Json parse_windows_metrics(std::string_view out, std::string_view err) {
    if (text::trim(out).empty() && !text::trim(err).empty()) return Json{{"ok", false}, {"error", trimmed(err)}};
    struct Drive {
        std::string letter;
        double size = 0, free = 0;
    };
    std::string os, kernel, sysdrive;
    double cpu = 0, total = 0, freem = 0;
    std::uint64_t cores = 1, procs = 0, uptime = 0;
    bool procs_known = false, net = false;
    std::string net_name;
    std::uint64_t rx = 0, tx = 0;
    std::vector<Drive> drives;
    for (auto line : split_lines(out)) {
        auto r = rtrimmed(line);
        auto f = split_at(r, '\t');
        auto key = trimmed(f[0]);
        auto field = [&](std::size_t i) { return i < f.size() ? trimmed(f[i]) : std::string(); };
        if (key == "os") os = field(1);
        else if (key == "kernel") kernel = field(1);
        else if (key == "sysdrive") sysdrive = field(1);
        else if (key == "cpu") cpu = parse_lenient_number(field(1));
        else if (key == "cores") {
            cores = trunc_u64(parse_lenient_number(field(1)));
            if (cores == 0) cores = 1;
        } else if (key == "procs") {
            procs = trunc_u64(parse_lenient_number(field(1)));
            procs_known = true;
        } else if (key == "uptime") uptime = trunc_u64(parse_lenient_number(field(1)));
        else if (key == "mem" && f.size() >= 3) {
            total = parse_lenient_number(field(1));
            freem = parse_lenient_number(field(2));
        } else if (key == "disk" && f.size() >= 4) {
            drives.push_back({field(1), parse_lenient_number(field(2)), parse_lenient_number(field(3))});
        } else if (key == "net" && f.size() >= 4) {
            net = true;
            net_name = field(1);
            rx = trunc_u64(parse_lenient_number(field(2)));
            tx = trunc_u64(parse_lenient_number(field(3)));
        }
    }
    const Drive* chosen = nullptr;
    for (const auto& d : drives)
        if (text::ascii_lower(d.letter) == text::ascii_lower(sysdrive)) {
            chosen = &d;
            break;
        }
    if (!chosen && !drives.empty()) chosen = &drives.front();
    std::uint64_t disk_pct = 0;
    if (chosen && chosen->size > 0) disk_pct = round_u64((chosen->size - chosen->free) / chosen->size * 100.0, 4294967295ULL);
    double cpu_r = std::round(cpu);
    if (!(cpu_r >= 0)) cpu_r = 0;
    if (cpu_r > 100) cpu_r = 100;
    Json s = Json::object();
    s["ok"] = true;
    s["platform"] = "windows";
    s["cores"] = cores;
    s["cpuPct"] = static_cast<std::uint32_t>(cpu_r);
    s["load"] = Json::array({0.0, 0.0, 0.0});
    s["memTotalKb"] = round_u64(total);
    s["memUsedKb"] = round_u64(total - freem);
    s["diskPct"] = disk_pct;
    s["uptimeSec"] = uptime;
    s["dockerAvailable"] = false;
    Json volumes = Json::array();
    for (const auto& d : drives) {
        if (!(d.size > 0)) continue;
        volumes.push_back(Json{{"mount", d.letter},
                               {"sizeKb", round_u64(d.size / 1024.0)},
                               {"usedKb", round_u64((d.size - d.free) / 1024.0)},
                               {"usePct", round_u64((d.size - d.free) / d.size * 100.0, 4294967295ULL)}});
    }
    s["volumes"] = std::move(volumes);
    if (chosen) s["diskLabel"] = chosen->letter;
    if (!os.empty()) s["os"] = os;
    if (!kernel.empty()) s["kernel"] = kernel;
    if (procs_known) s["procCount"] = procs;
    if (net && !net_name.empty()) {
        s["netIface"] = net_name;
        s["netRxBytes"] = rx;
        s["netTxBytes"] = tx;
    }
    return s;
}

boost::asio::awaitable<Result<Json>> take_metrics_sample(const std::string& session_id_ref,
                                                         const std::shared_ptr<ssh::SshConnection>& connection_ref) {
    std::string session_id = session_id_ref;
    std::shared_ptr<ssh::SshConnection> connection = connection_ref;
    auto detect = detect_platform(connection, session_id);
    Platform platform = co_await std::move(detect);
    if (platform.kind == PlatformKind::Windows) {
        auto command = encode_powershell_command(kWindowsMetricsScript);
        auto r = co_await run_limited(connection, command, limits().probe);
        if (!r) co_return std::unexpected(r.error());
        co_return parse_windows_metrics(r->stdout_text, r->stderr_text);
    }
    auto r = co_await run_limited(connection, kPosixMetricsScript, limits().probe);
    if (!r) co_return std::unexpected(r.error());
    co_return parse_posix_metrics(r->stdout_text);
}

}  // namespace vornik::monitor
