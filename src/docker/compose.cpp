#include "docker/compose.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/runtime.hpp"
#include "docker/containers.hpp"
#include "docker/conventions.hpp"
#include "policy/session_actions.hpp"
#include "ssh/connection.hpp"
#include "store/json_store.hpp"
#include "term/session.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::docker {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const char* kNotStarted = "Не запущен";

// Leading and trailing Unicode white space removed.
std::string trim_unicode(std::string_view s) {
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t i = begin;
        UChar32 c = 0;
        U8_NEXT(s.data(), i, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    std::int32_t end = n;
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c = 0;
        U8_PREV(s.data(), 0, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool has_control(std::string_view s) {
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(s.data(), i, n, c);
        if (c >= 0 && (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f))) return true;
    }
    return false;
}

std::string record_key(const Json& record) {
    auto file = field_text(record, "composeFile");
    if (!file.empty()) return file;
    return field_text(record, "name");
}

bool list_ok(const Json& list) {
    if (!list.is_object()) return false;
    auto it = list.find("ok");
    return it != list.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::expected<std::optional<std::string>, std::string> check_compose_file(std::string_view compose_file) {
    auto t = trim_unicode(compose_file);
    if (has_control(t)) return std::unexpected(fmt::format("Недопустимый путь к compose-файлу: «{}»", escaped_form(t)));
    if (!t.empty() && t.front() == '/') return std::optional<std::string>(t);
    return std::optional<std::string>();
}

std::expected<std::string, std::string> check_compose_name(std::string_view label, std::string_view name) {
    if (valid_docker_name(name)) return std::string(name);
    return std::unexpected(fmt::format("Недопустимое имя {} «{}»: только латиница, цифры и . _ -, первым - буква или цифра",
                                       label, escaped_form(name)));
}

std::expected<std::string, std::string> compose_base_command(const std::optional<std::string>& path, std::string_view project,
                                                             bool windows) {
    auto name = check_compose_name("проекта", project);
    if (!name) return std::unexpected(name.error());
    if (path && windows) {
        auto quoted = powershell_argument(*path);
        if (!quoted) return std::unexpected(quoted.error());
        return fmt::format("docker compose -f {} -p {}", *quoted, *name);
    }
    if (path) return fmt::format("docker compose -f {} -p {}", shell_quote(*path), *name);
    return fmt::format("docker compose -p {}", *name);
}

std::string first_config_file(std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        auto piece = trim_text(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (!piece.empty()) return piece;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return {};
}

void add_project_row(Json& projects, const std::string& name, const std::string& status, const std::string& compose_file) {
    if (name.empty()) return;
    auto key = compose_file.empty() ? name : compose_file;
    for (const auto& r : projects)
        if (record_key(r) == key) return;
    projects.push_back(Json{{"name", name}, {"project", name}, {"status", status}, {"composeFile", compose_file}});
}

Json merge_project_lists(const Json& first, const Json& second) {
    if (!list_ok(first)) return second;
    if (!list_ok(second)) return first;
    std::map<std::string, Json> table;
    auto take = [&](const Json& list, bool replace) {
        auto it = list.find("projects");
        if (it == list.end() || !it->is_array()) return;
        for (const auto& r : *it) {
            if (!r.is_object()) continue;
            auto key = record_key(r);
            if (key.empty()) continue;
            if (replace) table[key] = r;
            else table.emplace(key, r);
        }
    };
    take(first, true);
    take(second, false);
    std::vector<Json> records;
    for (auto& [k, v] : table) records.push_back(std::move(v));
    std::stable_sort(records.begin(), records.end(),
                     [](const Json& a, const Json& b) { return field_text(a, "name") < field_text(b, "name"); });
    return Json{{"ok", true}, {"projects", Json(records)}};
}

std::expected<Json, std::string> merge_with_saved_projects(const std::string& server_id, const Json& list) {
    if (server_id.empty() || !list_ok(list)) return list;
    store::FileLock lock(kComposeStoreFile);
    auto loaded = store::load_json_file(kComposeStoreFile);
    if (loaded.is_error()) return std::unexpected(loaded.error());
    Json root = loaded.is_missing() ? Json::object() : loaded.value();
    const std::string damaged = "Повреждён список сохранённых Compose-проектов";
    if (!root.is_object()) return std::unexpected(damaged);
    Json saved = Json::array();
    if (auto it = root.find(server_id); it != root.end()) {
        if (!it->is_array()) return std::unexpected(damaged);
        for (const auto& r : *it) {
            if (!r.is_object()) return std::unexpected(damaged);
            auto n = r.find("name");
            auto f = r.find("composeFile");
            if (n == r.end() || !n->is_string() || f == r.end() || !f->is_string()) return std::unexpected(damaged);
        }
        saved = *it;
    }
    for (auto& r : saved) r["status"] = kNotStarted;
    auto merged = merge_project_lists(list, Json{{"ok", true}, {"projects", saved}});
    root[server_id] = merged["projects"];
    if (auto w = store::save_json_file(kComposeStoreFile, root); !w) return std::unexpected(w.error().message());
    return merged;
}

std::expected<void, std::string> save_compose_project(const std::string& server_id, const std::string& compose_file,
                                                     const std::string& project) {
    auto name = check_compose_name("проекта", project);
    if (!name) return std::unexpected(name.error());
    auto path = check_compose_file(compose_file);
    if (!path) return std::unexpected(path.error());
    if (!*path) return {};
    Json one{{"ok", true},
             {"projects", Json::array({Json{{"name", project}, {"project", project}, {"composeFile", compose_file}, {"status", kNotStarted}}})}};
    auto merged = merge_with_saved_projects(server_id, one);
    if (!merged) return std::unexpected(merged.error());
    return {};
}

Json projects_from_ls(std::string_view stdout_text) {
    Json projects = Json::array();
    for (const auto& v : parse_json_output(stdout_text))
        add_project_row(projects, field_text(v, "Name"), field_text(v, "Status"), first_config_file(field_text(v, "ConfigFiles")));
    return projects;
}

Json projects_from_labels(std::string_view stdout_text) {
    Json projects = Json::array();
    for (const auto& v : parse_json_output(stdout_text)) {
        std::map<std::string, std::string> labels;
        auto text = field_text(v, "Labels");
        std::size_t pos = 0;
        while (pos <= text.size()) {
            auto comma = text.find(',', pos);
            auto piece = std::string_view(text).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            auto eq = piece.find('=');
            auto key = trim_text(piece.substr(0, eq));
            auto value = eq == std::string_view::npos ? std::string() : trim_text(piece.substr(eq + 1));
            if (!key.empty()) labels[key] = value;
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        auto project = labels["com.docker.compose.project"];
        if (project.empty()) continue;
        auto file = first_config_file(labels["com.docker.compose.project.config_files"]);
        if (file.empty()) {
            auto dir = trim_text(labels["com.docker.compose.project.working_dir"]);
            while (!dir.empty() && dir.back() == '/') dir.pop_back();
            if (!dir.empty()) file = dir + "/docker-compose.yml";
        }
        add_project_row(projects, project, "detected", file);
    }
    return projects;
}

Json services_from_ps(std::string_view stdout_text) {
    Json services = Json::array();
    for (const auto& v : parse_json_output(stdout_text)) {
        if (!v.is_object()) continue;
        auto status = field_text(v, "Status");
        auto service = field_text(v, "Service");
        auto name = field_text(v, "Name");
        auto full_id = field_text(v, "ID");
        if (service.empty()) service = name;
        if (service.empty() && full_id.empty()) continue;
        services.push_back(Json{{"service", service},
                                {"name", name},
                                {"id", short_id(full_id)},
                                {"image", field_text(v, "Image")},
                                {"state", container_state(v, status)},
                                {"status", status},
                                {"ports", field_text(v, "Ports")}});
    }
    return services;
}

asio::awaitable<Result<ssh::ExecOutput>> run_compose_command(const std::shared_ptr<ssh::SshConnection>& connection_ref,
                                                             const std::string& command_ref, unsigned seconds) {
    std::shared_ptr<ssh::SshConnection> connection = connection_ref;
    std::string command = command_ref;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
    // The run that loses to the timer is cancelled, which drops and so closes its channel.
    auto run = run_docker(connection, command);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(run) || std::move(wait));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return fail(fmt::format("Таймаут команды ({} с)", seconds));
}

asio::awaitable<Result<Json>> docker_compose_list(std::shared_ptr<app::AppState> state, const std::string& id_ref) {
    std::string id = id_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    std::string server_id = connection->server_id;
    Json first = error_result("");
    static const std::string ls = "docker compose ls -a --format json";
    auto r1 = co_await run_compose_command(connection, ls, 15);
    if (r1 && r1->code == 0) first = Json{{"ok", true}, {"projects", projects_from_ls(r1->stdout_text)}};
    Json merged;
    if (list_ok(first) && !first["projects"].empty()) {
        merged = first;
    } else {
        static const std::string ps = R"(docker ps -a --filter label=com.docker.compose.project --format "{{json .}}")";
        auto r2 = co_await run_compose_command(connection, ps, 15);
        Json second;
        if (!r2) second = error_result(r2.error().message());
        else if (r2->code != 0) second = error_result(compose_failure_text(r2->stderr_text, "Не удалось найти compose-проекты"));
        else second = Json{{"ok", true}, {"projects", projects_from_labels(r2->stdout_text)}};
        merged = merge_project_lists(first, second);
    }
    auto job = [server_id, merged] { return merge_with_saved_projects(server_id, merged); };
    auto saved = co_await run_blocking(std::move(job));
    if (!saved) co_return fail(saved.error());
    co_return std::move(*saved);
}

asio::awaitable<Result<Json>> docker_compose_register(std::shared_ptr<app::AppState> state, const std::string& id_ref,
                                                      const std::string& compose_file_ref) {
    std::string id = id_ref, compose_file = compose_file_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto path = check_compose_file(trim_unicode(compose_file));
    if (!path) co_return fail(path.error());
    if (!*path) co_return fail("Укажите полный путь к compose-файлу на сервере");
    std::string file = **path;
    std::string command;
    const bool windows = co_await windows_host(connection, id);
    if (windows) {
        auto quoted = powershell_argument(file);
        if (!quoted) co_return error_result(quoted.error());
        command = host_command_line(true, fmt::format("docker compose -f {} config --format json", *quoted));
    } else {
        command = fmt::format("docker compose -f {} config --format json", shell_quote(file));
    }
    auto r = co_await run_compose_command(connection, command, 20);
    if (!r) co_return std::unexpected(r.error());
    if (r->code != 0) co_return error_result(compose_failure_text(r->stderr_text, "Не удалось открыть Compose-проект"));
    auto config = parse_json(r->stdout_text);
    if (!config) co_return error_result("Docker Compose вернул неверный формат конфигурации");
    auto name = field_text(*config, "name");
    if (auto checked = check_compose_name("проекта", name); !checked) co_return error_result(checked.error());
    std::string server_id = connection->server_id;
    auto job = [server_id, file, name] { return save_compose_project(server_id, file, name); };
    auto saved = co_await run_blocking(std::move(job));
    if (!saved) co_return fail(saved.error());
    co_return Json{{"ok", true}, {"project", Json{{"name", name}, {"project", name}, {"composeFile", file}, {"status", kNotStarted}}}};
}

asio::awaitable<Result<Json>> docker_compose_ps(std::shared_ptr<app::AppState> state, const std::string& id_ref,
                                                const std::string& compose_file_ref, const std::string& project_ref) {
    std::string id = id_ref, compose_file = compose_file_ref, project = project_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto path = check_compose_file(compose_file);
    if (!path) co_return error_result(path.error());
    bool powershell = false;
    if (*path) powershell = co_await windows_host(connection, id);
    auto base = compose_base_command(*path, project, powershell);
    if (!base) co_return error_result(base.error());
    auto command = host_command_line(powershell, fmt::format("{} ps -a --format json", *base));
    auto r = co_await run_compose_command(connection, command, 20);
    if (!r) co_return error_result(r.error().message());
    if (r->code != 0) co_return error_result(compose_failure_text(r->stderr_text, "docker compose ps завершился с ошибкой"));
    co_return Json{{"ok", true}, {"services", services_from_ps(r->stdout_text)}};
}

asio::awaitable<Result<Json>> docker_compose_action(std::shared_ptr<app::AppState> state, const std::string& id_ref,
                                                    const std::string& compose_file_ref, const std::string& project_ref,
                                                    const std::string& action_ref, const std::optional<std::string>& service_ref) {
    std::string id = id_ref, compose_file = compose_file_ref, project = project_ref, action = action_ref;
    std::optional<std::string> service = service_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    Json detail{{"composeFile", compose_file}, {"project", project}, {"action", action},
                {"service", service ? Json(*service) : Json(nullptr)}};
    auto refuse = [&](const std::string& text) {
        policy::record_session_action(id, "docker.compose", detail, std::optional<std::string>(text));
        return error_result(text);
    };
    static const std::vector<std::string> actions = {"up", "down", "start", "stop", "restart"};
    if (std::find(actions.begin(), actions.end(), action) == actions.end())
        co_return refuse(fmt::format("Неизвестное действие: {}", action));
    auto path = check_compose_file(compose_file);
    if (!path) co_return refuse(path.error());
    if (action == "up" && !*path) co_return refuse("Запустить проект можно только по пути к его compose-файлу, а он неизвестен");
    bool powershell = false;
    if (*path) powershell = co_await windows_host(connection, id);
    auto base = compose_base_command(*path, project, powershell);
    if (!base) co_return refuse(base.error());
    std::string command;
    if (action == "up") command = *base + " up -d";
    else if (action == "down") command = *base + " down";
    else {
        auto s = check_compose_name("службы", service.value_or(""));
        if (!s) co_return refuse(s.error());
        command = fmt::format("{} {} {}", *base, action, *s);
    }
    std::string server_id = connection->server_id;
    auto job = [server_id, compose_file, project] { return save_compose_project(server_id, compose_file, project); };
    auto saved = co_await run_blocking(std::move(job));
    if (!saved) co_return refuse(saved.error());
    command = host_command_line(powershell, command);
    auto r = co_await run_compose_command(connection, command, 60);
    if (!r) co_return std::unexpected(r.error());
    std::optional<std::string> failure;
    if (r->code != 0) failure = compose_failure_text(r->stderr_text, fmt::format("Код {}", r->code));
    policy::record_session_action(id, "docker.compose", detail, failure);
    if (failure) co_return error_result(*failure);
    co_return Json{{"ok", true}};
}

asio::awaitable<Result<Json>> docker_compose_read(std::shared_ptr<app::AppState> state, const std::string& id_ref,
                                                  const std::string& compose_file_ref) {
    std::string id = id_ref, compose_file = compose_file_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto path = check_compose_file(compose_file);
    if (!path) co_return error_result(path.error());
    if (!*path) co_return error_result("Путь к compose-файлу неизвестен - прочитать нечего");
    std::string command;
    const bool windows = co_await windows_host(connection, id);
    if (windows) {
        auto quoted = powershell_argument(**path);
        if (!quoted) co_return error_result(quoted.error());
        command = host_command_line(true, fmt::format("Get-Content -TotalCount 400 -LiteralPath {}", *quoted));
    } else {
        command = fmt::format("head -n 400 {}", shell_quote(**path));
    }
    auto r = co_await run_docker(connection, command);
    if (!r) co_return std::unexpected(r.error());
    if (r->code != 0) co_return error_result(compose_failure_text(r->stderr_text, "Не удалось прочитать compose-файл"));
    co_return Json{{"ok", true}, {"text", r->stdout_text}};
}

}  // namespace vornik::docker
