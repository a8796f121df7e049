// The command call both hosts receive from a page: {"id", "cmd", "args"}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vornik::host {

struct InvokeMessage {
    std::uint64_t id = 0;
    std::string cmd;
    Json args = Json::object();
};

// The call in `msg`, or nothing when it carries no unsigned integer `id` (such a
// message cannot be answered, so it is dropped). A missing `cmd` is an empty name,
// which the dispatch answers as not found; missing `args` are an empty object.
std::optional<InvokeMessage> parse_invoke(const Json& msg);

// The call number of a message that is not valid JSON: the unsigned integer after the
// first `"id":` key outside a string, when the text has one. Lets a host answer a
// call the page would otherwise wait on forever.
std::optional<std::uint64_t> salvage_invoke_id(std::string_view text);

// The largest message a host reads from a page as a call. A larger one is answered
// with `oversized_call_text` when its number stands in its first `kCallHeadBytes`
// (the page writes the number before the arguments), and is never parsed.
inline constexpr std::size_t kMaxCallBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kCallHeadBytes = 4096;
std::string oversized_call_text(std::size_t bytes);

}  // namespace vornik::host
