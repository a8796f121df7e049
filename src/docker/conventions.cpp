#include "docker/conventions.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/utf8.hpp"
#include "monitor/platform.hpp"

namespace vornik::docker {

namespace {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters that would not show, or show as something else: control, format,
// private-use, unassigned and surrogate code points, and every separator but the
// plain space.
bool invisible(UChar32 c) {
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    case U_SPACE_SEPARATOR:
        return c != 0x20;
    default:
        return false;
    }
}

bool combining(UChar32 c) {
    auto t = u_charType(c);
    return t == U_NON_SPACING_MARK || t == U_ENCLOSING_MARK || t == U_COMBINING_SPACING_MARK;
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool valid_docker_name(std::string_view name) {
    if (name.empty() || !ascii_alnum(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin() + 1, name.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return ascii_alnum(c) || c == '.' || c == '_' || c == '-';
    });
}

std::string escaped_form(std::string_view raw) {
    std::string text = utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    bool first = true;
    while (i < n) {
        std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(text.data(), i, n, c);
        switch (c) {
        case 0: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0 || invisible(c) || (first && combining(c)))
                out += fmt::format("\\u{{{:x}}}", c < 0 ? 0xfffd : c);
            else
                out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
        first = false;
    }
    return out;
}

std::expected<std::string, std::string> check_container_name(std::string_view name) {
    if (valid_docker_name(name)) return std::string(name);
    return std::unexpected(fmt::format(
        "Недопустимое имя контейнера «{}»: только латиница, цифры и . _ -, первым - буква или цифра", escaped_form(name)));
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::expected<std::string, std::string> powershell_argument(std::string_view text) {
    if (text.find('"') != std::string_view::npos || text.ends_with('\\'))
        return std::unexpected(fmt::format(
            "«{}» не передать docker на сервере Windows: двойная кавычка и \\ в конце до него не доходят целыми", escaped_form(text)));
    std::string out = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        out.push_back(c);
        if (c == '\'') out.push_back(c);
        // U+2018..U+201B (E2 80 98..9B) close a PowerShell literal as ' does.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            auto third = static_cast<unsigned char>(text[i + 2]);
            if (third >= 0x98 && third <= 0x9B) {
                out.append(text.substr(i + 1, 2));
                out.append(text.substr(i, 3));
                i += 2;
            }
        }
    }
    out.push_back('\'');
    return out;
}

std::string host_command_line(bool powershell, const std::string& line) {
    return powershell ? monitor::encode_powershell_command(line) : line;
}

boost::asio::awaitable<bool> windows_host(const std::shared_ptr<ssh::SshConnection>& connection_ref, const std::string& session_id_ref) {
    auto connection = connection_ref;
    std::string session_id = session_id_ref;
    auto platform = co_await monitor::detect_platform(connection, session_id);
    co_return platform.kind == monitor::PlatformKind::Windows;
}

std::expected<std::string, std::string> build_docker_action_command(std::string_view name, std::string_view action) {
    std::string word;
    if (action == "start" || action == "stop" || action == "restart") word = std::string(action);
    else if (action == "remove") word = "rm -f";
    else return std::unexpected(fmt::format("Неизвестное действие: {}", action));
    auto checked = check_container_name(name);
    if (!checked) return std::unexpected(checked.error());
    return fmt::format("docker {} {}", word, *checked);
}

Json error_result(std::string_view text) { return Json{{"ok", false}, {"error", std::string(text)}}; }

std::string trim_text(std::string_view s) {
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::vector<std::string_view> split_output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        auto end = nl == std::string_view::npos ? text.size() : nl;
        auto line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

std::vector<Json> parse_json_lines(std::string_view text) {
    std::vector<Json> values;
    for (auto line : split_output_lines(text)) {
        auto t = trim_text(line);
        if (t.empty()) continue;
        if (auto v = parse_json(t)) values.push_back(std::move(*v));
    }
    return values;
}

std::vector<Json> parse_json_output(std::string_view text) {
    auto t = trim_text(text);
    if (t.empty()) return {};
    if (t.front() == '[') {
        if (auto v = parse_json(t); v && v->is_array()) {
            std::vector<Json> out;
            for (auto& e : *v) out.push_back(std::move(e));
            return out;
        }
    }
    return parse_json_lines(t);
}

std::string field_text(const Json& value, std::string_view key) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string short_id(std::string_view id) {
    std::size_t bytes = 0, chars = 0;
    while (bytes < id.size() && chars < 12) {
        std::size_t bad = 0;
        bool incomplete = false;
        auto len = utf8_sequence_at(id, bytes, bad, incomplete);
        bytes += len ? len : bad;
        ++chars;
    }
    return std::string(id.substr(0, bytes));
}

std::string container_state(const Json& value, std::string_view status) {
    if (value.is_object()) {
        auto it = value.find("State");
        if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return status.starts_with("Up") ? "running" : "exited";
}

std::string classify_list_failure(std::string_view stderr_text) {
    auto s = trim_text(stderr_text);
    std::string lower = s;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto needle : {"not found", "command not found", "not installed", "is not recognized"})
        if (lower.find(needle) != std::string::npos) return "Docker не установлен на сервере";
    for (auto needle : {"permission denied", "cannot connect"})
        if (lower.find(needle) != std::string::npos) return "Нет доступа к Docker (нужны права / запущен ли демон?)";
    if (!s.empty()) return s;
    return "docker ps завершился с ошибкой";
}

std::string failure_text(std::string_view stderr_text, std::string_view fallback) {
    auto s = trim_text(stderr_text);
    return s.empty() ? std::string(fallback) : s;
}

std::string compose_failure_text(std::string_view stderr_text, std::string_view fallback) {
    auto s = trim_text(stderr_text);
    // Without the plugin "compose" is no subcommand: docker names it unknown, or reads its
    // first flag as one of its own and prints its usage.
    bool unknown = s.find("is not a docker command") != std::string::npos || s.find("unknown command: docker compose") != std::string::npos;
    bool usage = s.find("Usage:  docker [OPTIONS] COMMAND") != std::string::npos && s.find("unknown shorthand flag") != std::string::npos;
    if (unknown || usage) return std::string(kComposePluginMissing);
    return s.empty() ? std::string(fallback) : s;
}

}  // namespace vornik::docker
