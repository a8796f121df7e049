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

}  // namespace vornik::host
