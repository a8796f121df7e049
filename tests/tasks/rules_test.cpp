// The pure rules of tasks: the strict readers' texts, references and substitution,
// the checks before a run, masking, health-check command lines and output tails.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "monitor/workspace.hpp"
#include "tasks/checks.hpp"
#include "tasks/steps.hpp"
#include "tasks/records.hpp"
#include "tasks/strict.hpp"
#include "tasks/variables.hpp"

using namespace vornik;
using namespace vornik::tasks;

namespace {

Json cmd(const std::string& c) { return Json{{"kind", "command"}, {"command", c}}; }

std::string task_error(const Json& t) {
    auto r = read_task(t);
    return r ? std::string("ok") : r.error().message();
}

Task task_of(const Json& t) {
    auto r = read_task(t);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Task{};
}

}  // namespace

TEST(TaskRecords, ReaderTextsNameTheFault) {
    struct Case {
        Json task;
        std::string error;
    } cases[] = {
        {Json{{"name", "x"}}, "missing field `steps`"},
        {Json{{"steps", Json::array()}}, "missing field `name`"},
        {Json("text"), "invalid type: string \"text\", expected struct Task"},
        {Json{{"name", 5}, {"steps", Json::array()}}, "invalid type: integer `5`, expected a string"},
        {Json{{"name", "x"}, {"steps", Json::object()}}, "invalid type: map, expected a sequence"},
        {Json{{"name", "x"}, {"steps", {"a"}}}, "invalid type: string \"a\", expected struct Step"},
        {Json{{"name", "x"}, {"steps", {Json{{"command", "ls"}}}}}, "missing field `kind`"},
        {Json{{"name", "x"}, {"steps", {Json{{"kind", "Command"}}}}},
         "unknown variant `Command`, expected one of `command`, `upload`, `download`, `sync`, `service`, `docker`, `healthcheck`"},
        {Json{{"name", "x"}, {"steps", {Json{{"kind", "upload"}, {"localPath", "/a"}}}}}, "missing field `remotePath`"},
        {Json{{"name", "x"}, {"steps", {Json{{"kind", "command"}, {"command", "ls"}, {"retries", -1}}}}},
         "invalid value: integer `-1`, expected u32"},
        {Json{{"name", "x"}, {"steps", {Json{{"kind", "command"}, {"command", "ls"}, {"retries", 2.5}}}}},
         "invalid type: floating point `2.5`, expected u32"},
        {Json{{"name", "x"}, {"steps", {Json{{"kind", "command"}, {"command", "ls"}, {"continueOnError", nullptr}}}}},
         "invalid type: null, expected a boolean"},
        {Json{{"name", "x"}, {"steps", {Json{{"kind", "command"}, {"command", "ls"}, {"when", Json::object()}}}}},
         "invalid value: map, expected map with a single key"},
        {Json{{"name", "x"}, {"steps", Json::array()}, {"concurrency", 4294967296ull}}, "invalid value: integer `4294967296`, expected u32"},
        {Json{{"name", "x"}, {"steps", Json::array()}, {"variables", {Json{{"name", "a"}, {"default", nullptr}}}}},
         "invalid type: null, expected a string"},
        {Json{{"name", "x"}, {"steps", Json::array()}, {"profiles", {Json{{"name", "p"}, {"values", Json::array()}}}}},
         "invalid type: sequence, expected a map"},
        {Json{{"name", "x"}, {"steps", Json::array()}, {"profiles", {Json{{"name", "p"}, {"serverIds", {nullptr}}}}}},
         "invalid type: null, expected a string"},
        // The common part is read before the kind part; within a part keys go in byte order.
        {Json{{"name", "x"}, {"steps", {Json{{"kind", "nope"}, {"retries", "1"}}}}}, "invalid type: string \"1\", expected u32"},
        {Json{{"name", "x"}, {"steps", {Json{{"kind", "command"}, {"command", "ls"}, {"when", {{"always", nullptr}}}, {"id", 3}}}},
          {"extra", 1}},
         "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(task_error(c.task), c.error) << c.task.dump();
}

TEST(TaskRecords, ArrayFormsReadLikeObjects) {
    Json steps = Json::array({Json{{"kind", 0}, {"command", "ls"}}});
    struct Case {
        Json task;
        std::string error;
    } cases[] = {
        {Json::array({nullptr, "t", steps}), "ok"},
        {Json::array({nullptr, "t"}), "invalid length 2, expected struct Task with 9 elements"},
        {Json::array({nullptr, "t", steps, Json::array(), nullptr, Json::array(), Json::array(), nullptr, Json::object(), 1}),
         "invalid length 10, expected fewer elements in array"},
        {Json::array({nullptr, 5, steps}), "invalid type: integer `5`, expected a string"},
        {Json{{"name", "t"}, {"steps", steps}, {"variables", Json::array({Json::array()})}},
         "invalid length 0, expected struct Variable with 5 elements"},
        {Json{{"name", "t"}, {"steps", steps}, {"profiles", Json::array({Json::array({"p", Json::object(), Json::array(), 1})})}},
         "invalid length 4, expected fewer elements in array"},
        {Json{{"name", "t"}, {"steps", Json::array({Json{{"kind", 7}, {"command", "ls"}}})}},
         "invalid value: integer `7`, expected variant index 0 <= i < 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(task_error(c.task), c.error) << c.task.dump();

    auto t = task_of(Json::array({"id1", "t", steps, Json::array({"s1"}), 3, Json::array({Json::array({"pw", "d", false, true})}),
                                  Json::array({Json::array({"prod", Json{{"pw", "x"}}, Json::array({"s2"})})}), "prod",
                                  Json{{"pw", "v"}}}));
    EXPECT_EQ(t.id, "id1");
    EXPECT_EQ(t.steps[0].kind, StepKindId::Command);
    EXPECT_EQ(t.server_ids, std::vector<std::string>{"s1"});
    EXPECT_EQ(t.concurrency, 3u);
    ASSERT_EQ(t.variables.size(), 1u);
    EXPECT_TRUE(t.variables[0].secret);
    EXPECT_EQ(t.variables[0].default_value, "d");
    EXPECT_FALSE(t.variables[0].description);
    EXPECT_EQ(t.profiles[0].server_ids, std::vector<std::string>{"s2"});
    EXPECT_EQ(t.run_profile, "prod");

    // Stripping sees a secret written as an array: its default and profile values go.
    Json stored = Json::array({nullptr, "t", steps, Json::array(), nullptr,
                               Json::array({Json::array({"pw", "secret-default", false, true})}),
                               Json::array({Json::array({"prod", Json{{"pw", "x"}, {"y", "1"}}})}), "prod", Json{{"pw", "v"}}});
    strip_task_secrets(stored);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["variables"][0]["default"], "");
    EXPECT_EQ(stored["profiles"][0]["values"], (Json{{"y", "1"}}));
    EXPECT_FALSE(stored.contains("runValues"));
    EXPECT_EQ(stored.dump().find("secret-default"), std::string::npos);
}

TEST(TaskRecords, DefaultsAndNullsOfAStep) {
    auto t = task_of(Json{{"name", "x"},
                          {"steps",
                           {cmd("ls"), Json{{"kind", "healthcheck"}, {"check", "port"}, {"target", "h:1"}, {"attempts", nullptr},
                                            {"intervalSec", nullptr}, {"timeoutSec", nullptr}, {"name", nullptr}}}}});
    ASSERT_EQ(t.steps.size(), 2u);
    EXPECT_FALSE(t.steps[0].name);
    EXPECT_EQ(t.steps[0].when, StepWhen::Success);
    EXPECT_EQ(t.steps[0].retries, 0u);
    EXPECT_FALSE(t.steps[1].attempts);
    EXPECT_FALSE(t.steps[1].timeout_sec);
    EXPECT_EQ(t.steps[1].check, CheckKind::Port);
}

TEST(TaskVariables, ReferencesAndSubstitution) {
    VariableValues v{{"x", "a b"}, {"app", "web"}, {"x.y-z_1", "1"}, {"_a", "2"}, {"y", "{{x}}"}};
    struct Case {
        std::string text, out;
    } cases[] = {
        {"{{x}}", "a b"},
        {"systemctl restart {{ app }}.service", "systemctl restart web.service"},
        {"{{x.y-z_1}}{{_a}}", "12"},
        {"echo {{1x}} {{a b}} {{}} {{ }}", "echo {{1x}} {{a b}} {{}} {{ }}"},
        {"{{y}}", "{{x}}"},
        {"{{app}} {{b", "web {{b"},
    };
    for (const auto& c : cases) {
        auto r = substitute_variables(c.text, v);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, c.out) << c.text;
    }
    EXPECT_EQ(substitute_variables("{{ nothere }}", v).error().message(), "неизвестная переменная «nothere»");
    EXPECT_EQ(variable_references("{{a}} {{ b }} {{a}} {{1}}"), (std::vector<std::string>{"a", "b", "a"}));
}

TEST(TaskVariables, ChecksBeforeARunInOrder) {
    auto base = [](Json vars, Json profiles, Json steps) {
        return Json{{"name", "t"}, {"steps", steps}, {"serverIds", {"s"}}, {"variables", vars}, {"profiles", profiles}};
    };
    struct Case {
        Json task;
        std::string error;
    } cases[] = {
        {base({Json{{"name", "1x"}}}, Json::array(), {cmd("ls")}),
         "переменная «1x»: имя из букв, цифр, «_», «.», «-», начиная с буквы"},
        {base({Json{{"name", "server.port"}}}, Json::array(), {cmd("ls")}), "переменная «server.port»: имена server.* заняты встроенными"},
        {base({Json{{"name", "a"}}, Json{{"name", " a "}}}, Json::array(), {cmd("ls")}), "переменная «a» объявлена дважды"},
        {base(Json::array(), {Json{{"name", "  "}}}, {cmd("ls")}), "у среды нет названия"},
        {base(Json::array(), {Json{{"name", "prod"}}, Json{{"name", "prod "}}}, {cmd("ls")}), "среда «prod » объявлена дважды"},
        {base(Json::array(), Json::array(), {cmd("ls"), cmd("echo {{nothere}}")}), "Шаг 2: неизвестная переменная «nothere»"},
        {base(Json::array(), Json::array(), {cmd("echo {{server.port}}")}), "Шаг 1: неизвестная переменная «server.port»"},
        {base(Json::array(), Json::array(), {cmd("  ")}), "Шаг 1: пустая команда"},
        {base({Json{{"name", "c"}}}, Json::array(), {cmd("{{c}}")}), "ok"},
        {base({Json{{"name", "Server.name"}}}, Json::array(), {cmd("echo {{server.host}} {{server.user}} {{server.name}}")}), "ok"},
    };
    for (const auto& c : cases) {
        auto r = check_task_variables(task_of(c.task));
        EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.error) << c.task.dump();
    }
    auto t = task_of(base(Json::array(), {Json{{"name", "prod"}}}, {cmd("ls")}));
    t.run_profile = "prod ";
    EXPECT_EQ(check_task_variables(t).error().message(), "в задаче нет среды «prod »");
}

TEST(TaskVariables, ValuesOfARun) {
    auto t = task_of(Json{{"name", "t"},
                          {"steps", {cmd("ls")}},
                          {"variables",
                           {Json{{"name", " d "}, {"default", "def"}}, Json{{"name", "e"}, {"default", "x"}},
                            Json{{"name", "pw"}, {"secret", true}, {"default", "leak"}}}},
                          {"profiles", {Json{{"name", "prod"}, {"values", {{"d", "prodval"}, {"pw", "fromenv"}}}}}}});
    // A secret takes only the value typed for the run.
    auto refused = resolve_variable_values(t, &t.profiles[0]);
    EXPECT_EQ(refused.error().message(), "не введено значение секретной переменной «pw»");
    t.run_values = {{"pw", "s3cret"}, {"e", ""}};
    auto r = resolve_variable_values(t, &t.profiles[0]);
    ASSERT_TRUE(r);
    // A declared name written with spaces keys its value trimmed, as references use it.
    EXPECT_EQ(r->first.at("d"), "prodval");
    EXPECT_EQ(r->first.at("e"), "");
    EXPECT_EQ(r->second, SecretValues{"s3cret"});
    EXPECT_EQ(*substitute_variables("{{d}}", r->first), "prodval");
}

TEST(TaskVariables, MaskingLongerSecretsFirst) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string out;
    } cases[] = {
        {"pw=abc and abc", {"abc"}, "pw=•••• and ••••"},
        // A secret that begins with another is masked whole.
        {"token abcdef", {"abc", "abcdef"}, "token ••••"},
        {"nothing here", {"zzz"}, "nothing here"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text, order_secrets(c.secrets)), c.out) << c.text;
    EXPECT_EQ(order_secrets({"", "a", "abc", "a"}), (SecretValues{"abc", "a"}));
}

