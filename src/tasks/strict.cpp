#include "tasks/strict.hpp"

#include <limits>
#include <set>

#include <fmt/format.h>

namespace vornik::tasks::strict {

std::string found_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_float: {
            auto s = fmt::format("{}", v.get<double>());
            if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
            return fmt::format("floating point `{}`", s);
        }
        case Json::value_t::string: return fmt::format("string {}", Json(v.get<std::string>()).dump());
        case Json::value_t::array: return "sequence";
        default: return "map";
    }
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found_text(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found_text(found), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string unknown_variant(std::string_view given, const std::vector<std::string_view>& allowed) {
    std::string list;
    for (auto a : allowed) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", a);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", given, list);
}

Result<std::string> text(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool> boolean(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

namespace {
Result<std::uint64_t> unsigned_in(const Json& v, std::uint64_t max, std::string_view name) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        if (v.get<std::int64_t>() < 0) return fail(invalid_value(v, name));
        if (static_cast<std::uint64_t>(v.get<std::int64_t>()) > max) return fail(invalid_value(v, name));
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > max) return fail(invalid_value(v, name));
        return v.get<std::uint64_t>();
    }
    return fail(invalid_type(v, name));
}
}  // namespace

Result<std::uint32_t> u32(const Json& v) {
    auto r = unsigned_in(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint32_t>(*r);
}

Result<std::uint64_t> u64(const Json& v) { return unsigned_in(v, std::numeric_limits<std::uint64_t>::max(), "u64"); }

Result<std::vector<std::string>> texts(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : v) {
        auto t = text(e);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

Result<std::map<std::string, std::string>> text_map(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [k, e] : v.items()) {
        auto t = text(e);
        if (!t) return std::unexpected(t.error());
        out.emplace(k, std::move(*t));
    }
    return out;
}

Result<std::string> variant(const Json& v, const std::vector<std::string_view>& allowed) {
    std::string given;
    if (v.is_string()) {
        given = v.get<std::string>();
    } else if (v.is_object()) {
        if (v.size() != 1) return fail(fmt::format("invalid value: map, expected map with a single key"));
        auto it = v.begin();
        if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit"));
        given = it.key();
    } else {
        return fail(invalid_type(v, "string or map"));
    }
    for (auto a : allowed)
        if (a == given) return given;
    return fail(unknown_variant(given, allowed));
}

namespace {
// Keeps one key set per open object; a key seen twice in the same object stops the walk.
struct RepeatedKeySax : nlohmann::json_sax<Json> {
    std::vector<std::set<std::string>> objects;
    std::optional<std::string> repeated;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        objects.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!objects.back().insert(k).second) {
            repeated = k;
            return false;
        }
        return true;
    }
    bool end_object() override {
        objects.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};
}  // namespace

std::optional<std::string> repeated_key(std::string_view text) {
    RepeatedKeySax sax;
    Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
    return sax.repeated;
}

}  // namespace vornik::tasks::strict
