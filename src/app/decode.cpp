// Every text the dispatch answers for a call it cannot decode lives here, in one
// place, so that the wording stays the same for all 173 commands.
#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "app/params.hpp"

namespace vornik::app {

namespace decode {

Lookup find(const DecodeContext& ctx, std::string_view key) {
    if (std::holds_alternative<RawPayload>(ctx.request.payload)) return Lookup{nullptr, true};
    const Json& payload = std::get<Json>(ctx.request.payload);
    return Lookup{find_member(payload, key), false};
}

Json invalid_args(const DecodeContext& ctx, std::string_view key, std::string_view cause) {
    return Json(fmt::format("invalid args `{}` for command `{}`: {}", key, ctx.request.name, cause));
}

std::string missing_key(const DecodeContext& ctx, std::string_view key) {
    return fmt::format("command {} missing required key {}", ctx.request.name, key);
}

std::string bytes_payload(const DecodeContext& ctx, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                       ctx.request.name, key);
}

namespace {
std::string float_text(double d) {
    std::string s = fmt::format("{}", d);
    // Floats always show as floats, so that 80.0 does not read like the integer 80.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}
}  // namespace

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case Json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& got, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(got), expected);
}

std::string invalid_value(const Json& got, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(got), expected);
}

Json state_not_managed(const DecodeContext& ctx) {
    return Json(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        ctx.request.name));
}

std::expected<std::string, std::string> as_text(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::expected<bool, std::string> as_bool(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::expected<std::vector<std::string>, std::string> as_texts(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto t = as_text(e);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

std::expected<std::uint64_t, std::string> as_uint(const Json& v, std::uint64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return std::unexpected(invalid_value(v, name));
        return n;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(invalid_value(v, name));
        return static_cast<std::uint64_t>(n);
    }
    return std::unexpected(invalid_type(v, name));
}

std::expected<std::int64_t, std::string> as_int(const Json& v, std::int64_t min, std::int64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, name));
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < min || n > max) return std::unexpected(invalid_value(v, name));
        return n;
    }
    return std::unexpected(invalid_type(v, name));
}

std::expected<FrameChannel, std::string> as_channel(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    const std::string& s = v.get_ref<const std::string&>();
    constexpr std::string_view kPrefix = "__CHANNEL__:";
    if (!s.starts_with(kPrefix)) return std::unexpected(std::string("invalid channel string"));
    std::string_view rest = std::string_view(s).substr(kPrefix.size());
    std::uint32_t id = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size())
        return std::unexpected(std::string("invalid channel ID"));
    return FrameChannel{id};
}

}  // namespace decode

namespace param {

Decoded<std::shared_ptr<AppState>> State::decode(const DecodeContext& ctx) const {
    auto st = ctx.app.state();
    if (!st) return std::unexpected(decode::state_not_managed(ctx));
    return st;
}

namespace checks {

std::expected<std::vector<Json>, std::string> list(const Json& v) {
    if (!v.is_array()) return std::unexpected(decode::invalid_type(v, "a sequence"));
    return std::vector<Json>(v.begin(), v.end());
}

std::expected<std::vector<std::uint64_t>, std::string> u64_list(const Json& v) {
    if (!v.is_array()) return std::unexpected(decode::invalid_type(v, "a sequence"));
    std::vector<std::uint64_t> out;
    for (const auto& e : v) {
        auto n = decode::as_uint(e, std::numeric_limits<std::uint64_t>::max(), "u64");
        if (!n) return std::unexpected(n.error());
        out.push_back(*n);
    }
    return out;
}

}  // namespace checks

std::string Object::signature() const {
    std::string s = std::string(key) + ":obj";
    if (members.empty()) return s;
    s += "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) s += ",";
        s += members[i].name;
        s += members[i].kind == Kind::Text ? ":text" : ":text?";
    }
    return s + "}";
}

Decoded<Json> Object::decode(const DecodeContext& ctx) const {
    auto found = decode::find(ctx, key);
    if (found.bytes) return std::unexpected(decode::invalid_args(ctx, key, decode::bytes_payload(ctx, key)));
    if (found.value == nullptr) return std::unexpected(decode::invalid_args(ctx, key, decode::missing_key(ctx, key)));
    const Json& v = *found.value;
    if (!v.is_object()) return std::unexpected(decode::invalid_args(ctx, key, decode::invalid_type(v, "a map")));
    for (const auto& m : members) {
        const Json* mv = find_member(v, m.name);
        bool absent = mv == nullptr || (m.kind == Kind::OptText && mv->is_null());
        if (absent) {
            if (m.kind == Kind::OptText) continue;
            return std::unexpected(decode::invalid_args(ctx, key, fmt::format("missing field `{}`", m.name)));
        }
        if (!mv->is_string())
            return std::unexpected(decode::invalid_args(ctx, key, decode::invalid_type(*mv, "a string")));
    }
    return v;
}

Decoded<Json> DbOpenParams::decode(const DecodeContext& ctx) const {
    static constexpr std::array<std::string_view, 6> kinds{"postgres", "mysql", "mssql", "sqlite", "mongo", "redis"};
    auto found = decode::find(ctx, key);
    if (found.bytes) return std::unexpected(decode::invalid_args(ctx, key, decode::bytes_payload(ctx, key)));
    if (found.value == nullptr) return std::unexpected(decode::invalid_args(ctx, key, decode::missing_key(ctx, key)));
    const Json& v = *found.value;
    if (!v.is_object()) return std::unexpected(decode::invalid_args(ctx, key, decode::invalid_type(v, "struct Params")));
    const Json* kind = find_member(v, "kind");
    if (kind == nullptr || kind->is_null())
        return std::unexpected(decode::invalid_args(ctx, key, "missing field `kind`"));
    if (!kind->is_string())
        return std::unexpected(decode::invalid_args(ctx, key, decode::invalid_type(*kind, "enum DbKind")));
    const auto name = kind->get<std::string>();
    if (std::find(kinds.begin(), kinds.end(), name) == kinds.end()) {
        std::string expected;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            if (i) expected += i + 1 == kinds.size() ? " or " : ", ";
            expected += fmt::format("`{}`", kinds[i]);
        }
        return std::unexpected(
            decode::invalid_args(ctx, key, fmt::format("unknown variant `{}`, expected one of {}", name, expected)));
    }
    for (const char* text_key : {"host", "user", "password", "database"}) {
        const Json* m = find_member(v, text_key);
        if (m == nullptr || m->is_null() || m->is_string()) continue;
        return std::unexpected(decode::invalid_args(ctx, key, decode::invalid_type(*m, "a string")));
    }
    if (const Json* port = find_member(v, "port"); port != nullptr && !port->is_null()) {
        auto n = decode::as_uint(*port, 65535, "u16");
        if (!n) return std::unexpected(decode::invalid_args(ctx, key, n.error()));
    }
    return v;
}

}  // namespace param

}  // namespace vornik::app
