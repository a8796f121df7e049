#include "desktop/setup.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/text.hpp"
#include "monitor/platform.hpp"
#include "policy/session_actions.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"

namespace vornik::desktop {

namespace asio = boost::asio;
using text::ascii_lower;
using text::trim;

namespace {

// Detection changes nothing and should answer: a probe that hangs is given up.
constexpr auto kProbeLimit = std::chrono::seconds(30);

std::string join(std::initializer_list<std::string_view> parts, std::string_view sep) {
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

constexpr std::string_view kPathLine = R"~(PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin")~";
constexpr std::string_view kDeskLine =
    R"~(if [ -d /usr/share/xsessions ] && [ -n "$(ls -A /usr/share/xsessions 2>/dev/null)" ]; then   echo 'DESK:есть'; else echo 'DESK:нет'; fi)~";
constexpr std::string_view kPmLine =
    R"~(for m in apt-get dnf yum apk zypper pacman; do   command -v $m >/dev/null 2>&1 && { echo "PM:$m"; break; }; done)~";
// sudo answers "a password is required" alike to an administrator and to an account the
// sudoers file does not name, and checks the password before it tells them apart; so
// without one, membership of a group that distributions give sudo rights is the mark.
constexpr std::string_view kSudoLine =
    R"~(if sudo -n true 2>/dev/null; then echo 'SUDO:без пароля'; elif ! command -v sudo >/dev/null 2>&1; then echo 'SUDO:нет'; else case " $(id -Gn 2>/dev/null) " in *" sudo "*|*" wheel "*|*" admin "*) echo 'SUDO:по паролю';; *) echo 'SUDO:нет';; esac; fi)~";

constexpr std::string_view kWinKey = R"~($k = 'HKLM:\SYSTEM\CurrentControlSet\Control\Terminal Server')~";
constexpr std::string_view kWinState[] = {
    R"~("deny`t$((Get-ItemProperty $k -Name fDenyTSConnections -ErrorAction SilentlyContinue).fDenyTSConnections)")~",
    R"~("svc`t$((Get-Service TermService -ErrorAction SilentlyContinue).Status)")~",
    R"~(Get-NetTCPConnection -State Listen -LocalPort 3389 -ErrorAction SilentlyContinue | ForEach-Object { "port`t$($_.LocalAddress)" })~",
    R"~($fw = Get-NetFirewallRule -Group '@FirewallAPI.dll,-28752' -ErrorAction SilentlyContinue | Where-Object { $_.Enabled -eq 'True' } | Select-Object -First 1)~",
    R"~(if (-not $fw) { $fw = Get-NetFirewallRule -DisplayGroup 'Remote Desktop' -ErrorAction SilentlyContinue | Where-Object { $_.Enabled -eq 'True' } | Select-Object -First 1 })~",
    R"~("fw`t$(if ($fw) { 'on' } else { 'off' })")~",
};

// Lines split at "\n" with one "\r" before it dropped, each trimmed.
std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.emplace_back(trim(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

bool hex_value(std::string_view s, unsigned long long max, unsigned long long& out) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return false;
    out = 0;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return false;
        out = out * 16 + static_cast<unsigned>(v);
        if (out > max) return false;
    }
    return true;
}

struct ProbeFields {
    Json installed = Json::array();
    Json listening = Json::array();
    std::string desktop, pm, sudo, svc;
};

void add_unique(Json& list, const std::string& v) {
    for (const auto& e : list)
        if (e == v) return;
    list.push_back(v);
}

ProbeFields parse_tagged(std::string_view output) {
    ProbeFields f;
    for (const auto& line : trimmed_lines(output)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        std::string value(trim(std::string_view(line).substr(colon + 1)));
        if (key == "BIN") {
            auto bar = value.find('|');
            if (bar == std::string::npos) f.installed.push_back(Json{{"name", value}, {"path", ""}});
            else f.installed.push_back(Json{{"name", value.substr(0, bar)}, {"path", value.substr(bar + 1)}});
        } else if (key == "PORT") {
            add_unique(f.listening, value);
        } else if (key == "PORTHEX") {
            if (auto a = format_proc_net_address(value)) add_unique(f.listening, *a);
        } else if (key == "DESK") {
            f.desktop = value;
        } else if (key == "PM") {
            f.pm = value;
        } else if (key == "SUDO") {
            f.sudo = value;
        } else if (key == "SVC") {
            f.svc = value;
        }
    }
    return f;
}

std::string probe_summary(const ProbeFields& f, bool xrdp) {
    if (!f.listening.empty()) return xrdp ? "RDP уже слушает - можно подключаться" : "Рабочий стол уже слушает - можно подключаться";
    if (!f.installed.empty()) return xrdp ? "xrdp установлен, но не запущен" : "Программа установлена, но не запущена";
    if (f.pm.empty())
        return xrdp ? "xrdp не найден, и чем ставить пакеты - тоже неясно" : "VNC не найден, и чем ставить пакеты - тоже неясно";
    return xrdp ? "xrdp на сервере нет" : "VNC на сервере нет";
}

bool connection_is_windows(const monitor::Platform& p) { return p.kind == monitor::PlatformKind::Windows; }

std::string trimmed_join(const std::string& a, const std::string& b) { return std::string(trim(fmt::format("{}\n{}", a, b))); }

}  // namespace

std::string vnc_probe_script() {
    return join(
        {kPathLine,
         R"~(for b in x11vnc vncserver Xvnc tigervncserver x0vncserver; do   p=$(command -v $b 2>/dev/null) && echo "BIN:$b|$p"; done)~",
         R"~(if command -v ss >/dev/null 2>&1; then   ss -ltn 2>/dev/null | awk '$4 ~ /:59[0-9][0-9]$/ {print "PORT:" $4}'; elif command -v netstat >/dev/null 2>&1; then   netstat -ltn 2>/dev/null | awk '$4 ~ /:59[0-9][0-9]$/ {print "PORT:" $4}'; elif [ -r /proc/net/tcp ]; then   cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk '$4 == "0A" && (toupper($2) ~ /:170[C-F]$/ || toupper($2) ~ /:171[0-9A-F]$/)     {print "PORTHEX:" $2}'; fi)~",
         kDeskLine, kPmLine, kSudoLine},
        "; ");
}

std::string xrdp_probe_script() {
    return join(
        {kPathLine, R"~(for b in xrdp xrdp-sesman; do   p=$(command -v $b 2>/dev/null) && echo "BIN:$b|$p"; done)~",
         R"~(if command -v ss >/dev/null 2>&1; then   ss -ltn 2>/dev/null | awk '$4 ~ /:3389$/ {print "PORT:" $4}'; elif command -v netstat >/dev/null 2>&1; then   netstat -ltn 2>/dev/null | awk '$4 ~ /:3389$/ {print "PORT:" $4}'; elif [ -r /proc/net/tcp ]; then   cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk '$4 == "0A" && toupper($2) ~ /:0D3D$/ {print "PORTHEX:" $2}'; fi)~",
         R"~(if command -v systemctl >/dev/null 2>&1; then   echo "SVC:$(systemctl is-active xrdp 2>/dev/null || echo неизвестно)"; fi)~",
         kDeskLine, kPmLine, kSudoLine},
        "; ");
}

std::string windows_rdp_probe_script() {
    return join({kWinKey, kWinState[0], kWinState[1], kWinState[2], kWinState[3], kWinState[4], kWinState[5],
                 R"~($w = 'HKLM:\SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp')~",
                 R"~("nla`t$((Get-ItemProperty $w -Name UserAuthentication -ErrorAction SilentlyContinue).UserAuthentication)")~",
                 R"~($p = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent()))~",
                 R"~("admin`t$(if ($p.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) { 'yes' } else { 'no' })")~"},
                "; ");
}

std::string windows_rdp_enable_script(bool open_firewall) {
    std::string s = join({kWinKey, "Set-ItemProperty -Path $k -Name fDenyTSConnections -Value 0 -ErrorAction SilentlyContinue"}, "; ");
    if (open_firewall) {
        s += "; Enable-NetFirewallRule -Group '@FirewallAPI.dll,-28752' -ErrorAction SilentlyContinue";
        s += "; Enable-NetFirewallRule -DisplayGroup 'Remote Desktop' -ErrorAction SilentlyContinue";
    }
    s += "; Set-Service -Name TermService -StartupType Automatic -ErrorAction SilentlyContinue";
    s += "; Start-Service -Name TermService -ErrorAction SilentlyContinue";
    s += "; Start-Sleep -Seconds 1";
    for (auto line : kWinState) {
        s += "; ";
        s += line;
    }
    return s;
}

// The password goes through printf, never echo: "-e" or "-n" would be taken as
// options and store an empty password (or none, after emptying the old file), and
// the x11vnc form reads it from standard input instead of its command line.
std::string vnc_password_script() {
    return join({"read -r p || exit 1", "umask 077", "mkdir -p ~/.vnc || exit 1",
                 R"~(if command -v vncpasswd >/dev/null 2>&1; then   printf '%s\n' "$p" | vncpasswd -f > ~/.vnc/passwd && echo OK; elif command -v x11vnc >/dev/null 2>&1; then   printf '%s\n%s\ny\n' "$p" "$p" | x11vnc -storepasswd ~/.vnc/passwd && echo OK; else   echo 'На сервере нет ни vncpasswd, ни x11vnc - задать пароль нечем' >&2; exit 1; fi)~"},
                "; ");
}

std::optional<std::string> format_proc_net_address(std::string_view value) {
    value = trim(value);
    auto colon = value.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto addr = value.substr(0, colon);
    unsigned long long port = 0;
    if (!hex_value(value.substr(colon + 1), 65535, port)) return std::nullopt;
    if (addr.size() == 8) {
        unsigned long long a = 0;
        auto digits = addr.starts_with('+') ? addr.substr(1) : addr;
        if (digits.empty() && addr.size() == 8) return std::nullopt;
        for (char c : digits)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        if (!hex_value(digits, 0xFFFFFFFFull, a)) return std::nullopt;
        return fmt::format("{}.{}.{}.{}:{}", a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF, (a >> 24) & 0xFF, port);
    }
    std::string_view six = addr == "00000000000000000000000001000000" ? "::1" : "::";
    return fmt::format("[{}]:{}", six, port);
}

std::optional<std::string> xrdp_packages(std::string_view pm) {
    if (pm == "apt-get" || pm == "dnf" || pm == "yum") return "xrdp xorgxrdp";
    if (pm == "apk" || pm == "zypper") return "xrdp";
    return std::nullopt;
}

std::optional<std::string> vnc_package(std::string_view pm) {
    if (pm == "apt-get" || pm == "apk") return "x11vnc";
    if (pm == "dnf" || pm == "yum") return "tigervnc-server";
    if (pm == "zypper" || pm == "pacman") return "tigervnc";
    return std::nullopt;
}

std::string sudo_command_line(std::string_view inner, bool with_password) {
    // -k: a password is always asked for, so the line written for it is read whatever
    // sudo remembers. The inner command reads nothing: a sudo that asked for nothing
    // (NOPASSWD) leaves that line on standard input, and apt-get or a maintainer
    // script would take it as an answer.
    if (with_password) return fmt::format("sudo -S -k -p '' sh -c 'exec </dev/null; {}' 2>&1", inner);
    return fmt::format("sudo -n sh -c 'exec </dev/null; {}' 2>&1", inner);
}

std::string install_command_line(std::string_view pm, std::string_view packages, bool with_password) {
    std::string inner;
    if (pm == "apt-get")
        inner = fmt::format("DEBIAN_FRONTEND=noninteractive apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq {}",
                            packages);
    else if (pm == "dnf" || pm == "yum") inner = fmt::format("{} install -y {}", pm, packages);
    else if (pm == "apk") inner = fmt::format("apk add --no-cache {}", packages);
    else if (pm == "zypper") inner = fmt::format("zypper --non-interactive install {}", packages);
    else inner = fmt::format("pacman -S --noconfirm {}", packages);
    return sudo_command_line(inner, with_password);
}

Json parse_vnc_probe(std::string_view output) {
    auto f = parse_tagged(output);
    Json r{{"installed", f.installed}, {"listening", f.listening}, {"desktop", f.desktop}, {"packageManager", f.pm},
           {"sudo", f.sudo}};
    r["summary"] = probe_summary(f, false);
    r["canInstall"] = !f.pm.empty() && f.sudo != "нет";
    return r;
}

Json parse_xrdp_probe(std::string_view output) {
    auto f = parse_tagged(output);
    Json r{{"installed", f.installed}, {"listening", f.listening}, {"desktop", f.desktop}, {"packageManager", f.pm},
           {"sudo", f.sudo},           {"service", f.svc}};
    r["summary"] = probe_summary(f, true);
    r["canInstall"] = xrdp_packages(f.pm).has_value() && f.sudo != "нет";
    r["canStart"] = f.listening.empty() && !f.installed.empty() && f.sudo != "нет";
    return r;
}

Json parse_windows_rdp_state(std::string_view output) {
    std::string deny, svc, fw, nla, admin;
    Json listening = Json::array();
    for (const auto& line : trimmed_lines(output)) {
        auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string key(trim(std::string_view(line).substr(0, tab)));
        std::string value(trim(std::string_view(line).substr(tab + 1)));
        if (key == "deny") deny = value;
        else if (key == "svc") svc = value;
        else if (key == "fw") fw = value;
        else if (key == "nla") nla = value;
        else if (key == "admin") admin = value;
        else if (key == "port") add_unique(listening, fmt::format("{}:3389", value == "::" ? "[::]" : value));
    }
    bool denied = deny == "1";
    bool running = svc.size() == 7 && ascii_lower(svc) == "running";
    bool is_admin = admin == "yes";
    std::string summary = !listening.empty() ? "Удалённый рабочий стол включён - можно подключаться"
                          : denied           ? "Удалённый рабочий стол выключен в настройках системы"
                          : running          ? "Порт 3389 никто не слушает"
                                             : "Служба удалённых рабочих столов не запущена";
    return Json{{"installed", Json::array({Json{{"name", "Remote Desktop"}, {"path", "встроен в Windows"}}})},
                {"listening", listening},
                {"service", svc},
                {"firewall", fw},
                {"nla", nla == "1"},
                {"admin", is_admin},
                {"packageManager", ""},
                {"sudo", is_admin ? "администратор" : "обычный пользователь"},
                {"summary", summary},
                {"canInstall", false},
                {"canStart", is_admin && listening.empty()},
                {"windows", true}};
}

std::optional<std::string> check_vnc_password(std::string_view password) {
    if (password.empty()) return "Пароль пустой";
    if (password.size() > 8) return "VNC хранит только первые 8 символов пароля - задайте не длиннее";
    constexpr std::string_view kSigns = "!#%*+,.:=?@_-";
    for (char c : password) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || kSigns.find(c) != std::string_view::npos;
        if (!ok) return "Остальное сервер не примет: в пароле VNC можно латиницу, цифры и знаки !#%*+,.:=?@_-";
    }
    return std::nullopt;
}

