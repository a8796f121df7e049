#include "monitor/workspace.hpp"

#include <cmath>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "monitor/parse_util.hpp"
#include "monitor/remote.hpp"
#include "policy/session_actions.hpp"
#include "ssh/connection.hpp"
#include "term/session.hpp"

namespace vornik::monitor {

namespace {

constexpr std::string_view kNotConnected = "Сессия не подключена";

double one_decimal_pct(double used, double total) { return std::round(1000.0 * used / total) / 10.0; }

Json num_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

bool is_windows(PlatformKind k) { return k == PlatformKind::Windows; }

}  // namespace

// ---- processes ----

std::string process_command(PlatformKind kind) {
    switch (kind) {
        case PlatformKind::Busybox:
            return R"~(awk '/^MemTotal:/{print "MT\t" $2}' /proc/meminfo 2>/dev/null; ps -o pid,user,rss,stat,args 2>/dev/null | head -n 2000)~";
        case PlatformKind::Windows:
            return encode_powershell_command(
                R"~("MT`t$((Get-CimInstance Win32_OperatingSystem).TotalVisibleMemorySize)"; Get-Process | Sort-Object -Property CPU -Descending | Select-Object -First 2000 Id, ProcessName, CPU, WorkingSet | ForEach-Object { "$($_.Id)`t$($_.ProcessName)`t$($_.CPU)`t$($_.WorkingSet)" })~");
        default:
            return "ps -eo pid=,user=,pcpu=,pmem=,stat=,comm= --sort=-pcpu 2>/dev/null | head -n 2000";
    }
}

std::optional<double> parse_rss_kb(std::string_view s) {
    // BusyBox writes a large resident set with a unit ("19m"); reading that as 0 hid
    // exactly the processes that use the most memory.
    double factor = 1;
    if (!s.empty()) {
        char u = s.back();
        if (u == 'k' || u == 'K') factor = 1, s.remove_suffix(1);
        else if (u == 'm' || u == 'M') factor = 1024, s.remove_suffix(1);
        else if (u == 'g' || u == 'G') factor = 1024.0 * 1024, s.remove_suffix(1);
        else if (u == 't' || u == 'T') factor = 1024.0 * 1024 * 1024, s.remove_suffix(1);
    }
    auto v = parse_float(s);
    if (!v) return std::nullopt;
    return *v * factor;
}

Json parse_processes(PlatformKind kind, std::string_view out) {
    Json rows = Json::array();
    double total = 0;
    bool total_seen = false;
    for (auto line : split_lines(out)) {
        if (kind == PlatformKind::Windows) {
            auto f = split_at(line, '\t');
            if (trimmed(f[0]) == "MT") {
                total = f.size() > 1 ? parse_lenient_number(f[1]) : 0;
                continue;
            }
            if (f.size() < 4) continue;
            auto pid = parse_unsigned(text::trim(f[0]), UINT32_MAX);
            if (!pid) continue;
            double ws = parse_lenient_number(f[3]);
            rows.push_back(Json{{"pid", *pid},
                                {"user", ""},
                                {"cpu", num_or_null(parse_lenient_number(f[2]))},
                                {"mem", total > 0 ? num_or_null(one_decimal_pct(ws / 1024.0, total)) : Json(0.0)},
                                {"memBytes", num_or_null(ws)},
                                {"stat", ""},
                                {"cmd", trimmed(f[1])}});
            continue;
        }
        if (kind == PlatformKind::Busybox) {
            auto tab = line.find('\t');
            if (tab != std::string_view::npos && text::trim(line.substr(0, tab)) == "MT") {
                total = parse_float(text::trim(line.substr(tab + 1))).value_or(0);
                total_seen = true;
                continue;
            }
            auto f = split_ws(line);
            if (f.size() < 5) continue;
            auto pid = parse_unsigned(f[0], UINT32_MAX);
            if (!pid || *pid == 0) continue;
            Json mem = nullptr;
            if (total_seen && total > 0) mem = num_or_null(one_decimal_pct(parse_rss_kb(f[2]).value_or(0), total));
            rows.push_back(Json{{"pid", *pid}, {"user", std::string(f[1])}, {"cpu", nullptr}, {"mem", mem},
                                {"stat", std::string(f[3])}, {"cmd", join(f, 4, " ")}});
            continue;
        }
        auto f = split_ws(line);
        if (f.size() < 6) continue;
        auto pid = parse_unsigned(f[0], UINT32_MAX);
        if (!pid || *pid == 0) continue;
        rows.push_back(Json{{"pid", *pid},
                            {"user", std::string(f[1])},
                            {"cpu", num_or_null(parse_float(f[2]).value_or(0))},
                            {"mem", num_or_null(parse_float(f[3]).value_or(0))},
                            {"stat", std::string(f[4])},
                            {"cmd", join(f, 5, " ")}});
    }
    Json answer{{"ok", true}, {"rows", std::move(rows)}};
    if (kind == PlatformKind::Busybox) {
        answer["platform"] = "busybox";
        answer["note"] = "BusyBox не сообщает загрузку процессора по процессам";
    } else if (kind == PlatformKind::Windows) {
        answer["platform"] = "windows";
    }
    return answer;
}

std::string kill_failure_text(std::uint32_t pid, std::uint32_t code, std::string_view err) {
    auto e = trimmed(err);
    if (e.empty()) return fmt::format("kill завершился с кодом {}", code);
    auto l = text::to_lower(e);
    if (l.find("no such process") != std::string::npos) return fmt::format("Процесса {} уже нет", pid);
    if (l.find("operation not permitted") != std::string::npos || l.find("access is denied") != std::string::npos ||
        l.find("permission denied") != std::string::npos)
        return fmt::format("Нет прав завершить процесс {}: он принадлежит другому пользователю", pid);
    // The shell's prefix ("sh: 1: kill: ") says nothing to a user.
    if (auto at = e.find("kill: "); at != std::string::npos && at < 24) e = trimmed(std::string_view(e).substr(at + 6));
    return e;
}

// ---- services ----

std::string services_command(PlatformKind kind) {
    switch (kind) {
        case PlatformKind::Busybox:
            return "if command -v rc-status >/dev/null 2>&1; then rc-status --all 2>/dev/null; else echo NORC; fi";
        case PlatformKind::Windows:
            return encode_powershell_command(R"~(Get-Service | ForEach-Object { "$($_.Name)`t$($_.Status)`t$($_.DisplayName)" })~");
        default:
            // One line more than is shown, so a cut list can say so. A pipe's status is the
            // last command's (dash has no pipefail), so systemctl's own status and words are
            // kept and printed after the cut list: a systemctl that cannot reach systemd
            // must not read as a host without services.
            return fmt::format("out=$(systemctl list-units --type=service --all --no-legend --no-pager --plain 2>&1); rc=$?; "
                               "printf '%s\n' \"$out\" | head -n {}; echo \"{}$rc\"",
                               kServiceRowLimit + 1, kServiceStatusMark);
    }
}

Json parse_systemd_services(std::uint32_t code, std::string_view out, std::string_view err) {
    // The listing's own status line, when the command printed one, says how systemctl ended.
    std::vector<std::string_view> listed;
    std::optional<std::uint32_t> status;
    for (auto line : split_lines(out)) {
        auto t = text::trim(line);
        if (t.starts_with(kServiceStatusMark)) {
            status = parse_unsigned(t.substr(kServiceStatusMark.size()), UINT32_MAX);
            continue;
        }
        listed.push_back(line);
    }
    if (status) code = *status;
    Json rows = Json::array();
    std::vector<std::string_view> words;
    std::size_t lines = 0;
    bool more = false;
    for (auto line : listed) {
        auto f = split_ws(line);
        if (f.size() < 4 || !f[0].ends_with(".service")) {
            if (!text::trim(line).empty()) words.push_back(text::trim(line));
            continue;
        }
        if (++lines > kServiceRowLimit) {
            more = true;
            break;
        }
        std::string_view name = f[0];
        while (name.ends_with(".service")) name.remove_suffix(8);
        rows.push_back(Json{{"name", std::string(name)}, {"unit", std::string(f[0])}, {"load", std::string(f[1])},
                            {"active", std::string(f[2])}, {"sub", std::string(f[3])}, {"desc", join(f, 4, " ")}});
    }
    if (code != 0 && rows.empty()) {
        // What systemctl said: on standard error, or mixed into the listing by the status-line form.
        auto e = trimmed(err);
        if (e.empty()) e = trimmed(join(words, 0, "\n"));
        if (e.empty() || text::to_lower(e).find("not found") != std::string::npos)
            return Json{{"ok", false}, {"error", "systemctl недоступен на этом хосте"}};
        return Json{{"ok", false}, {"error", e}};
    }
    Json answer{{"ok", true}, {"rows", std::move(rows)}};
    if (more) answer["note"] = fmt::format("Показаны первые {} служб", kServiceRowLimit);
    return answer;
}

Json parse_openrc_services(std::string_view out_raw) {
    auto out = text::trim(out_raw);
    if (out.empty() || out == "NORC")
        return Json{{"ok", false}, {"error", "На этой системе нет ни systemd, ни OpenRC - списка служб не существует"}};
    Json rows = Json::array();
    for (auto line_raw : split_lines(out)) {
        auto line = text::trim(line_raw);
        if (line.empty() || line.starts_with("Runlevel:") || line.starts_with("Dynamic Runlevel:")) continue;
        auto br = line.find('[');
        if (br == std::string_view::npos) continue;
        auto name = trimmed(line.substr(0, br));
        if (name.empty()) continue;
        auto st = line.substr(br + 1);
        while (!st.empty() && st.back() == ']') st.remove_suffix(1);
        // A supervised service adds its uptime and respawn count ("started 00:12:03 (0)"):
        // the state is the first word, else every such service would show as inactive.
        auto state = text::to_lower(text::trim(st));
        if (auto sp = state.find_first_of(" \t"); sp != std::string::npos) state.resize(sp);
        rows.push_back(Json{{"name", name}, {"active", state == "started" ? "active" : "inactive"}, {"sub", state},
                            {"load", "loaded"}, {"desc", ""}});
    }
    return Json{{"ok", true}, {"rows", std::move(rows)}, {"platform", "busybox"}};
}

Json parse_windows_services(std::string_view out) {
    Json rows = Json::array();
    for (auto line : split_lines(out)) {
        auto r = rtrimmed(line);
        auto f = split_at(r, '\t');
        if (f.size() < 2 || text::trim(f[0]).empty()) continue;
        auto status = trimmed(f[1]);
        rows.push_back(Json{{"name", trimmed(f[0])},
                            {"active", text::ascii_lower(status) == "running" ? "active" : "inactive"},
                            {"sub", text::ascii_lower(status)},
                            {"desc", f.size() > 2 ? trimmed(f[2]) : std::string()}});
    }
    return Json{{"ok", true}, {"rows", std::move(rows)}, {"platform", "windows"}};
}

// ---- service actions ----

std::optional<std::string> check_service_request(std::string_view name, std::string_view action) {
    if (action != "start" && action != "stop" && action != "restart") return "Допустимы start / stop / restart";
    bool ok = !name.empty() && name.size() <= 128 && name.front() != '-';
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                       c == ':' || c == '@' || c == '_';
        if (!allowed) ok = false;
    }
    if (!ok) return "Некорректное имя сервиса";
    return std::nullopt;
}

