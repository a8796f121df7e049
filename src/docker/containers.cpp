#include "docker/containers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "docker/conventions.hpp"
#include "policy/session_actions.hpp"
#include "ssh/connection.hpp"
#include "term/session.hpp"

namespace vornik::docker {

namespace asio = boost::asio;

asio::awaitable<Result<ssh::ExecOutput>> run_docker(const std::shared_ptr<ssh::SshConnection>& connection_ref,
                                                    const std::string& command_ref) {
    std::shared_ptr<ssh::SshConnection> connection = connection_ref;
    std::string command = command_ref;
    std::optional<CancelWatch> closed(connection->close_watch());
    auto op = ssh::run_remote_command(*connection->client, command, closed);
    co_return co_await std::move(op);
}

Json container_records(std::string_view stdout_text) {
    Json list = Json::array();
    for (const auto& v : parse_json_lines(stdout_text)) {
        auto status = field_text(v, "Status");
        list.push_back(Json{{"id", short_id(field_text(v, "ID"))},
                            {"name", field_text(v, "Names")},
                            {"image", field_text(v, "Image")},
                            {"state", container_state(v, status)},
                            {"status", status},
                            {"ports", field_text(v, "Ports")},
                            {"created", field_text(v, "CreatedAt")}});
    }
    return list;
}

Json stats_record(const Json& value, bool full) {
    Json s{{"cpuPct", field_text(value, "CPUPerc")}, {"memUsage", field_text(value, "MemUsage")}, {"memPct", field_text(value, "MemPerc")}};
    if (full) {
        s["netIo"] = field_text(value, "NetIO");
        s["blockIo"] = field_text(value, "BlockIO");
    }
    return s;
}

Json stats_all_records(std::string_view stdout_text) {
    Json map = Json::object();
    for (const auto& v : parse_json_lines(stdout_text)) {
        auto key = short_id(field_text(v, "ID"));
        if (key.empty()) continue;
        map[key] = stats_record(v, false);
    }
    return map;
}

Json single_stats_answer(std::string_view stdout_text) {
    for (auto line : split_output_lines(stdout_text)) {
        auto t = trim_text(line);
        if (t.empty()) continue;
        auto v = parse_json(t);
        if (!v) return error_result(fmt::format("stats JSON: {}", v.error().to_string()));
        return Json{{"ok", true}, {"stats", stats_record(*v, true)}};
    }
    return error_result("Нет данных stats");
}

std::optional<std::string> check_container_path(std::string_view path) {
    bool control = false;
    // Codes 0-31 and 127, and the C1 controls U+0080..U+009F (two bytes C2 80..C2 9F).
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        if (c < 32 || c == 127) control = true;
        if (c == 0xC2 && i + 1 < path.size()) {
            auto d = static_cast<unsigned char>(path[i + 1]);
            if (d >= 0x80 && d <= 0x9F) control = true;
        }
    }
    if (path.empty() || path.front() != '/' || control)
        return fmt::format("Недопустимый путь в контейнере: «{}»", escaped_form(path));
    return std::nullopt;
}

Json container_entries(std::string_view stdout_text, bool truncated, const std::string& path) {
    auto lines = split_output_lines(stdout_text);
    // A listing cut at the output cap may end inside a name: its last line goes.
    if (truncated && !lines.empty()) lines.pop_back();
    struct Entry {
        std::string name, kind;
    };
    std::vector<Entry> entries;
    for (auto line : lines) {
        auto t = trim_text(line);
        if (t.empty()) continue;
        std::string kind = "file";
        char last = t.back();
        if (last == '/' || last == '@' || last == '*') {
            kind = last == '/' ? "dir" : last == '@' ? "link" : "file";
            while (!t.empty() && t.back() == last) t.pop_back();
        }
        if (t.empty() || t == "." || t == "..") continue;
        entries.push_back({t, kind});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.name < b.name;
    });
    Json list = Json::array();
    for (auto& e : entries) list.push_back(Json{{"name", e.name}, {"kind", e.kind}});
    Json answer{{"ok", true}, {"path", path}, {"entries", std::move(list)}};
    if (truncated) answer["truncated"] = true;
    return answer;
}

