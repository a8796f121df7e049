#include "app/command_table.hpp"

#include <cstdio>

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

bool dispatch_command(const CommandTable& table, App& app, CommandRequest&& request) {
    const CommandEntry* entry = table.find(request.name);
    if (entry == nullptr) return false;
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
