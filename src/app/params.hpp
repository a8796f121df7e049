// Parameter descriptors of the command table. Each names a payload key (or an
// implicit argument), knows its contract signature ("key:type") and decodes the
// argument, failing with the exact text the interface expects.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/command.hpp"

namespace vornik::app {

// What a descriptor reads from: the call and the program.
struct DecodeContext {
    App& app;
    const CommandRequest& request;
};

// A decode failure is the JSON value answered to the call.
template <typename T>
using Decoded = std::expected<T, Json>;

namespace decode {

// The value a payload key holds: nothing for a missing key, or a pointer to it.
// `bytes` is set when the payload is raw bytes (every key then fails).
struct Lookup {
    const Json* value = nullptr;
    bool bytes = false;
};
Lookup find(const DecodeContext& ctx, std::string_view key);

// "invalid args `{key}` for command `{cmd}`: {cause}".
Json invalid_args(const DecodeContext& ctx, std::string_view key, std::string_view cause);
// Causes.
std::string missing_key(const DecodeContext& ctx, std::string_view key);
std::string bytes_payload(const DecodeContext& ctx, std::string_view key);
// "invalid type: {what we got}, expected {wanted}".
std::string invalid_type(const Json& got, std::string_view expected);
// "invalid value: {what we got}, expected {wanted}".
std::string invalid_value(const Json& got, std::string_view expected);
// How a received value is described inside those two texts, e.g. "integer `5`".
std::string describe(const Json& v);
// The state-not-managed refusal, which is not wrapped in the argument text.
Json state_not_managed(const DecodeContext& ctx);

// Value checks shared by descriptors and by object members; nullopt + cause on failure.
std::expected<std::string, std::string> as_text(const Json& v);
std::expected<bool, std::string> as_bool(const Json& v);
std::expected<std::vector<std::string>, std::string> as_texts(const Json& v);
std::expected<std::uint64_t, std::string> as_uint(const Json& v, std::uint64_t max, std::string_view name);
std::expected<std::int64_t, std::string> as_int(const Json& v, std::int64_t min, std::int64_t max, std::string_view name);
std::expected<FrameChannel, std::string> as_channel(const Json& v);

}  // namespace decode

namespace param {

// Implicit arguments.
struct State {
    using type = std::shared_ptr<AppState>;
    std::string signature() const { return "state"; }
    Decoded<type> decode(const DecodeContext& ctx) const;
};
// The shared state for a command whose contract lists no implicit argument (the
// database consoles' registry lives in the state, yet only db_open names it).
struct UnlistedState {
    using type = std::shared_ptr<AppState>;
    std::string signature() const { return {}; }
    Decoded<type> decode(const DecodeContext& ctx) const { return State{}.decode(ctx); }
};
struct Window {
    using type = WindowRef;
    std::string signature() const { return "window"; }
    Decoded<type> decode(const DecodeContext& ctx) const { return ctx.request.window; }
};
struct AppHandle {
    using type = std::reference_wrapper<App>;
    std::string signature() const { return "app"; }
    Decoded<type> decode(const DecodeContext& ctx) const { return std::ref(ctx.app); }
};

// A payload key decoded by `Check`, required or optional ("or null").
template <typename T, auto Check, const char* TypeName>
struct Required {
    using type = T;
    const char* key;
    std::string signature() const { return std::string(key) + ":" + TypeName; }
    Decoded<T> decode(const DecodeContext& ctx) const {
        auto found = decode::find(ctx, key);
        if (found.bytes) return std::unexpected(decode::invalid_args(ctx, key, decode::bytes_payload(ctx, key)));
        if (found.value == nullptr) return std::unexpected(decode::invalid_args(ctx, key, decode::missing_key(ctx, key)));
        auto r = Check(*found.value);
        if (!r) return std::unexpected(decode::invalid_args(ctx, key, r.error()));
        return std::move(*r);
    }
};

template <typename T, auto Check, const char* TypeName>
struct Optional {
    using type = std::optional<T>;
    const char* key;
    std::string signature() const { return std::string(key) + ":" + TypeName + "?"; }
    Decoded<type> decode(const DecodeContext& ctx) const {
        auto found = decode::find(ctx, key);
        if (found.bytes) return std::unexpected(decode::invalid_args(ctx, key, decode::bytes_payload(ctx, key)));
        if (found.value == nullptr || found.value->is_null()) return type{};
        auto r = Check(*found.value);
        if (!r) return std::unexpected(decode::invalid_args(ctx, key, r.error()));
        return type(std::move(*r));
    }
};

namespace names {
inline constexpr char text[] = "text";
inline constexpr char texts[] = "texts";
inline constexpr char boolean[] = "bool";
inline constexpr char json[] = "json";
inline constexpr char jsons[] = "jsons";
inline constexpr char u8[] = "u8";
inline constexpr char u16[] = "u16";
inline constexpr char u32[] = "u32";
inline constexpr char u64[] = "u64";
inline constexpr char u64s[] = "u64s";
inline constexpr char i16[] = "i16";
inline constexpr char i32[] = "i32";
inline constexpr char channel[] = "channel";
}  // namespace names

namespace checks {
inline std::expected<Json, std::string> any(const Json& v) { return v; }
std::expected<std::vector<Json>, std::string> list(const Json& v);
std::expected<std::vector<std::uint64_t>, std::string> u64_list(const Json& v);
template <typename U>
std::expected<U, std::string> unsigned_int(const Json& v) {
    constexpr const char* name = sizeof(U) == 1 ? "u8" : sizeof(U) == 2 ? "u16" : sizeof(U) == 4 ? "u32" : "u64";
    auto r = decode::as_uint(v, std::numeric_limits<U>::max(), name);
    if (!r) return std::unexpected(r.error());
    return static_cast<U>(*r);
}
template <typename I>
std::expected<I, std::string> signed_int(const Json& v) {
    constexpr const char* name = sizeof(I) == 2 ? "i16" : "i32";
    auto r = decode::as_int(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name);
    if (!r) return std::unexpected(r.error());
    return static_cast<I>(*r);
}
}  // namespace checks

using Text = Required<std::string, decode::as_text, names::text>;
using OptText = Optional<std::string, decode::as_text, names::text>;
using Texts = Required<std::vector<std::string>, decode::as_texts, names::texts>;
using Bool = Required<bool, decode::as_bool, names::boolean>;
using OptBool = Optional<bool, decode::as_bool, names::boolean>;
// Any JSON value, null included; only a missing key is refused.
using JsonValue = Required<Json, checks::any, names::json>;
using JsonList = Required<std::vector<Json>, checks::list, names::jsons>;
using U64List = Required<std::vector<std::uint64_t>, checks::u64_list, names::u64s>;
using U8 = Required<std::uint8_t, checks::unsigned_int<std::uint8_t>, names::u8>;
using U16 = Required<std::uint16_t, checks::unsigned_int<std::uint16_t>, names::u16>;
using U32 = Required<std::uint32_t, checks::unsigned_int<std::uint32_t>, names::u32>;
using U64 = Required<std::uint64_t, checks::unsigned_int<std::uint64_t>, names::u64>;
using OptU8 = Optional<std::uint8_t, checks::unsigned_int<std::uint8_t>, names::u8>;
using OptU16 = Optional<std::uint16_t, checks::unsigned_int<std::uint16_t>, names::u16>;
using OptU64 = Optional<std::uint64_t, checks::unsigned_int<std::uint64_t>, names::u64>;
using I16 = Required<std::int16_t, checks::signed_int<std::int16_t>, names::i16>;
using I32 = Required<std::int32_t, checks::signed_int<std::int32_t>, names::i32>;
// A frame channel of the calling window.
struct Channel {
    using type = FrameChannel;
    const char* key;
    std::string signature() const { return std::string(key) + ":" + names::channel; }
    Decoded<FrameChannel> decode(const DecodeContext& ctx) const {
        auto r = Required<FrameChannel, decode::as_channel, names::channel>{key}.decode(ctx);
        if (r) r->window = ctx.request.window.label;
        return r;
    }
};

// An object argument. With members listed, each is checked (a missing required
// member or a wrong type refuses the call); the handler gets the object as it came.
struct Object {
    using type = Json;
    enum class Kind { Text, OptText };
    struct Member {
        const char* name;
        Kind kind;
    };
    const char* key;
    std::vector<Member> members = {};
    std::string signature() const;
    Decoded<Json> decode(const DecodeContext& ctx) const;
};

// The `params` object of a database console's open: `kind` one of the six engine
// names, `host`, `user`, `password` and `database` texts, `port` 0..65535; null
// counts as absent, other keys are ignored. The handler gets the object as it came.
struct DbOpenParams {
    using type = Json;
    const char* key;
    std::string signature() const { return std::string(key) + ":obj"; }
    Decoded<Json> decode(const DecodeContext& ctx) const;
};

}  // namespace param

}  // namespace vornik::app