asio::awaitable<Result<Json>> docker_list(std::shared_ptr<app::AppState> state, const std::string& id_ref) {
    std::string id = id_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    static const std::string command = R"(docker ps -a --no-trunc --format "{{json .}}")";
    auto r = co_await run_docker(connection, command);
    if (!r) co_return std::unexpected(r.error());
    if (r->code != 0) co_return error_result(classify_list_failure(r->stderr_text));
    co_return Json{{"ok", true}, {"containers", container_records(r->stdout_text)}};
}

asio::awaitable<Result<Json>> docker_action(std::shared_ptr<app::AppState> state, const std::string& id_ref,
                                            const std::string& container_ref, const std::string& action_ref) {
    std::string id = id_ref, container = container_ref, action = action_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    Json detail{{"container", container}, {"action", action}};
    auto command = build_docker_action_command(container, action);
    if (!command) {
        policy::record_session_action(id, "docker.action", detail, std::optional<std::string>(command.error()));
        co_return error_result(command.error());
    }
    auto r = co_await run_docker(connection, *command);
    if (!r) co_return std::unexpected(r.error());
    std::optional<std::string> failure;
    if (r->code != 0) failure = failure_text(r->stderr_text, fmt::format("Код {}", r->code));
    policy::record_session_action(id, "docker.action", detail, failure);
    if (failure) co_return error_result(*failure);
    co_return Json{{"ok", true}};
}

asio::awaitable<Result<Json>> docker_stats(std::shared_ptr<app::AppState> state, const std::string& id_ref,
                                           const std::string& container_ref) {
    std::string id = id_ref, container = container_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto name = check_container_name(container);
    if (!name) co_return error_result(name.error());
    auto command = fmt::format(R"(docker stats --no-stream --format "{{{{json .}}}}" {})", *name);
    auto r = co_await run_docker(connection, command);
    if (!r) co_return std::unexpected(r.error());
    if (r->code != 0) co_return error_result(failure_text(r->stderr_text, "docker stats завершился с ошибкой"));
    co_return single_stats_answer(r->stdout_text);
}

asio::awaitable<Result<Json>> docker_stats_all(std::shared_ptr<app::AppState> state, const std::string& id_ref) {
    std::string id = id_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    static const std::string command = R"(docker stats --no-stream --format "{{json .}}")";
    auto r = co_await run_docker(connection, command);
    if (!r) co_return std::unexpected(r.error());
    if (r->code != 0) co_return error_result(failure_text(r->stderr_text, "docker stats завершился с ошибкой"));
    co_return Json{{"ok", true}, {"stats", stats_all_records(r->stdout_text)}};
}

asio::awaitable<Result<Json>> docker_container_files(std::shared_ptr<app::AppState> state, const std::string& id_ref,
                                                     const std::string& container_ref, const std::string& path_ref) {
    std::string id = id_ref, container = container_ref, path = path_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto name = check_container_name(container);
    if (!name) co_return error_result(name.error());
    if (auto bad = check_container_path(path)) co_return error_result(*bad);
    std::string command;
    const bool windows = co_await windows_host(connection, id);
    if (windows) {
        auto quoted = powershell_argument(path);
        if (!quoted) co_return error_result(quoted.error());
        // "--" quoted too: unquoted, PowerShell may take it for its own end of parameters.
        command = host_command_line(true, fmt::format("docker exec {} ls -1F '--' {}", *name, *quoted));
    } else {
        command = fmt::format("docker exec {} ls -1F -- {}", *name, shell_quote(path));
    }
    auto r = co_await run_docker(connection, command);
    if (!r) co_return std::unexpected(r.error());
    if (r->code != 0) {
        auto answer = error_result(failure_text(r->stderr_text, "Не удалось прочитать каталог"));
        answer["path"] = path;
        co_return answer;
    }
    co_return container_entries(r->stdout_text, r->stdout_truncated, path);
}

}  // namespace vornik::docker
