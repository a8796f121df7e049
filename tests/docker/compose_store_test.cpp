// The saved Compose projects of each server, against real files of the store.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "docker/compose.hpp"
#include "store/store_fixture.hpp"

using namespace vornik;
using namespace vornik::docker;

namespace {

const std::string kFile = "docker-compose-projects.json";

Json rec(std::string name, std::string file, std::string status) {
    return Json{{"name", name}, {"project", name}, {"composeFile", file}, {"status", status}};
}
Json ok(Json projects) { return Json{{"ok", true}, {"projects", std::move(projects)}}; }

class ComposeStore : public test::StoreTest {};

TEST_F(ComposeStore, NoServerOrAFailedListLeavesTheFileAlone) {
    auto list = ok(Json::array({rec("a", "/a.yml", "up")}));
    EXPECT_EQ(*merge_with_saved_projects("", list), list);
    Json failed{{"ok", false}, {"error", "x"}};
    write_config(kFile, "[broken");
    EXPECT_EQ(*merge_with_saved_projects("srv", failed), failed);
    EXPECT_EQ(read_config(kFile), "[broken");
    std::filesystem::remove(config() / kFile);
    ASSERT_TRUE(merge_with_saved_projects("", list));
    EXPECT_FALSE(config_has(kFile));
}

TEST_F(ComposeStore, SavedProjectsJoinAsNotStartedAndListedOnesWin) {
    write_config(kFile, Json{{"srv", Json::array({rec("old", "/old.yml", "running"), rec("app", "/app.yml", "x"),
                                                  rec("app", "", "y"), rec("", "", "z")})},
                             {"other", "damaged but not ours"}}
                            .dump());
    auto merged = merge_with_saved_projects("srv", ok(Json::array({rec("app", "/app.yml", "running(1)")})));
    ASSERT_TRUE(merged) << merged.error();
    std::vector<std::string> got;
    for (const auto& r : (*merged)["projects"]) got.push_back(r["name"].get<std::string>() + "|" + r["composeFile"].get<std::string>() + "|" + r["status"].get<std::string>());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"app|/app.yml|running(1)", "app||Не запущен", "old|/old.yml|Не запущен"}));
    auto stored = parse_json(read_config(kFile));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["srv"].size(), 3u);  // the keyless record is gone from the file too
    EXPECT_EQ((*stored)["other"], "damaged but not ours");
}

TEST_F(ComposeStore, DamagedStoreIsRefusedAndKept) {
    const std::vector<std::string> damaged = {
        "[]",
        R"({"srv":null})",
        R"({"srv":{}})",
        R"({"srv":[{"name":"a"}]})",
        R"({"srv":[{"name":"a","composeFile":3}]})",
        R"({"srv":[7]})",
    };
    for (const auto& text : damaged) {
        write_config(kFile, text);
        auto r = merge_with_saved_projects("srv", ok(Json::array()));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), "Повреждён список сохранённых Compose-проектов") << text;
        EXPECT_EQ(read_config(kFile), text);
    }
    write_config(kFile, "{not json");
    auto r = merge_with_saved_projects("srv", ok(Json::array()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("повреждён"), std::string::npos) << r.error();
    EXPECT_EQ(read_config(kFile), "{not json");
}

TEST_F(ComposeStore, RegisteringTheSamePathTwiceKeepsOneRecord) {
    ASSERT_TRUE(save_compose_project("srv", "/srv/app/compose.yml", "app"));
    ASSERT_TRUE(save_compose_project("srv", "/srv/app/compose.yml", "app"));
    ASSERT_TRUE(save_compose_project("srv", "relative.yml", "app"));  // no path: nothing saved
    EXPECT_FALSE(save_compose_project("srv", "/x.yml", "bad name"));
    auto stored = parse_json(read_config(kFile));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["srv"], Json::array({rec("app", "/srv/app/compose.yml", "Не запущен")}));
}

}  // namespace