SudoOutcome judge_sudo_run(std::uint32_t code, const std::string& out, const std::string& err, std::string_view label) {
    if (code == 0) return SudoSuccess{out};
    if (out.find("incorrect password") != std::string::npos || err.find("incorrect password") != std::string::npos)
        return SudoRefusal{"Пароль sudo не подошёл"};
    auto text = trimmed_join(out, err);
    if (!text.empty()) return SudoRefusal{text};
    return SudoRefusal{fmt::format("{}: код {}", label, code)};
}

asio::awaitable<Result<SudoOutcome>> run_sudo_command(const std::shared_ptr<ssh::SshConnection>& connection,
                                                     const std::string& command_line, const std::string& password,
                                                     const std::string& label) {
    auto conn = connection;
    const std::string line = command_line, lab = label;
    Result<ssh::ExecOutput> r;
    if (password.empty()) {
        r = co_await ssh::run_remote_command(*conn->client, line, conn->close_watch());
    } else {
        const std::string input = password + "\n";
        r = co_await ssh::run_remote_command_with_input(*conn->client, line, input, conn->close_watch());
    }
    if (!r) co_return std::unexpected(r.error());
    co_return judge_sudo_run(r->code, r->stdout_text, r->stderr_text, lab);
}

asio::awaitable<Result<Json>> desktop_detect(const std::shared_ptr<ssh::SshConnection>& connection, const std::string& session_id) {
    auto conn = connection;
    const std::string sid = session_id;
    auto platform = co_await monitor::detect_platform(conn, sid);
    if (connection_is_windows(platform))
        co_return Json{{"installed", Json::array()},
                       {"listening", Json::array()},
                       {"canInstall", false},
                       {"summary", "VNC на Windows не ставим - там есть встроенный RDP, смотри соседнюю плитку"}};
    const std::string script = vnc_probe_script();
    auto r = co_await ssh::run_remote_command_timed(kProbeLimit, *conn->client, script, conn->close_watch());
    if (!r) co_return std::unexpected(r.error());
    co_return parse_vnc_probe(r->stdout_text);
}

