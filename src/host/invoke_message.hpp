// The command call both hosts receive from a page: {"id", "cmd", "args"}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace vornik::host
