// Saved tasks in a real configuration folder: saving strips secrets and run choices,
// export files carry servers by address and no secret, imports map them back, and the
// run history keeps 50 cut records, also when runs end together.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "store/json_store.hpp"
#include "store/servers.hpp"
#include "store/store_fixture.hpp"
#include "tasks/store.hpp"

using namespace vornik;
using namespace vornik::tasks;
namespace fs = std::filesystem;

namespace {

class TaskStore : public test::StoreTest {
protected:
    std::string file(const std::string& name, const std::string& content) {
        auto p = home() / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    Json secret_task() {
        return Json{{"name", "Deploy"},
                    {"steps", Json::array({Json{{"kind", "command"}, {"command", "echo {{pw}}"}, {"id", "step-1"}}})},
                    {"serverIds", Json::array({web_id, "gone"})},
                    {"runValues", {{"pw", "TOPSECRET-1"}}},
                    {"runProfile", "prod"},
                    {"variables", Json::array({Json{{"name", "pw"}, {"secret", true}, {"default", "TOPSECRET-2"}},
                                               Json{{"name", "dir"}, {"default", "/srv"}}})},
                    {"profiles", Json::array({Json{{"name", "prod"},
                                                   {"values", {{"pw", "TOPSECRET-3"}, {"dir", "/prod"}}},
                                                   {"serverIds", Json::array({web_id})}}})}};
    }
    void SetUp() override {
        StoreTest::SetUp();
        web_id = store::upsert_server(Json{{"name", "Web"}, {"host", "web1"}, {"username", "admin"}, {"password", "srvpw-XYZ"}})
                     .value()["id"];
    }
    std::string web_id;
};

}  // namespace

TEST_F(TaskStore, SaveListDeleteKeepNoRunChoicesOrSecrets) {
    EXPECT_EQ(tasks_list(), Json::array());
    write_config(kTasksFile, "{}");
    EXPECT_EQ(tasks_list(), Json::array());

    EXPECT_EQ(tasks_save(Json{{"name", "  "}, {"steps", Json::array()}}).error().message(), "У задачи нет названия");
    EXPECT_EQ(tasks_save(Json{{"name", "x"}}).error().message(), "Задача не разобралась: missing field `steps`");

    auto saved = tasks_save(secret_task());
    ASSERT_TRUE(saved) << saved.error().message();
    auto id = (*saved)["id"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_FALSE(saved->contains("runValues"));
    EXPECT_EQ((*saved)["variables"][0]["default"], "");
    EXPECT_EQ((*saved)["steps"][0]["id"], "step-1");  // members the reader ignores stay
    EXPECT_EQ(read_config(kTasksFile).find("TOPSECRET"), std::string::npos);

    auto again = *saved;
    again["name"] = "Deploy 2";
    ASSERT_TRUE(tasks_save(again));
    ASSERT_TRUE(tasks_save(Json{{"name", "other"}, {"steps", Json::array()}, {"id", ""}}));
    auto list = tasks_list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Deploy 2");

    ASSERT_TRUE(tasks_delete("no-such-id"));
    EXPECT_EQ(tasks_list().size(), 2u);
    ASSERT_TRUE(tasks_delete(id));
    EXPECT_EQ(tasks_list().size(), 1u);
}

TEST_F(TaskStore, ExportCarriesServersByAddressAndNoSecret) {
    auto saved = tasks_save(secret_task()).value();
    auto out = (home() / "deploy.vornik-task.json").string();
    std::ofstream(out) << "old content";
    ASSERT_TRUE(export_task(saved["id"], out));
    auto text = slurp(out);
    for (const char* s : {"TOPSECRET", "srvpw-XYZ", "runProfile", "serverIds", "step-1"})
        EXPECT_EQ(text.find(s), std::string::npos) << s;
    auto doc = Json::parse(text);
    EXPECT_EQ(doc["format"], "vornik-task");
    EXPECT_EQ(doc["version"], 1);
    // The id that names no saved server is left out.
    EXPECT_EQ(doc["task"]["servers"], Json::parse(R"([{"host":"web1","name":"Web","port":null,"username":"admin"}])"));
    EXPECT_EQ(doc["task"]["profiles"][0]["values"], (Json{{"dir", "/prod"}}));
    EXPECT_EQ(doc["task"]["steps"][0]["timeoutSec"], nullptr);
    // Written through a sibling renamed into place: no temporary is left behind.
    for (const auto& e : fs::directory_iterator(home().path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    EXPECT_EQ(export_task("nope", out).error().message(), "Задача не найдена");
    auto bad = export_task(saved["id"], (home() / "no/such/dir/x.json").string());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("не записать ")) << bad.error().message();

    // Importing on the same machine maps the servers back and names the copy apart.
    auto imported = import_task(out);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ((*imported)["missing"], Json::array());
    EXPECT_EQ((*imported)["task"]["name"], "Deploy (загружена)");
    EXPECT_EQ((*imported)["task"]["serverIds"], Json::array({web_id}));
    EXPECT_EQ((*imported)["task"]["profiles"][0]["serverIds"], Json::array({web_id}));
    auto second = import_task(out).value();
    EXPECT_EQ(second["task"]["name"], "Deploy (загружена 2)");
    EXPECT_EQ(read_config(kTasksFile).find("TOPSECRET"), std::string::npos);
}

TEST_F(TaskStore, ImportRefusals) {
    std::string big(kImportFileLimit + 1, ' ');
    struct Case {
        std::string content;
        std::string error;
    } cases[] = {
        {"not json", "файл не JSON"},
        {"{}", "это не выгруженная задача Vornik"},
        {R"({"format":"other","task":{}})", "это не выгруженная задача Vornik"},
        {R"({"format":"vornik-task"})", "в файле нет задачи"},
        {R"({"format":"vornik-task","version":"any","task":[]})", "в файле нет задачи"},
        {R"({"format":"vornik-task","task":{"name":"x"}})", "задача в файле не разобралась: missing field `steps`"},
        {R"({"format":"vornik-task","task":{"name":" ","steps":[]}})", "у задачи в файле нет названия"},
        {R"({"format":"vornik-task","task":{"name":"a","name":"b","steps":[]}})",
         "задача в файле не разобралась: duplicate field `name`"},
        {R"({"format":"vornik-task","task":{"name":"x","steps":[],"servers":[{"name":"db","host":"db9"}, 5]}})", "ok"},
        {big, "файл слишком большой для задачи"},
    };
    for (const auto& c : cases) {
        auto r = import_task(file("in.json", c.content));
        EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.error) << c.content.substr(0, 80);
        if (r) EXPECT_EQ((*r)["missing"], Json::parse(R"x(["db (?@db9)","? (?@?)"])x"));
    }
    // Exactly 4 MiB passes the size check (and then fails as JSON).
    std::string exact(kImportFileLimit, ' ');
    EXPECT_EQ(import_task(file("in.json", exact)).error().message(), "файл не JSON");
    auto broken = import_task(file("in.json", "\"\xff\""));
    EXPECT_TRUE(broken.error().message().starts_with("не прочитать ")) << broken.error().message();
    auto absent = import_task((home() / "absent.json").string());
    EXPECT_TRUE(absent.error().message().starts_with("не прочитать ")) << absent.error().message();
}

TEST_F(TaskStore, ServerMatchingByAddressThenName) {
    std::vector<Json> servers{Json{{"id", "a"}, {"name", "Alpha"}, {"host", "db1"}, {"username", "admin"}},
                              Json{{"id", "b"}, {"name", "Beta"}, {"host", "db1"}, {"port", 2222}, {"username", "root"}},
                              Json{{"name", "noid"}, {"host", "x"}}};
    struct Case {
        Json refs;
        std::vector<std::string> ids;
        std::vector<std::string> missing;
    } cases[] = {
        {Json::parse(R"([{"host":"DB1 ","port":22,"username":"Admin"}])"), {"a"}, {}},
        {Json::parse(R"([{"host":"db1","username":""}])"), {"a"}, {}},
        {Json::parse(R"([{"host":"db1","port":2222,"username":"admin","name":" beta"}])"), {"b"}, {}},
        {Json::parse(R"([{"host":"","name":"alpha"},{"host":"db1","username":"admin"}])"), {"a"}, {}},
        {Json::parse(R"([{"name":"web","host":"h"},{"name":"web","host":"h"}])"), {}, {"web (?@h)"}},
        {Json::parse(R"([{"host":"x"}])"), {}, {"? (?@x)"}},
        {Json::parse(R"({"host":"db1"})"), {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> missing;
        EXPECT_EQ(match_export_servers(&c.refs, servers, missing), c.ids) << c.refs.dump();
        EXPECT_EQ(missing, c.missing) << c.refs.dump();
    }
    EXPECT_EQ(unique_import_name("Deploy", {"Deploy", "Deploy (загружена)"}), "Deploy (загружена 2)");
    EXPECT_EQ(unique_import_name("deploy", {"Deploy"}), "deploy");
}

TEST_F(TaskStore, HistoryKeepsFiftyCutRecordsAndLosesNoneOfRunsEndingTogether) {
    auto record = [](int n, std::size_t output) {
        return Json{{"runId", fmt::format("r{}", n)},
                    {"servers", Json::array({Json{{"steps", Json::array({Json{{"output", std::string(output, 'o')}}})}}})}};
    };
    write_config(kTaskRunsFile, "{\"not\":\"a list\"}");
    ASSERT_TRUE(append_run_history(record(0, 65536)));
    auto list = task_runs_list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["servers"][0]["steps"][0]["output"],
              "… (начало обрезано, всего 65536 Б)\n" + std::string(8192, 'o'));

    // Eight runs ending at once each append their record.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) EXPECT_TRUE(append_run_history(record(100 + t * 5 + i, 10)));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(task_runs_list().size(), 41u);

    for (int i = 0; i < 10; ++i) ASSERT_TRUE(append_run_history(record(200 + i, 10)));
    list = task_runs_list();
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.back()["runId"], "r209");
    std::set<std::string> ids;
    for (const auto& r : list) ids.insert(r["runId"].get<std::string>());
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_FALSE(ids.contains("r0"));

    // A damaged history is left as it was.
    write_config(kTaskRunsFile, "[broken");
    EXPECT_FALSE(append_run_history(record(999, 1)));
    EXPECT_EQ(read_config(kTaskRunsFile), "[broken");
}