TEST(TaskVariables, StripRemovesRunChoicesAndSecrets) {
    Json t{{"name", "t"},
           {"runValues", {{"x", "v"}}},
           {"runProfile", "prod"},
           {"keep", 1},
           {"variables", {Json{{"name", "x"}, {"secret", true}, {"default", "pw"}}, Json{{"name", "y"}, {"default", "d"}}}},
           {"profiles", {Json{{"name", "prod"}, {"values", {{"x", "pw2"}, {"y", "yy"}}}}}}};
    strip_task_secrets(t);
    EXPECT_FALSE(t.contains("runValues"));
    EXPECT_FALSE(t.contains("runProfile"));
    EXPECT_EQ(t["keep"], 1);
    EXPECT_EQ(t["variables"][0]["default"], "");
    EXPECT_EQ(t["variables"][1]["default"], "d");
    EXPECT_EQ(t["profiles"][0]["values"], (Json{{"y", "yy"}}));
}

TEST(TaskChecks, HostPortAndHttpTargets) {
    struct HP {
        std::string text;
        std::optional<std::pair<std::string, std::uint16_t>> out;
    } hps[] = {
        {"db:5432", std::pair<std::string, std::uint16_t>{"db", 5432}},
        {"  10.0.0.5:+80 ", std::pair<std::string, std::uint16_t>{"10.0.0.5", 80}},
        {"[::1]:22", std::pair<std::string, std::uint16_t>{"::1", 22}},
        {"a:b:443", std::pair<std::string, std::uint16_t>{"a:b", 443}},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:", std::nullopt},
        {":80", std::nullopt},
        {"nocolon", std::nullopt},
        {"a b:80", std::nullopt},
        {"хост:80", std::nullopt},
        // An option for nc, not a host.
        {"-xproxy:80", std::nullopt},
        {"-e:80", std::nullopt},
    };
    for (const auto& c : hps) EXPECT_EQ(parse_host_port(c.text), c.out) << c.text;

    const char* scheme = "адрес проверки начинается с http:// или https://";
    const char* chars = "в адресе проверки не бывает пробелов, кавычек, `$` и `\\`";
    struct Url {
        std::string text;
        std::optional<std::string> error;
    } urls[] = {
        {" https://example.org/health ", std::nullopt},
        {"http://", std::nullopt},
        {"HTTP://x", scheme},
        {"ftp://x", scheme},
        {"http://x/$HOME", chars},
        {"http://x y", chars},
        {"http://x/'a", chars},
        {"http://x/\xE2\x80\x98" "a", chars},  // U+2018 closes a PowerShell '...'
        {"http://x/\xE2\x80\x9B", chars},
        {"http://x/\xC2\xA0" "y", chars},  // no-break space
    };
    for (const auto& c : urls) EXPECT_EQ(check_http_url(c.text), c.error) << c.text;
}

