#include "core/json.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace vornik {

std::string JsonParseError::to_string() const {
    return fmt::format("{} at line {} column {}", description, line, column);
}

namespace {

// Turns nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 2:
// syntax error while parsing value - invalid literal; last read: 'x'" into the part
// after the position, which is what a user can act on.
std::string describe(const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    auto pos = what.find(": ");
    if (pos != std::string::npos) what = what.substr(pos + 2);
    if (what.rfind("syntax error while parsing value - ", 0) == 0)
        what = what.substr(std::string_view("syntax error while parsing value - ").size());
    return what;
}

JsonParseError at_offset(std::string_view text, std::size_t offset, std::string description) {
    JsonParseError err{std::move(description), 1, 0};
    if (offset > text.size()) offset = text.size();
    std::size_t col = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++err.line;
            col = 0;
        } else {
            ++col;
        }
    }
    err.column = col == 0 ? 1 : col;
    return err;
}

// The first bracket beyond the bound, outside strings.
std::optional<JsonParseError> too_deep(std::string_view text) {
    std::size_t depth = 0, line = 1, col = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                return JsonParseError{fmt::format("nesting deeper than {} levels", kMaxJsonDepth), line, col};
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

bool json_deeper_than(const Json& value, std::size_t max) {
    if (!value.is_structured()) return false;
    struct Level {
        const Json* node;
        Json::const_iterator next;
    };
    std::vector<Level> stack;
    stack.push_back({&value, value.cbegin()});
    if (stack.size() > max) return true;
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.node->cend()) {
            stack.pop_back();
            continue;
        }
        const Json& child = *top.next;
        ++top.next;
        if (child.is_structured()) {
            stack.push_back({&child, child.cbegin()});
            if (stack.size() > max) return true;
        }
    }
    return false;
}

std::expected<Json, JsonParseError> parse_json(std::string_view text) {
    // nlohmann silently skips a byte-order mark; our files must not carry one.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::unexpected(JsonParseError{"expected value", 1, 1});
    if (auto deep = too_deep(text)) return std::unexpected(std::move(*deep));
    try {
        return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const nlohmann::json::parse_error& e) {
        std::size_t byte = e.byte > 0 ? e.byte : 1;
        return std::unexpected(at_offset(text, byte, describe(e)));
    } catch (const nlohmann::json::out_of_range& e) {
        // A number beyond a double ("1e999"): "number overflow parsing '1e999'", placed
        // at the number's first appearance.
        std::string what = e.what();
        if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
        std::size_t offset = 0;
        if (auto open = what.find('\''), close = what.rfind('\''); open != std::string::npos && close > open) {
            auto found = text.find(std::string_view(what).substr(open + 1, close - open - 1));
            if (found != std::string_view::npos) offset = found + 1;
        }
        return std::unexpected(at_offset(text, offset, what));
    }
}

namespace {

// Eight bytes that a JSON string takes as they are: printable ASCII other than the
// quote and the backslash.
inline bool plain_word(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return ((x & highs) | below_space | zero_byte(x ^ (ones * '"')) | zero_byte(x ^ (ones * '\\'))) == 0;
}

inline bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The escape of each ASCII byte that needs one ("" for those that do not).
struct EscapeTable {
    char text[0x80][7] = {};
    unsigned char len[0x80] = {};
    EscapeTable() {
        static constexpr char hex[] = "0123456789abcdef";
        for (int c = 0; c < 0x20; ++c) {
            const char u[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0};
            std::memcpy(text[c], u, 7);
            len[c] = 6;
        }
        const auto two = [&](int c, char e) {
            text[c][0] = '\\';
            text[c][1] = e;
            len[c] = 2;
        };
        two('"', '"');
        two('\\', '\\');
        two('\b', 'b');
        two('\f', 'f');
        two('\n', 'n');
        two('\r', 'r');
        two('\t', 't');
    }
};

// Appends `text` as a JSON string, escaped exactly as nlohmann's dump does with raw
// UTF-8 kept. False (and `out` partly written) when the text is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text) {
    static const EscapeTable escapes;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Terminal output escapes little: the text's own length is nearly what it takes.
    out.reserve(out.size() + n + n / 16 + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
        // Terminal output is mostly printable ASCII: such runs are found eight bytes at
        // a time and copied in one go.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (!plain_word(w)) break;
            i += 8;
        }
        while (i < n && plain_byte(s[i])) ++i;
        out.append(text.data() + run, i - run);
        if (i == n) break;
        unsigned char c = s[i];
        if (c >= 0x80) {
            std::size_t bad;
            bool incomplete;
            std::size_t len = utf8_sequence_at(text, i, bad, incomplete);
            if (len == 0) return false;
            out.append(text.data() + i, len);
            i += len;
            continue;
        }
        out.append(escapes.text[c], escapes.len[c]);
        ++i;
    }
    out.push_back('"');
    return true;
}

void append_compact(std::string& out, const Json& v) {
    switch (v.type()) {
    case Json::value_t::string:
        if (!append_json_string(out, v.get_ref<const std::string&>()))
            (void)v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);  // throws, as before
        return;
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            if (!append_json_string(out, it.key())) (void)v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
            out.push_back(':');
            append_compact(out, it.value());
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out.push_back(',');
            first = false;
            append_compact(out, e);
        }
        out.push_back(']');
        return;
    }
    default:
        out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    }
}

}  // namespace

std::string to_pretty_json(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The same text as nlohmann's compact dump, several times faster on long strings
// (terminal output travels to the windows through here).
std::string to_compact_json(const Json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

void append_compact_json(std::string& out, const Json& value) { append_compact(out, value); }

const Json* find_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    return &*it;
}

std::optional<std::string> member_string(const Json& obj, std::string_view key) {
    const Json* m = find_member(obj, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::uint64_t> as_unsigned_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

}  // namespace vornik
