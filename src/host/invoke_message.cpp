#include "host/invoke_message.hpp"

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

}  // namespace vornik::host