namespace {

// The script inside a PowerShell command line, after its progress prefix; the line
// itself when it is not one.
std::string powershell_script(const std::string& line) {
    const std::string head = "powershell -NoProfile -NonInteractive -EncodedCommand ";
    if (!line.starts_with(head)) return line;
    auto bytes = base64_decode(line.substr(head.size()));
    if (!bytes || bytes->size() % 2 != 0) return "(not UTF-16LE Base64)";
    std::u16string units;
    for (std::size_t i = 0; i < bytes->size(); i += 2) units.push_back(static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
    auto text = utf16_to_utf8_lossy(units);
    const std::string prefix = "$ProgressPreference='SilentlyContinue'; ";
    return text.starts_with(prefix) ? "PS> " + text.substr(prefix.size()) : "(no progress prefix) " + text;
}

}  // namespace

TEST(TaskChecks, HealthCheckCommandLinesByPlatform) {
    using monitor::PlatformKind;
    struct Case {
        PlatformKind platform;
        CheckKind check;
        const char* target;
        const char* command;  // "PS> " and the script for a PowerShell line
    } cases[] = {
        {PlatformKind::Linux, CheckKind::Port, "127.0.0.1:8080",
         "if command -v nc >/dev/null 2>&1; then nc -z -w 5 127.0.0.1 8080; else timeout 5 bash -c "
         "'exec 3<>/dev/tcp/127.0.0.1/8080'; fi"},
        {PlatformKind::Unknown, CheckKind::Port, " db:5432 ",
         "if command -v nc >/dev/null 2>&1; then nc -z -w 5 db 5432; else timeout 5 bash -c 'exec 3<>/dev/tcp/db/5432'; fi"},
        // BusyBox: nc without -z, an ash without /dev/tcp, a wget that crashes on -T.
        {PlatformKind::Busybox, CheckKind::Port, "127.0.0.1:8080", "nc -w 5 127.0.0.1 8080 -e true"},
        {PlatformKind::Busybox, CheckKind::Http, "  http://h/x ",
         "if command -v curl >/dev/null 2>&1; then curl -fsS -o /dev/null -m 10 'http://h/x'; else timeout 10 wget -q -O /dev/null "
         "'http://h/x'; fi"},
        {PlatformKind::Linux, CheckKind::Http, "https://h/x?a=1",
         "if command -v curl >/dev/null 2>&1; then curl -fsS -o /dev/null -m 10 'https://h/x?a=1'; else wget -q -O /dev/null "
         "-T 10 'https://h/x?a=1'; fi"},
        {PlatformKind::Windows, CheckKind::Port, " 10.0.0.5:3389 ",
         "PS> if ((Test-NetConnection -ComputerName '10.0.0.5' -Port 3389 -WarningAction SilentlyContinue).TcpTestSucceeded) "
         "{ exit 0 } else { exit 1 }"},
        {PlatformKind::Windows, CheckKind::Http, " http://h/health ",
         "PS> try { Invoke-WebRequest -UseBasicParsing -TimeoutSec 10 -Uri 'http://h/health' | Out-Null; exit 0 } catch { exit 1 }"},
        // A command check goes to the server's shell as typed, on every platform.
        {PlatformKind::Windows, CheckKind::Command, " sc query spooler ", " sc query spooler "},
        {PlatformKind::Busybox, CheckKind::Command, " x ", " x "},
    };
    for (const auto& c : cases) {
        auto built = build_health_check_command(c.platform, c.check, c.target);
        ASSERT_TRUE(built) << c.target << ": " << built.error().message();
        EXPECT_EQ(powershell_script(*built), c.command) << c.target;
    }
    for (auto platform : {PlatformKind::Linux, PlatformKind::Busybox, PlatformKind::Windows})
        EXPECT_EQ(build_health_check_command(platform, CheckKind::Port, "nocolon").error().message(), "порт указывается как адрес:порт");
}

TEST(TaskChecks, ServiceCommandsByPlatform) {
    using monitor::PlatformKind;
    struct Case {
        PlatformKind platform;
        const char* action;
        const char* command;
        const char* probe;
    } cases[] = {
        {PlatformKind::Linux, "restart", "systemctl restart -- nginx.service", "systemctl cat -- nginx.service >/dev/null 2>&1"},
        {PlatformKind::Busybox, "stop", "rc-service nginx stop", "rc-service -e nginx"},
        {PlatformKind::Windows, "start", "PS> Start-Service -Name 'nginx'",
         "PS> if (Get-Service -Name 'nginx' -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 }"},
        {PlatformKind::Windows, "restart", "PS> Restart-Service -Name 'nginx'",
         "PS> if (Get-Service -Name 'nginx' -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 }"},
    };
    for (const auto& c : cases) {
        auto command = monitor::build_service_command(c.platform, "nginx", c.action);
        ASSERT_TRUE(command) << command.error();
        EXPECT_EQ(powershell_script(*command), c.command);
        auto probe = build_service_probe_command(c.platform, "nginx");
        ASSERT_TRUE(probe) << probe.error().message();
        EXPECT_EQ(powershell_script(*probe), c.probe);
    }
    // Quoted so that cmd.exe, sh and PowerShell all hand Docker the bare template.
    EXPECT_EQ(build_docker_probe_command("web"), "docker inspect --format \"{{.State.Status}}\" web");
    // A name that could leave the quotes is refused before anything is built.
    for (auto platform : {PlatformKind::Linux, PlatformKind::Busybox, PlatformKind::Windows}) {
        EXPECT_FALSE(monitor::build_service_command(platform, "a'b", "start"));
        EXPECT_FALSE(build_service_probe_command(platform, "a'b"));
    }
}

TEST(TaskChecks, StepChecksByKind) {
    auto step = [](Json j) { return read_steps(Json::array({j})).value().front(); };
    struct Case {
        Json step;
        std::optional<std::string> error;
    } cases[] = {
        {cmd("   "), "пустая команда"},
        {Json{{"kind", "upload"}, {"localPath", ""}, {"remotePath", "srv"}}, "нужны и своя папка, и путь на сервере"},
        {Json{{"kind", "docker"}, {"container", " web "}, {"action", "remove"}}, std::nullopt},
        {Json{{"kind", "healthcheck"}, {"check", "port"}, {"target", "nocolon"}},
         "порт указывается как адрес:порт, например 127.0.0.1:8080"},
        {Json{{"kind", "healthcheck"}, {"check", "command"}, {"target", " "}}, "не указано, что проверять"},
        {Json{{"kind", "healthcheck"}, {"check", "command"}, {"target", "true"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(check_step(step(c.step)), c.error) << c.step.dump();
    EXPECT_TRUE(check_step(step(Json{{"kind", "service"}, {"service", "nginx"}, {"action", "Restart"}})));
    EXPECT_TRUE(check_step(step(Json{{"kind", "docker"}, {"container", "web"}, {"action", "Remove"}})));
}

TEST(TaskChecks, LabelsAndTails) {
    auto steps = read_steps(Json::array({cmd(std::string(200, 'x')), Json{{"kind", "command"}, {"command", "a\r\nb"}, {"name", "  "}},
                                         Json{{"kind", "upload"}, {"localPath", "{{dir}}"}, {"remotePath", "/srv"}},
                                         Json{{"kind", "healthcheck"}, {"check", "http"}, {"target", "http://h"}}}))
                     .value();
    EXPECT_EQ(step_label(steps[0]), "Команда: " + std::string(60, 'x') + "…");
    EXPECT_EQ(step_label(steps[1]), "Команда: a");
    EXPECT_EQ(step_label(steps[2]), "Залить {{dir}} → /srv");
    EXPECT_EQ(step_label(steps[3]), "Проверка адреса: http://h");

    std::string exact(65536, 'a');
    EXPECT_EQ(tail_output(exact, 65536), exact);
    auto cut = tail_output(exact + "b", 65536);
    EXPECT_EQ(cut, "… (начало обрезано, всего 65537 Б)\n" + std::string(65535, 'a') + "b");
    // Bytes the reader already dropped count in the total.
    EXPECT_EQ(tail_output("xyz", 2, 10), "… (начало обрезано, всего 13 Б)\nyz");
    // The cut never starts inside a character.
    auto cyr = tail_output("жжж", 3);
    EXPECT_EQ(cyr, "… (начало обрезано, всего 6 Б)\nж");
}
