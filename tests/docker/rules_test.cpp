// The rules the Docker and Compose commands share, and the readers of the tool's
// output, as tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docker/compose.hpp"
#include "docker/containers.hpp"
#include "docker/conventions.hpp"
#include "docker/logs.hpp"

using namespace vornik;
using namespace vornik::docker;

namespace {

TEST(DockerNames, NameRuleAndEscapedForm) {
    struct Case {
        std::string name;
        bool ok;
        std::string shown;  // what stands in the guillemets when refused
    };
    const std::vector<Case> cases = {
        {"a", true, ""},
        {"9", true, ""},
        {"web_1.blue-2", true, ""},
        {"", false, ""},
        {"-web", false, "-web"},
        {"_x", false, "_x"},
        {".x", false, ".x"},
        {"a b", false, "a b"},
        {"web;ls", false, "web;ls"},
        {"веб", false, "веб"},
        {"a\"b", false, "a\\\"b"},
        {"a'b\\c", false, "a\\'b\\\\c"},
        {"a\nb\tc\rd", false, "a\\nb\\tc\\rd"},
        {std::string("a\0b", 3), false, "a\\0b"},
        {"a\u200bb", false, "a\\u{200b}b"},      // format character
        {"a\u00a0b", false, "a\\u{a0}b"},        // no-break space
        {"a\u2028b", false, "a\\u{2028}b"},      // line separator
        {"a\ue000b", false, "a\\u{e000}b"},      // private use
        {"\u0301a", false, "\\u{301}a"},         // combining mark at the start
        {"a\u0301", false, "a\u0301"},           // ... but not after a letter
        {"a\x7f", false, "a\\u{7f}"},
    };
    for (const auto& c : cases) {
        auto r = check_container_name(c.name);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok && !r) {
            EXPECT_EQ(r.error(), "Недопустимое имя контейнера «" + c.shown +
                                     "»: только латиница, цифры и . _ -, первым - буква или цифра")
                << c.name;
        }
    }
}

TEST(DockerNames, ActionCommandAndQuoting) {
    struct Case {
        std::string name, action, expect;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"web", "start", "docker start web", true},
        {"web", "stop", "docker stop web", true},
        {"web", "restart", "docker restart web", true},
        {"web", "remove", "docker rm -f web", true},
        {"bad name", "kill", "Неизвестное действие: kill", false},  // the action first
        {"web", "Stop", "Неизвестное действие: Stop", false},
        {"web", "pause", "Неизвестное действие: pause", false},
    };
    for (const auto& c : cases) {
        auto r = build_docker_action_command(c.name, c.action);
        ASSERT_EQ(r.has_value(), c.ok) << c.action;
        EXPECT_EQ(r ? *r : r.error(), c.expect);
    }
    EXPECT_FALSE(build_docker_action_command("web;ls", "start"));
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");
}

// For a Windows host: PowerShell literals, and what Windows PowerShell would split on
// its way to docker.exe refused.
TEST(DockerNames, WindowsHostArguments) {
    const std::pair<const char*, const char*> quoted[] = {
        {"/opt/x&calc&", "'/opt/x&calc&'"},
        {"/a %PATH% ^ | <b>", "'/a %PATH% ^ | <b>'"},
        {"/it's", "'/it''s'"},
        {"/a\u2018b\u201bc\u201cd", "'/a\u2018\u2018b\u201b\u201bc\u201cd'"},
        {"/$(calc)`n", "'/$(calc)`n'"},
    };
    for (const auto& [text, want] : quoted) EXPECT_EQ(powershell_argument(text).value_or("refused"), want) << text;
    EXPECT_EQ(powershell_argument("/a\"b").error(),
              "«/a\\\"b» не передать docker на сервере Windows: двойная кавычка и \\ в конце до него не доходят целыми");
    EXPECT_FALSE(powershell_argument("C:\\x y\\"));
    EXPECT_EQ(*compose_base_command(std::string("/srv/a&b/compose.yml"), "app", true), "docker compose -f '/srv/a&b/compose.yml' -p app");
    EXPECT_FALSE(compose_base_command(std::string("/srv/a\"b"), "app", true));
    // What reaches cmd.exe is one program name, its options and Base64: nothing it acts on.
    auto line = host_command_line(true, "docker exec web ls -1F '--' '/opt/x&calc&'");
    const std::string prefix = "powershell -NoProfile -NonInteractive -EncodedCommand ";
    ASSERT_TRUE(line.starts_with(prefix));
    EXPECT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", prefix.size()),
              std::string::npos);
    EXPECT_EQ(host_command_line(false, "docker ps"), "docker ps");
}