asio::awaitable<Result<Json>> desktop_rdp_detect(const std::shared_ptr<ssh::SshConnection>& connection,
                                                const std::string& session_id) {
    auto conn = connection;
    const std::string sid = session_id;
    auto platform = co_await monitor::detect_platform(conn, sid);
    bool windows = connection_is_windows(platform);
    const std::string script = windows ? monitor::encode_powershell_command(windows_rdp_probe_script()) : xrdp_probe_script();
    auto r = co_await ssh::run_remote_command_timed(kProbeLimit, *conn->client, script, conn->close_watch());
    if (!r) co_return std::unexpected(r.error());
    co_return windows ? parse_windows_rdp_state(r->stdout_text) : parse_xrdp_probe(r->stdout_text);
}

asio::awaitable<Result<Json>> desktop_install(const std::shared_ptr<ssh::SshConnection>& connection, const std::string& session_id,
                                             const std::string& package_manager, const std::string& sudo_password, bool rdp) {
    auto conn = connection;
    const std::string sid = session_id, pm = package_manager, pw = sudo_password;
    auto packages = rdp ? xrdp_packages(pm) : vnc_package(pm);
    if (!packages)
        co_return fail(rdp ? "Этим менеджером пакетов xrdp не поставить: пакета нет в основных хранилищах"
                           : "Не знаем, как ставить пакеты этим менеджером");
    const std::string line = install_command_line(pm, *packages, !pw.empty());
    auto r = co_await run_sudo_command(conn, line, pw, "установка");
    if (!r) co_return std::unexpected(r.error());
    Json detail{{"for", rdp ? "rdp" : "vnc"}, {"packageManager", pm}};
    if (auto* ok = std::get_if<SudoSuccess>(&*r)) {
        policy::record_session_action(sid, "desktop.install", detail, std::nullopt);
        co_return Json{{"ok", true}, {"output", ok->output}};
    }
    auto& refusal = std::get<SudoRefusal>(*r);
    policy::record_session_action(sid, "desktop.install", detail, refusal.error);
    co_return Json{{"ok", false}, {"error", refusal.error}};
}

