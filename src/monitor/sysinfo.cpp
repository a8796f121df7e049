#include "monitor/sysinfo.hpp"

#include <cmath>
#include <map>

#include "app/app_state.hpp"
#include "app/lock.hpp"
#include "core/text.hpp"
#include "monitor/parse_util.hpp"
#include "monitor/platform.hpp"
#include "monitor/remote.hpp"
#include "ssh/connection.hpp"
#include "term/session.hpp"

namespace vornik::monitor {

// dmidecode fails for root too on a machine without an SMBIOS table ("/dev/mem: No
// such file or directory"): missing rights are named only to a user who is not root;
// root is told what dmidecode said.
const std::string kPosixSysinfoScript =
    R"~(echo "CPU:$(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//')"; echo "CORES:$(nproc 2>/dev/null)"; echo "THREADS:$(grep -c '^processor' /proc/cpuinfo 2>/dev/null)"; echo "MHZ:$(grep -m1 'cpu MHz' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | tr -d ' ')"; for d in /sys/bus/pci/devices/*/; do   c=$(cat "$d/class" 2>/dev/null);   case "$c" in 0x0300*|0x0302*)     s=$(basename "$d");     v=$(basename "$(readlink -f "$d/driver" 2>/dev/null)" 2>/dev/null);     n='';     if command -v lspci >/dev/null 2>&1; then       n=$(lspci -s "$s" 2>/dev/null | sed 's/^[^ ]* //; s/^[^:]*: //');     fi;     if [ -z "$n" ]; then       n="$(cat "$d/vendor" 2>/dev/null):$(cat "$d/device" 2>/dev/null)";     fi;     echo "GPU:$n|$v";   ;; esac; done; if ! command -v dmidecode >/dev/null 2>&1; then echo 'MEMWHY:на сервере нет dmidecode'; elif ! dmidecode -t 17 >/dev/null 2>&1; then if [ "$(id -u 2>/dev/null)" = 0 ]; then echo "MEMWHY:dmidecode не прочитал сведения о памяти: $(dmidecode -t 17 2>&1 >/dev/null | head -n 1)"; else echo 'MEMWHY:нужны права root'; fi; else dmidecode -t 17 2>/dev/null | awk '/Size:/{sz=$2" "$3} /Type:/{if($2!="Unknown")tp=$2} /Speed:/{if($2!="Unknown"&&sp=="")sp=$2" "$3} END{if(sp!=""||tp!="")print "MEM:"sp"|"tp}'; fi; if command -v systemd-detect-virt >/dev/null 2>&1; then echo "VIRT:$(systemd-detect-virt 2>/dev/null)"; elif grep -q hypervisor /proc/cpuinfo 2>/dev/null; then echo 'VIRT:виртуальная машина'; else echo 'VIRT:none'; fi)~";

const std::string kWindowsSysinfoScript =
    R"~($cpu = Get-CimInstance Win32_Processor | Select-Object -First 1; "CPU:$($cpu.Name.Trim())"; "CORES:$((Get-CimInstance Win32_Processor | Measure-Object -Property NumberOfCores -Sum).Sum)"; "THREADS:$((Get-CimInstance Win32_Processor | Measure-Object -Property NumberOfLogicalProcessors -Sum).Sum)"; "MHZ:$($cpu.MaxClockSpeed)"; Get-CimInstance Win32_VideoController | ForEach-Object { "GPU:$($_.Name)|$($_.DriverVersion)" }; $m = Get-CimInstance Win32_PhysicalMemory | Select-Object -First 1; if ($m) {   $t = switch ($m.SMBIOSMemoryType) { 20 {'DDR'} 21 {'DDR2'} 24 {'DDR3'} 26 {'DDR4'} 34 {'DDR5'} default {''} };   "MEM:$(if ($m.Speed) { "$($m.Speed) MT/s" })|$t" } else { 'MEMWHY:сведения о модулях памяти недоступны' }; $cs = Get-CimInstance Win32_ComputerSystem; $virt = switch -Wildcard ("$($cs.Manufacturer) $($cs.Model)") {   '*VMware*' {'VMware'} '*VirtualBox*' {'VirtualBox'} '*Virtual Machine*' {'Hyper-V'}   '*KVM*' {'KVM'} '*QEMU*' {'QEMU'} '*Xen*' {'Xen'} default {'none'} }; "VIRT:$virt")~";

namespace {

app::Guarded<std::map<std::string, Json, std::less<>>>& sysinfo_cache() {
    // Never destroyed: a detached task may still read it while static objects go away.
    static auto* c = new app::Guarded<std::map<std::string, Json, std::less<>>>();
    return *c;
}

std::string_view vendor_name(const std::string& id) {
    static const std::map<std::string, std::string_view, std::less<>> table = {
        {"10de", "NVIDIA"}, {"1002", "AMD/ATI"}, {"8086", "Intel"},  {"1a03", "ASPEED"},
        {"102b", "Matrox"}, {"1234", "QEMU"},    {"15ad", "VMware"}, {"1414", "Microsoft"}};
    auto it = table.find(id);
    return it == table.end() ? std::string_view(id) : it->second;
}

std::string strip_0x(std::string_view s) {
    while (s.starts_with("0x")) s.remove_prefix(2);
    return std::string(s);
}

}  // namespace

Json parse_sysinfo(std::string_view out) {
    std::string cpu, virt, memwhy, mem_speed, mem_type;
    std::uint64_t cores = 0, threads = 0;
    double mhz = 0;
    Json gpus = Json::array();
    for (auto line : split_lines(out)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto key = trimmed(line.substr(0, colon));
        auto value = trimmed(line.substr(colon + 1));
        if (key == "CPU") cpu = value;
        else if (key == "VIRT") virt = value;
        else if (key == "MEMWHY") memwhy = value;
        else if (key == "CORES") cores = parse_unsigned(value, UINT32_MAX).value_or(0);
        else if (key == "THREADS") threads = parse_unsigned(value, UINT32_MAX).value_or(0);
        else if (key == "MHZ") mhz = parse_float(value).value_or(0);
        else if (key == "MEM") {
            auto bar = value.find('|');
            mem_speed = trimmed(std::string_view(value).substr(0, bar));
            mem_type = bar == std::string::npos ? std::string() : trimmed(std::string_view(value).substr(bar + 1));
        } else if (key == "GPU") {
            auto bar = value.find('|');
            std::string name = trimmed(std::string_view(value).substr(0, bar));
            std::string driver = bar == std::string::npos ? std::string() : trimmed(std::string_view(value).substr(bar + 1));
            if (name.empty()) continue;
            auto c = name.find(':');
            if (c != std::string::npos) {
                std::string_view vendor = std::string_view(name).substr(0, c), device = std::string_view(name).substr(c + 1);
                if (vendor.size() >= 2 && device.size() >= 2 && vendor.starts_with("0x") && device.starts_with("0x")) {
                    auto vid = strip_0x(vendor);
                    name = std::string(vendor_name(text::ascii_lower(vid))) + ", устройство " + strip_0x(device);
                }
            }
            gpus.push_back(Json{{"name", name}, {"driver", driver.empty() ? Json(nullptr) : Json(driver)}});
        }
    }
    Json o = Json::object();
    o["gpus"] = std::move(gpus);
    if (!cpu.empty()) o["cpu"] = cpu;
    if (cores != 0) o["cores"] = cores;
    if (threads > cores) o["threads"] = threads;
    if (mhz > 0) o["mhz"] = round_u64(mhz, UINT32_MAX);
    if (!mem_speed.empty()) o["memSpeed"] = mem_speed;
    if (!mem_type.empty()) o["memType"] = mem_type;
    if (!memwhy.empty() && mem_speed.empty()) o["memWhy"] = memwhy;
    if (!virt.empty() && virt != "none") o["virt"] = virt;
    return o;
}

boost::asio::awaitable<Result<Json>> session_sysinfo(std::shared_ptr<app::AppState> state, const std::string& id_ref) {
    std::string id = id_ref;
    {
        auto g = sysinfo_cache().lock_or_recover();
        if (auto it = g->find(id); it != g->end()) co_return it->second;
    }
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail("Сессия не подключена");
    auto detect = detect_platform(connection, id);
    Platform platform = co_await std::move(detect);
    std::string command =
        platform.kind == PlatformKind::Windows ? encode_powershell_command(kWindowsSysinfoScript) : kPosixSysinfoScript;
    auto r = co_await run_limited(connection, command, limits().listing);
    if (!r) co_return std::unexpected(r.error());
    Json info = parse_sysinfo(r->stdout_text);
    // A run cut short by the session's end is partial, and the session's entry is gone.
    if (connection->close_raised()) co_return info;
    {
        auto g = sysinfo_cache().lock_or_recover();
        (*g)[id] = info;
    }
    co_return info;
}

void forget_sysinfo(std::string_view id) {
    auto g = sysinfo_cache().lock_or_recover();
    if (auto it = g->find(id); it != g->end()) g->erase(it);
}

}  // namespace vornik::monitor