std::expected<std::string, std::string> build_service_command(PlatformKind kind, std::string_view name, std::string_view action) {
    if (auto e = check_service_request(name, action)) return std::unexpected(*e);
    if (kind == PlatformKind::Busybox) return fmt::format("rc-service {} {}", name, action);
    if (kind == PlatformKind::Windows) {
        std::string_view verb = action == "start" ? "Start" : action == "stop" ? "Stop" : "Restart";
        return encode_powershell_command(fmt::format("{}-Service -Name '{}'", verb, name));
    }
    return fmt::format("systemctl {} -- {}.service", action, name);
}

bool is_permission_denied(std::string_view text) {
    auto l = text::to_lower(text);
    for (const char* p : {"interactive authentication required", "access denied", "permission denied", "operation not permitted",
                          "must be root", "superuser access required", "not authorized"})
        if (l.find(p) != std::string::npos) return true;
    return false;
}

std::string build_sudo_probe(std::string_view command) {
    return fmt::format("command -v sudo >/dev/null 2>&1 || exit {}; sudo -n true 2>/dev/null || exit {}; exec sudo -n {}", 91, 90,
                       fmt::format("env LC_ALL=C {}", command));
}

std::string classify_service_failure(std::string_view name, std::string_view output) {
    auto t = text::trim(output);
    auto l = text::to_lower(t);
    auto hint = fmt::format("Подробности - в журнале: journalctl -u {}", name);
    auto has = [&](const char* p) { return l.find(p) != std::string::npos; };
    if (has("incorrect password")) return "Пароль sudo не подошёл";
    if (has("not in the sudoers") || has("not allowed to execute"))
        return fmt::format("Этому пользователю sudo не разрешён, а без него службой {} не управлять", name);
    if (has("not found") || has("does not exist")) return fmt::format("Служба {} на сервере не найдена", name);
    if (is_permission_denied(t)) return fmt::format("Недостаточно прав, чтобы управлять службой {}", name);
    if (l.starts_with("job for")) {
        std::string_view reason = has("timeout")                          ? "не уложилась в отведённое время"
                                  : (has("too often") || has("too quickly")) ? "перезапускалась слишком часто, и systemd её придержал"
                                  : has("dependency")                     ? "не запустилась зависимость"
                                                                          : "процесс службы завершился с ошибкой";
        return fmt::format("Служба {} не запустилась: {}. {}", name, reason, hint);
    }
    std::vector<std::string_view> kept;
    for (auto line : split_lines(t)) {
        auto lead = line;
        while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
        if (lead.starts_with("See system logs") || lead.starts_with("See \"systemctl status")) continue;
        kept.push_back(line);
    }
    auto rest = trimmed(join(kept, 0, "\n"));
    if (!rest.empty()) return fmt::format("Служба {}: {}", name, rest);
    return fmt::format("Служба {}: действие не удалось. {}", name, hint);
}