TEST(DockerOutput, ArrayOrLinesForm) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"  \n\t\n", 0},
        {R"J([{"a":1},{"b":2}])J", 2},
        {"[{\"a\":1}]\r\n  \n", 1},
        {R"J([{"a":1}] tail)J", 0},
        {"{\"a\":1}\nplain text\n{\"b\":2}", 2},
        {"1\n\"x\"\n[1]", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json_output(c.text).size(), c.count) << c.text;
}

TEST(DockerOutput, ContainerRecords) {
    std::string full(64, 'a');
    auto text = std::string(R"J({"ID":")J") + full + R"J(","Names":"web","State":"running","Status":"Up 3 hours"})J" + "\n" +
                R"J({"ID":"abcde","Status":"Up 2 minutes (healthy)"})J" + "\n" +
                R"J({"Status":"Exited (0) 5 hours ago","Names":7})J" + "\n" + R"J({"Status":"up 1 hour"})J" + "\n" +
                R"J({"State":"","Status":"Up 1 s"})J" + "\n" + "not json\n" + "42\n";
    auto list = container_records(text);
    ASSERT_EQ(list.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expect = {
        {std::string(12, 'a'), "running"}, {"abcde", "running"}, {"", "exited"}, {"", "exited"}, {"", ""}, {"", "exited"}};
    for (std::size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(list[i]["id"], expect[i].first) << i;
        EXPECT_EQ(list[i]["state"], expect[i].second) << i;
    }
    EXPECT_EQ(list[0]["name"], "web");
    EXPECT_EQ(list[2]["name"], "");
    EXPECT_EQ(container_records("").size(), 0u);
}

TEST(DockerOutput, Statistics) {
    auto one = single_stats_answer("\n  \n" R"J({"CPUPerc":"1.5%","MemUsage":"1MiB / 2GiB","MemPerc":"0.05%","NetIO":"0B / 0B","BlockIO":3})J"
                                   "\n{\"CPUPerc\":\"9%\"}\n");
    EXPECT_EQ(one["stats"], (Json{{"cpuPct", "1.5%"}, {"memUsage", "1MiB / 2GiB"}, {"memPct", "0.05%"}, {"netIo", "0B / 0B"}, {"blockIo", ""}}));
    EXPECT_EQ(single_stats_answer(" \n\n")["error"], "Нет данных stats");
    EXPECT_TRUE(single_stats_answer("{oops")["error"].get<std::string>().starts_with("stats JSON: "));
    auto all = stats_all_records(std::string(R"J({"ID":"0123456789abXX","CPUPerc":"1%"})J") + "\n" +
                                 R"J({"ID":"0123456789abYY","CPUPerc":"2%"})J" + "\n" + R"J({"CPUPerc":"3%"})J");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all["0123456789ab"], (Json{{"cpuPct", "2%"}, {"memUsage", ""}, {"memPct", ""}}));
}

TEST(DockerOutput, FileListing) {
    auto r = container_entries("bin/\napp.sh*\nlib@\na.txt\n./\n../\n//\n  sp ace  \npipe|\n", false, "/x/");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : r["entries"]) got.emplace_back(e["kind"], e["name"]);
    const std::vector<std::pair<std::string, std::string>> expect = {
        {"dir", "bin"}, {"file", "a.txt"}, {"file", "app.sh"}, {"file", "pipe|"}, {"file", "sp ace"}, {"link", "lib"}};
    EXPECT_EQ(got, expect);
    EXPECT_EQ(r["path"], "/x/");
    EXPECT_FALSE(r.contains("truncated"));
    // A listing cut at the cap loses its last, maybe half, name and says so.
    auto cut = container_entries("aaa\nbbb\nhalf-na", true, "/");
    EXPECT_EQ(cut["entries"].size(), 2u);
    EXPECT_EQ(cut["truncated"], true);

    struct PathCase {
        std::string path;
        bool ok;
        std::string shown;
    };
    const std::vector<PathCase> paths = {
        {"/", true, ""}, {"/a/../b c/", true, ""}, {"/it's", true, ""},
        {"", false, ""}, {"rel", false, "rel"}, {"/a\tb", false, "/a\\tb"}, {"/a\nb", false, "/a\\nb"}, {"/a\u0085", false, "/a\\u{85}"},
    };
    for (const auto& c : paths) {
        auto bad = check_container_path(c.path);
        EXPECT_EQ(!bad.has_value(), c.ok) << c.path;
        if (bad) {
            EXPECT_EQ(*bad, "Недопустимый путь в контейнере: «" + c.shown + "»");
        }
    }
}

