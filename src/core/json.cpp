#include "core/json.hpp"

#include <fmt/format.h>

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

}  // namespace

std::expected<Json, JsonParseError> parse_json(std::string_view text) {
    // nlohmann silently skips a byte-order mark; our files must not carry one.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::unexpected(JsonParseError{"expected value", 1, 1});
    try {
        return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const nlohmann::json::parse_error& e) {
        std::size_t byte = e.byte > 0 ? e.byte : 1;
        return std::unexpected(at_offset(text, byte, describe(e)));
    }
}

std::string to_pretty_json(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string to_compact_json(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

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
