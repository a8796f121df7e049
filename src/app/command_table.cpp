#include "app/command_table.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

namespace vornik::app {

void detail::answer(CommandReply& reply, const Result<Json>& result) {
    if (result) reply.ok(*result);
    else reply.fail(result.error().to_json());
}

void CommandTable::add(CommandEntry entry) {
    std::string name = entry.name;
    auto [it, inserted] = m_entries.emplace(name, std::move(entry));
    if (!inserted) {
        // Two areas claiming one name is a build mistake, not a run-time condition.
        std::fprintf(stderr, "command %s registered twice\n", name.c_str());
        std::abort();
    }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    auto it = m_entries.find(name);
    return it == m_entries.end() ? nullptr : &it->second;
}

std::vector<const CommandEntry*> CommandTable::entries() const {
    std::vector<const CommandEntry*> out;
    for (const auto& [name, e] : m_entries) out.push_back(&e);
    return out;
}

namespace {

// Arguments nested deeper than any stored file may be are refused before a command
// sees them: a command that stores or prints them would write what the loader
// refuses, or recurse once per level. Names the first key that holds such a value.
std::optional<std::string> nesting_refusal(const CommandRequest& request) {
    const Json* payload = std::get_if<Json>(&request.payload);
    if (payload == nullptr || !json_deeper_than(*payload, kMaxJsonDepth)) return std::nullopt;
    std::string key;
    if (payload->is_object()) {
        for (auto it = payload->begin(); it != payload->end(); ++it) {
            if (json_deeper_than(it.value(), kMaxJsonDepth - 1)) {
                key = it.key();
                break;
            }
        }
    }
    return fmt::format("invalid args `{}` for command `{}`: nesting deeper than {} levels", key, request.name,
                       kMaxJsonDepth);
}

}  // namespace

bool dispatch_command(const CommandTable& table, App& app, CommandRequest&& request) {
    const CommandEntry* entry = table.find(request.name);
    if (entry == nullptr) return false;
    if (auto refusal = nesting_refusal(request)) {
        request.reply.fail(Json(std::move(*refusal)));
        return true;
    }
    entry->run(app, std::move(request));
    return true;
}

void handle_request(const CommandTable& table, App& app, CommandRequest&& request) {
    CommandReply reply = request.reply;
    std::string name = request.name;
    if (!dispatch_command(table, app, std::move(request)))
        reply.fail(Json(fmt::format("Command {} not found", name)));
}

}  // namespace vornik::app