TEST(ComposeRules, PathNamesAndBaseCommand) {
    auto p = check_compose_file(" /srv/app/compose.yaml\n");
    ASSERT_TRUE(p && *p);
    EXPECT_EQ(**p, "/srv/app/compose.yaml");
    EXPECT_FALSE(*check_compose_file("docker-compose.yml"));
    EXPECT_FALSE(*check_compose_file(""));
    EXPECT_EQ(check_compose_file("/srv/a\tb").error(), "Недопустимый путь к compose-файлу: «/srv/a\\tb»");
    for (std::string ok : {"web", "a.b_c-1", "9lives"}) EXPECT_TRUE(check_compose_name("проекта", ok)) << ok;
    for (std::string bad : {"-x", "_x", "my app", "проект"}) EXPECT_FALSE(check_compose_name("службы", bad)) << bad;
    EXPECT_EQ(check_compose_name("проекта", "my app").error(),
              "Недопустимое имя проекта «my app»: только латиница, цифры и . _ -, первым - буква или цифра");
    EXPECT_EQ(*compose_base_command(std::nullopt, "app", false), "docker compose -p app");
    EXPECT_EQ(*compose_base_command(std::string("/srv/my app/compose.yaml"), "app", false), "docker compose -f '/srv/my app/compose.yaml' -p app");
    EXPECT_EQ(*compose_base_command(std::string("/srv/it's.yml"), "app", false), "docker compose -f '/srv/it'\\''s.yml' -p app");
    EXPECT_FALSE(compose_base_command(std::nullopt, "web;ls", false));
    EXPECT_EQ(first_config_file(" , /a.yml, /b.yml"), "/a.yml");
    EXPECT_EQ(first_config_file(" , "), "");
}