asio::awaitable<Result<Json>> desktop_rdp_start(const std::shared_ptr<ssh::SshConnection>& connection, const std::string& session_id,
                                               const std::string& sudo_password, bool open_firewall) {
    auto conn = connection;
    const std::string sid = session_id, pw = sudo_password;
    const bool firewall = open_firewall;
    auto platform = co_await monitor::detect_platform(conn, sid);
    bool windows = connection_is_windows(platform);
    Json detail{{"openFirewall", firewall}, {"windows", windows}};
    Json answer;
    if (windows) {
        const std::string script = monitor::encode_powershell_command(windows_rdp_enable_script(firewall));
        auto r = co_await ssh::run_remote_command(*conn->client, script, conn->close_watch());
        if (!r) co_return std::unexpected(r.error());
        auto state = parse_windows_rdp_state(r->stdout_text);
        std::string svc = state.value("service", "");
        bool running = svc.size() == 7 && ascii_lower(svc) == "running";
        bool denied = false;
        for (const auto& l : trimmed_lines(r->stdout_text))
            if (l == "deny\t1") denied = true;
        if (!running || denied) answer = Json{{"ok", false}, {"error", "Не удалось включить: нужны права администратора на сервере"}};
        else if (state["listening"].empty())
            answer = Json{{"ok", false}, {"error", "Служба запущена, но порт 3389 никто не слушает - проверьте настройки сервера"}};
        else answer = Json{{"ok", true}, {"firewall", state.value("firewall", "")}};
    } else {
        const std::string start =
            sudo_command_line("systemctl enable --now xrdp 2>&1; sleep 1; systemctl is-active xrdp", !pw.empty());
        auto r = co_await run_sudo_command(conn, start, pw, "запуск");
        if (!r) co_return std::unexpected(r.error());
        if (auto* refusal = std::get_if<SudoRefusal>(&*r)) {
            answer = Json{{"ok", false}, {"error", refusal->error}};
        } else {
            const auto& out = std::get<SudoSuccess>(*r).output;
            bool active = false;
            for (const auto& l : trimmed_lines(out))
                if (l == "active") active = true;
            answer = active ? Json{{"ok", true}} : Json{{"ok", false}, {"error", fmt::format("служба не поднялась: {}", trim(out))}};
        }
    }
    policy::record_session_action(sid, "desktop.rdp.enable", detail,
                                  answer["ok"].get<bool>() ? std::nullopt : std::optional<std::string>(answer["error"].get<std::string>()));
    co_return answer;
}

asio::awaitable<Result<Json>> desktop_set_password(const std::shared_ptr<ssh::SshConnection>& connection,
                                                  const std::string& session_id, const std::string& password) {
    auto conn = connection;
    const std::string sid = session_id, input = password + "\n";
    const std::string script = vnc_password_script();
    auto r = co_await ssh::run_remote_command_with_input(*conn->client, script, input, conn->close_watch());
    if (!r) co_return std::unexpected(r.error());
    Json answer;
    if (r->code == 0 && r->stdout_text.find("OK") != std::string::npos) {
        answer = Json{{"ok", true}};
    } else {
        auto text = std::string(trim(fmt::format("{}\n{}", r->stderr_text, r->stdout_text)));
        if (text.empty()) text = fmt::format("команда вернула код {}", r->code);
        answer = Json{{"ok", false}, {"error", text}};
    }
    policy::record_session_action(sid, "desktop.password", Json{{"for", "vnc"}},
                                  answer["ok"].get<bool>() ? std::nullopt : std::optional<std::string>(answer["error"].get<std::string>()));
    co_return answer;
}

}  // namespace vornik::desktop
