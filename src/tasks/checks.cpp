#include "tasks/checks.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "docker/conventions.hpp"
#include "monitor/workspace.hpp"
#include "remotefs/backend.hpp"

namespace vornik::tasks {

namespace {

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
           c == ':';
}

// Whether the character at `i` is white space (the White_Space property).
bool space_at(std::string_view s, std::size_t i, std::size_t& len) {
    std::size_t bad = 0;
    bool incomplete = false;
    len = utf8_sequence_at(s, i, bad, incomplete);
    if (len == 0) len = 1;
    return text::trim(s.substr(i, len)).empty();
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view t) {
    auto s = text::trim(t);
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port_text = s.substr(colon + 1);
    unsigned long long port = 0;
    if (!text::parse_decimal(port_text, 65535, port) || port == 0) return std::nullopt;
    auto host = s.substr(0, colon);
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    if (host.empty()) return std::nullopt;
    for (char c : host)
        if (!host_char(c)) return std::nullopt;
    // A leading "-" would reach nc as an option (-x, -e...), not as a host.
    if (host.front() == '-') return std::nullopt;
    return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

std::optional<std::string> check_http_url(std::string_view t) {
    auto s = text::trim(t);
    if (!s.starts_with("http://") && !s.starts_with("https://")) return "адрес проверки начинается с http:// или https://";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        char c = s[i];
        bool bad = c == '\'' || c == '"' || c == '`' || c == '$' || c == '\\';
        if (!bad) bad = space_at(s, i, len);
        // U+2018-U+201B are quotes to PowerShell inside a '...' literal.
        if (!bad && len == 3 && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
            auto third = static_cast<unsigned char>(s[i + 2]);
            bad = third >= 0x98 && third <= 0x9B;
        }
        if (bad) return "в адресе проверки не бывает пробелов, кавычек, `$` и `\\`";
        i += len;
    }
    return std::nullopt;
}

std::optional<std::string> check_step(const Step& s) {
    switch (s.kind) {
        case StepKindId::Command:
            if (text::trim(s.command).empty()) return "пустая команда";
            return std::nullopt;
        case StepKindId::Upload:
        case StepKindId::Download:
        case StepKindId::Sync:
            if (text::trim(s.local_path).empty() || text::trim(s.remote_path).empty())
                return "нужны и своя папка, и путь на сервере";
            if (auto v = remotefs::validate_remote_path(s.remote_path); !v) return v.error().message();
            return std::nullopt;
        case StepKindId::Service:
            return monitor::check_service_request(s.service, s.action);
        case StepKindId::Docker: {
            auto name = docker::check_container_name(text::trim(s.container));
            if (!name) return name.error();
            auto cmd = docker::build_docker_action_command(*name, s.action);
            if (!cmd) return cmd.error();
            return std::nullopt;
        }
        case StepKindId::Healthcheck:
            if (text::trim(s.target).empty()) return "не указано, что проверять";
            if (s.check == CheckKind::Port && !parse_host_port(s.target))
                return "порт указывается как адрес:порт, например 127.0.0.1:8080";
            if (s.check == CheckKind::Http) return check_http_url(s.target);
            return std::nullopt;
    }
    return std::nullopt;
}

Result<std::string> build_health_check_command(monitor::PlatformKind platform, CheckKind check, std::string_view target) {
    bool windows = platform == monitor::PlatformKind::Windows;
    switch (check) {
        case CheckKind::Command: return std::string(target);
        case CheckKind::Port: {
            auto hp = parse_host_port(target);
            if (!hp) return fail("порт указывается как адрес:порт");
            const auto& [host, port] = *hp;
            if (windows)
                return monitor::encode_powershell_command(fmt::format(
                    "if ((Test-NetConnection -ComputerName '{}' -Port {} -WarningAction SilentlyContinue).TcpTestSucceeded) "
                    "{{ exit 0 }} else {{ exit 1 }}",
                    host, port));
            // BusyBox's nc has no -z and its ash no /dev/tcp: a connection that runs
            // `true` and ends says the port accepts.
            if (platform == monitor::PlatformKind::Busybox) return fmt::format("nc -w 5 {} {} -e true", host, port);
            return fmt::format(
                "if command -v nc >/dev/null 2>&1; then nc -z -w 5 {0} {1}; else timeout 5 bash -c 'exec 3<>/dev/tcp/{0}/{1}'; fi",
                host, port);
        }
        case CheckKind::Http: {
            if (auto e = check_http_url(target)) return fail(*e);
            auto url = text::trim(target);
            if (windows)
                return monitor::encode_powershell_command(fmt::format(
                    "try {{ Invoke-WebRequest -UseBasicParsing -TimeoutSec 10 -Uri '{}' | Out-Null; exit 0 }} catch {{ exit 1 }}", url));
            // BusyBox 1.35's wget crashes on -T: its own timeout bounds it there.
            if (platform == monitor::PlatformKind::Busybox)
                return fmt::format(
                    "if command -v curl >/dev/null 2>&1; then curl -fsS -o /dev/null -m 10 '{0}'; else timeout 10 wget -q -O /dev/null '{0}'; fi",
                    url);
            return fmt::format(
                "if command -v curl >/dev/null 2>&1; then curl -fsS -o /dev/null -m 10 '{0}'; else wget -q -O /dev/null -T 10 '{0}'; fi",
                url);
        }
    }
    return fail("неизвестная проверка");
}

std::string short_title(std::string_view t) {
    auto line = t.substr(0, t.find('\n'));
    if (line.ends_with('\r') && line.size() < t.size()) line.remove_suffix(1);
    auto s = text::trim(line);
    std::size_t chars = 0, i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        bool incomplete = false;
        auto len = utf8_sequence_at(s, i, bad, incomplete);
        if (len == 0) len = 1;
        if (chars == 60) return std::string(s.substr(0, i)) + "…";
        ++chars;
        i += len;
    }
    return std::string(s);
}

std::string step_label(const Step& s) {
    if (s.name) {
        auto n = text::trim(*s.name);
        if (!n.empty()) return std::string(n);
    }
    switch (s.kind) {
        case StepKindId::Command: return fmt::format("Команда: {}", short_title(s.command));
        case StepKindId::Upload: return fmt::format("Залить {} → {}", s.local_path, s.remote_path);
        case StepKindId::Download: return fmt::format("Скачать {} → {}", s.remote_path, s.local_path);
        case StepKindId::Sync: return fmt::format("Синхронизировать {} → {}", s.local_path, s.remote_path);
        case StepKindId::Service: return fmt::format("Служба {}: {}", s.service, s.action);
        case StepKindId::Docker: return fmt::format("Контейнер {}: {}", s.container, s.action);
        case StepKindId::Healthcheck: {
            const char* word = s.check == CheckKind::Command ? "командой" : s.check == CheckKind::Port ? "порта" : "адреса";
            return fmt::format("Проверка {}: {}", word, s.target);
        }
    }
    return {};
}

Json make_step_entry(std::size_t index, const Step& step, std::string_view state, std::string_view output, std::uint64_t ms,
                     std::uint32_t attempts) {
    return Json{{"index", index},       {"label", step_label(step)}, {"state", state},
                {"output", output},     {"ms", ms},                  {"attempts", attempts}};
}

std::string tail_output(std::string_view text, std::size_t keep, std::uint64_t dropped) {
    std::uint64_t total = dropped + text.size();
    if (total <= keep) return std::string(text);
    std::size_t start = text.size() > keep ? text.size() - keep : 0;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return fmt::format("… (начало обрезано, всего {} Б)\n{}", total, text.substr(start));
}

}  // namespace vornik::tasks
