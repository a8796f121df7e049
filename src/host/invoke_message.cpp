#include "host/invoke_message.hpp"

#include <fmt/format.h>

namespace vornik::host {

std::optional<InvokeMessage> parse_invoke(const Json& msg) {
    const Json* idv = find_member(msg, "id");
    if (!idv || !idv->is_number_unsigned()) return std::nullopt;
    InvokeMessage m;
    m.id = idv->get<std::uint64_t>();
    m.cmd = member_string(msg, "cmd").value_or("");
    if (const Json* a = find_member(msg, "args")) m.args = *a;
    return m;
}

std::optional<std::uint64_t> salvage_invoke_id(std::string_view text) {
    // Walks the text keeping track of strings, so a key "id" inside some argument's
    // text is never taken for the call's own.
    bool in_string = false;
    std::size_t string_start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
                continue;
            }
            if (c != '"') continue;
            in_string = false;
            if (depth != 1 || text.substr(string_start, i - string_start) != "id") continue;
            std::size_t j = i + 1;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
            if (j >= text.size() || text[j] != ':') continue;
            ++j;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
            std::uint64_t v = 0;
            std::size_t digits = 0;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9' && digits < 19) {
                v = v * 10 + static_cast<std::uint64_t>(text[j] - '0');
                ++j;
                ++digits;
            }
            if (digits == 0 || (j < text.size() && text[j] >= '0' && text[j] <= '9')) return std::nullopt;
            if (j < text.size() && (text[j] == '.' || text[j] == 'e' || text[j] == 'E')) return std::nullopt;
            return v;
        }
        if (c == '"') {
            in_string = true;
            string_start = i + 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return std::nullopt;
}

std::string oversized_call_text(std::size_t bytes) {
    return fmt::format("Сообщение окна слишком велико: {} МиБ при пределе {} МиБ - вызов не выполнен",
                       (bytes + (1u << 20) - 1) >> 20, kMaxCallBytes >> 20);
}

}  // namespace vornik::host