// ---- logs ----

// A journal with no entries prints "-- No entries --" with status 0; that counts as
// nothing, so the other sources are still tried. When none gave a line, the text names
// the sources that are there and were empty (or refused), so a present journalctl is not
// reported as missing.
const std::string kPosixLogScript =
    R"~(export LANG=C.UTF-8 LC_ALL=C.UTF-8; T=''; S=''; if command -v journalctl >/dev/null 2>&1; then S="$S, journalctl"; T=$(SYSTEMD_COLORS=0 journalctl -n 300 --no-pager -o short-iso 2>/dev/null); if [ "$T" = "-- No entries --" ]; then T=''; fi; fi; if [ -z "$T" ] && [ -r /var/log/syslog ]; then S="$S, /var/log/syslog"; T=$(tail -n 300 /var/log/syslog 2>/dev/null); fi; if [ -z "$T" ] && [ -r /var/log/messages ]; then S="$S, /var/log/messages"; T=$(tail -n 300 /var/log/messages 2>/dev/null); fi; if [ -z "$T" ] && command -v logread >/dev/null 2>&1; then S="$S, logread"; T=$(logread 2>/dev/null | tail -n 300); fi; if [ -z "$T" ] && command -v dmesg >/dev/null 2>&1; then S="$S, dmesg"; T=$(dmesg 2>/dev/null | tail -n 300); fi; if [ -n "$T" ]; then printf '%s\n' "$T"; elif [ -n "$S" ]; then echo "В журнале нет записей: проверены ${S#, }"; else echo "Журнал недоступен: нет journalctl, syslog, logread и dmesg"; fi)~";

const std::string kWindowsLogScript =
    R"~(Get-WinEvent -LogName System -MaxEvents 300 -ErrorAction SilentlyContinue | ForEach-Object { "$($_.TimeCreated.ToString('yyyy-MM-ddTHH:mm:ss'))`t$($_.LevelDisplayName)`t$($_.ProviderName)`t$($_.Message -replace '`r?`n',' ')" })~";

Json windows_log_answer(std::string_view out, std::string_view err) {
    if (text::trim(out).empty() && !text::trim(err).empty()) return Json{{"ok", false}, {"error", trimmed(err)}};
    std::string text;
    bool first = true;
    for (auto line : split_lines(out)) {
        auto r = rtrimmed(line);
        auto f = split_at(r, '\t');
        if (f.size() < 4) continue;
        if (!first) text += '\n';
        first = false;
        text += fmt::format("{} {} {}: {}", f[0], f[1], f[2], f[3]);
    }
    return Json{{"ok", true}, {"text", text}, {"platform", "windows"}};
}

// ---- commands ----

boost::asio::awaitable<Result<Json>> workspace_platform(std::shared_ptr<app::AppState> state, const std::string& session_id_ref) {
    std::string session_id = session_id_ref;
    auto connection = term::find_ssh_connection(*state, session_id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto detect = detect_platform(connection, session_id);
    Platform p = co_await std::move(detect);
    co_return Json{{"kind", kind_text(p.kind)}, {"version", p.version}};
}

boost::asio::awaitable<Result<Json>> workspace_processes(std::shared_ptr<app::AppState> state, const std::string& session_id_ref) {
    std::string session_id = session_id_ref;
    auto connection = term::find_ssh_connection(*state, session_id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto detect = detect_platform(connection, session_id);
    Platform p = co_await std::move(detect);
    auto command = process_command(p.kind);
    auto r = co_await run_limited(connection, command, limits().listing);
    if (!r) co_return std::unexpected(r.error());
    if (r->code != 0 && text::trim(r->stdout_text).empty()) {
        auto e = trimmed(r->stderr_text);
        co_return Json{{"ok", false}, {"error", e.empty() ? std::string("ps недоступен") : e}};
    }
    co_return parse_processes(p.kind, r->stdout_text);
}

boost::asio::awaitable<Result<Json>> workspace_kill(std::shared_ptr<app::AppState> state, const std::string& session_id_ref,
                                                    std::uint32_t pid) {
    std::string session_id = session_id_ref;
    auto connection = term::find_ssh_connection(*state, session_id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto detect = detect_platform(connection, session_id);
    Platform p = co_await std::move(detect);
    std::optional<std::string> failure;
    if (pid < 2) {
        failure = "Нельзя слать kill pid <= 1";
    } else if (pid > 2147483647u) {
        // procps kill reads 4294967295 as -1 and signals every process of the user.
        failure = fmt::format("Нельзя слать kill pid {}: больше 2147483647", pid);
    } else {
        auto command = is_windows(p.kind) ? encode_powershell_command(fmt::format("Stop-Process -Id {} -Force", pid))
                                          : fmt::format("kill {}", pid);
        auto r = co_await run_limited(connection, command, limits().action);
        if (!r) co_return std::unexpected(r.error());
        if (r->code != 0) failure = kill_failure_text(pid, r->code, r->stderr_text);
    }
    policy::record_session_action(session_id, "process.kill", Json{{"pid", pid}}, failure);
    if (failure) co_return Json{{"ok", false}, {"error", *failure}};
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<Result<Json>> workspace_services(std::shared_ptr<app::AppState> state, const std::string& session_id_ref) {
    std::string session_id = session_id_ref;
    auto connection = term::find_ssh_connection(*state, session_id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto detect = detect_platform(connection, session_id);
    Platform p = co_await std::move(detect);
    auto command = services_command(p.kind);
    auto r = co_await run_limited(connection, command, limits().listing);
    if (!r) co_return std::unexpected(r.error());
    if (p.kind == PlatformKind::Busybox) co_return parse_openrc_services(r->stdout_text);
    if (p.kind == PlatformKind::Windows) co_return parse_windows_services(r->stdout_text);
    co_return parse_systemd_services(r->code, r->stdout_text, r->stderr_text);
}

boost::asio::awaitable<Result<Json>> workspace_service_action(std::shared_ptr<app::AppState> state,
                                                              const std::string& session_id_ref, const std::string& name_ref,
                                                              const std::string& action_ref,
                                                              const std::optional<std::string>& password_ref) {
    std::string session_id = session_id_ref, name = name_ref, action = action_ref;
    std::optional<std::string> password = password_ref;
    if (password && password->empty()) password.reset();
    auto connection = term::find_ssh_connection(*state, session_id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto detect = detect_platform(connection, session_id);
    Platform p = co_await std::move(detect);
    auto built = build_service_command(p.kind, name, action);
    Json detail{{"name", name}, {"action", action}};
    const auto limit = limits().action;
    auto finish = [&](std::optional<std::string> outcome, std::optional<bool> need_sudo, bool sudo) -> Json {
        if (sudo) detail["sudo"] = true;
        policy::record_session_action(session_id, "service.action", detail, outcome);
        if (!outcome) return Json{{"ok", true}};
        Json a{{"ok", false}, {"error", *outcome}};
        if (need_sudo) a["needSudo"] = *need_sudo;
        return a;
    };
    if (!built) co_return finish(built.error(), std::nullopt, false);
    if (is_windows(p.kind)) {
        auto r = co_await run_limited(connection, *built, limit);
        if (!r) co_return std::unexpected(r.error());
        if (r->code == 0) co_return finish(std::nullopt, std::nullopt, false);
        auto e = trimmed(r->stderr_text);
        if (e.empty()) e = fmt::format("Служба {}: действие {} вернуло код {}", name, action, static_cast<std::int32_t>(r->code));
        co_return finish(e, std::nullopt, false);
    }
    if (password) {
        // -k makes sudo read the password line even when it remembers the user; the
        // action reads nothing, so a sudo that asks for nothing cannot leave that line to it.
        auto command = fmt::format("env LC_ALL=C sudo -S -k -p '' sh -c 'exec \"$@\" </dev/null' sh env LC_ALL=C {}", *built);
        // The password travels only on standard input, never on a command line.
        std::optional<std::string> input(*password + "\n");
        auto r = co_await run_limited(connection, command, limit, input);
        if (!r) co_return std::unexpected(r.error());
        if (r->code == 0) co_return finish(std::nullopt, false, true);
        auto combined = r->stdout_text + "\n" + r->stderr_text;
        bool need = combined.find("incorrect password") != std::string::npos;
        co_return finish(classify_service_failure(name, combined), need, true);
    }
    auto plain = fmt::format("env LC_ALL=C {}", *built);
    auto r = co_await run_limited(connection, plain, limit);
    if (!r) co_return std::unexpected(r.error());
    if (r->code == 0) co_return finish(std::nullopt, false, false);
    if (!is_permission_denied(r->stderr_text)) co_return finish(classify_service_failure(name, r->stderr_text), false, false);
    auto probe = build_sudo_probe(*built);
    auto pr = co_await run_limited(connection, probe, limit);
    if (!pr) co_return std::unexpected(pr.error());
    if (pr->code == 91)
        co_return finish(fmt::format("Чтобы управлять службой {}, нужны права администратора, а sudo на сервере нет. Подключитесь под "
                                     "root или разрешите это пользователю правилом polkit",
                                     name),
                         false, false);
    if (pr->code == 90)
        co_return finish(fmt::format("Чтобы управлять службой {}, нужны права администратора - введите пароль sudo", name), true,
                         false);
    if (pr->code == 0) co_return finish(std::nullopt, false, true);
    co_return finish(classify_service_failure(name, pr->stderr_text), false, true);
}

boost::asio::awaitable<Result<Json>> workspace_logs(std::shared_ptr<app::AppState> state, const std::string& session_id_ref) {
    std::string session_id = session_id_ref;
    auto connection = term::find_ssh_connection(*state, session_id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto detect = detect_platform(connection, session_id);
    Platform p = co_await std::move(detect);
    if (is_windows(p.kind)) {
        auto command = encode_powershell_command(kWindowsLogScript);
        auto r = co_await run_limited(connection, command, limits().listing);
        if (!r) co_return std::unexpected(r.error());
        co_return windows_log_answer(r->stdout_text, r->stderr_text);
    }
    auto r = co_await run_limited(connection, kPosixLogScript, limits().listing);
    if (!r) co_return std::unexpected(r.error());
    if (!text::trim(r->stdout_text).empty()) co_return Json{{"ok", true}, {"text", r->stdout_text}};
    co_return Json{{"ok", true}, {"text", r->stderr_text}};
}

}  // namespace vornik::monitor