TEST(ComposeRules, ListingsFromTheTool) {
    auto ls = projects_from_ls(R"J([{"Name":"shop","Status":"running(2)","ConfigFiles":"/opt/shop/compose.yml,/opt/shop/override.yml"},{"Name":"","Status":"x"},{"Name":"shop","ConfigFiles":"/opt/shop/compose.yml"}])J");
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0], (Json{{"name", "shop"}, {"project", "shop"}, {"status", "running(2)"}, {"composeFile", "/opt/shop/compose.yml"}}));
    std::string labels;
    for (int i = 0; i < 3; ++i)
        labels += R"J({"Labels":"com.docker.compose.project=shop, com.docker.compose.project.working_dir=/opt/shop/,x"})J" "\n";
    labels += R"J({"Labels":"com.docker.compose.project=root,com.docker.compose.project.working_dir=/"})J" "\n";
    labels += R"J({"Labels":"com.docker.compose.project.config_files=/a.yml"})J" "\n";
    labels += R"J({"Labels":"com.docker.compose.project=two,com.docker.compose.project.config_files=/t/a.yml,/t/b.yml"})J" "\n";
    auto found = projects_from_labels(labels);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0]["composeFile"], "/opt/shop/docker-compose.yml");
    EXPECT_EQ(found[0]["status"], "detected");
    EXPECT_EQ(found[1]["composeFile"], "");
    EXPECT_EQ(found[2]["composeFile"], "/t/a.yml");

    auto ps = services_from_ps(std::string(R"J({"Name":"web-1","Status":"Up 3 minutes","ID":")J") + std::string(64, 'f') + "\"}\n" +
                               R"J({"ID":"abc","Status":"up 3 minutes"})J" "\n" R"J({"Service":"db","State":"","Status":"Exited (0)"})J" "\n"
                               "{}\n7\n");
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[0]["service"], "web-1");
    EXPECT_EQ(ps[0]["state"], "running");
    EXPECT_EQ(ps[0]["id"], std::string(12, 'f'));
    EXPECT_EQ(ps[1]["service"], "");
    EXPECT_EQ(ps[1]["state"], "exited");
    EXPECT_EQ(ps[2]["state"], "");
}

TEST(ComposeRules, MergeOfTwoLists) {
    auto rec = [](std::string name, std::string file, std::string status) {
        return Json{{"name", name}, {"project", name}, {"composeFile", file}, {"status", status}};
    };
    auto ok = [](Json projects) { return Json{{"ok", true}, {"projects", projects}}; };
    Json failed{{"ok", false}, {"error", "x"}};
    EXPECT_EQ(merge_project_lists(failed, ok(Json::array())), ok(Json::array()));
    EXPECT_EQ(merge_project_lists(ok(Json::array()), failed), ok(Json::array()));
    EXPECT_EQ(merge_project_lists(Json{{"ok", "true"}}, failed), failed);  // a non-boolean ok counts as failed
    auto merged = merge_project_lists(ok(Json::array({rec("b", "/b.yml", "1"), rec("b", "/b.yml", "2"), rec("B", "", "x"),
                                                     rec("", "", "gone"), rec("app", "/app.yml", "up")})),
                                      ok(Json::array({rec("a", "", "saved"), rec("app", "/app.yml", "saved"), rec("app", "", "saved")})));
    std::vector<std::string> order;
    for (const auto& r : merged["projects"]) order.push_back(r["name"].get<std::string>() + ":" + r["status"].get<std::string>());
    std::sort(order.begin() + 2, order.begin() + 4);  // equal names come in no fixed order
    EXPECT_EQ(order, (std::vector<std::string>{"B:x", "a:saved", "app:saved", "app:up", "b:2"}));
}

TEST(DockerLogs, CarriesASplitCharacterIntoTheNextPiece) {
    const std::string word = "Привет";  // two bytes a letter
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> texts;  // non-empty texts, flush included
    };
    const std::vector<Case> cases = {
        {{word.substr(0, 3), word.substr(3)}, {"П", "ривет"}},
        {{word.substr(0, 1), word.substr(1, 1), word.substr(2)}, {"П", "ривет"}},
        {{"ok\xe2\x82"}, {"ok", "\xef\xbf\xbd"}},  // cut short at the end: replaced once
        {{"a\xff", "b"}, {"a\xef\xbf\xbd", "b"}},   // invalid bytes are not held back
        {{"\xf0\x9f", "\x98\x80!"}, {"\xf0\x9f\x98\x80!"}},
    };
    for (const auto& c : cases) {
        Utf8Carry carry;
        std::vector<std::string> got;
        for (const auto& p : c.pieces)
            if (auto t = carry.feed(p); !t.empty()) got.push_back(t);
        if (auto t = carry.flush(); !t.empty()) got.push_back(t);
        EXPECT_EQ(got, c.texts);
    }
}

}  // namespace
