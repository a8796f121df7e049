#include <sys/stat.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "store/json_store.hpp"
#include "store_fixture.hpp"

using namespace vornik;
using vornik::test::StoreTest;

namespace {

using JsonStore = StoreTest;

TEST_F(JsonStore, SavedFileIsPrettySortedWithoutFinalNewline) {
    Json v = Json::parse(R"({"b":1,"a":[],"c":{},"é":"x\"y","d":[1.5,{"z":null,"y":true}]})");
    ASSERT_TRUE(store::save_json_file("x.json", v));
    // Written out by hand: 2-space indent, keys in byte order ("é" is 0xC3 0xA9, after "d").
    EXPECT_EQ(read_config("x.json"),
              "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {},\n  \"d\": [\n    1.5,\n    {\n      \"y\": true,\n"
              "      \"z\": null\n    }\n  ],\n  \"é\": \"x\\\"y\"\n}");
    auto back = store::load_json_file("x.json");
    ASSERT_TRUE(back.is_value());
    EXPECT_EQ(back.value(), v);
}

TEST_F(JsonStore, SavedFileIsPrivateAndLeavesNoTemporary) {
    ::umask(0);
    ASSERT_TRUE(store::save_json_file("a.json", Json::array()));
    ::umask(022);
    struct stat st{};
    ASSERT_EQ(::stat((config() / "a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(config_entries(), std::vector<std::string>{"a.json"});
}

TEST_F(JsonStore, MissingFileIsMissing) { EXPECT_TRUE(store::load_json_file("none.json").is_missing()); }

TEST_F(JsonStore, DamagedFilesAreReportedByName) {
    struct Case {
        const char* what;
        std::string content;
        const char* expected_prefix;
    };
    const std::string damaged = "файл d.json повреждён (";
    const Case cases[] = {
        {"EmptyFile", "", damaged.c_str()},
        {"ByteOrderMark", "\xEF\xBB\xBF{}", damaged.c_str()},
        {"TextAfterValue", "{} x", damaged.c_str()},
        {"TwoValues", "[1] [2]", damaged.c_str()},
        {"Truncated", "[1,", damaged.c_str()},
        {"NestedTooDeep", std::string(100000, '[') + std::string(100000, ']'), damaged.c_str()},
        {"NotUtf8", "[\"\xFF\"]", "файл d.json не читается: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_config("d.json", c.content);
        auto load = store::load_json_file("d.json");
        ASSERT_TRUE(load.is_error()) << c.what;
        EXPECT_TRUE(load.error().starts_with(c.expected_prefix)) << c.what << ": " << load.error();
        if (load.error().starts_with(damaged)) {
            EXPECT_TRUE(load.error().ends_with(") - он не перезаписан, разберитесь с ним сначала")) << c.what;
        }
    }
}

TEST_F(JsonStore, DeepButBoundedNestingAndBracketsInStringsAreFine) {
    std::string deep = std::string(store::kMaxJsonDepth, '[') + std::string(store::kMaxJsonDepth, ']');
    write_config("ok.json", deep);
    EXPECT_TRUE(store::load_json_file("ok.json").is_value());
    write_config("s.json", "[\"" + std::string(2000, '[') + "\\\"{\"]");
    EXPECT_TRUE(store::load_json_file("s.json").is_value());
}

// A save never writes what the loader would refuse, so one bad value cannot make a
// list file read as damaged for every later call.
TEST_F(JsonStore, SaveRefusesWhatTheLoaderWouldRefuse) {
    auto nested = [](std::size_t levels) {
        Json v = Json::array();
        for (std::size_t i = 1; i < levels; ++i) {
            Json outer = Json::array();
            outer.push_back(std::move(v));
            v = std::move(outer);
        }
        return v;
    };
    ASSERT_TRUE(store::save_json_file("d.json", Json{{"keep", 1}}));
    auto deep = store::save_json_file("d.json", nested(store::kMaxJsonDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "не записать d.json: данные вложены глубже 512 уровней");
    auto big = store::save_json_file("d.json", Json{{"x", std::string(store::kMaxStoredDocumentBytes, 'a')}});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "не записать d.json: документ больше 32 МиБ");
    EXPECT_EQ(config_entries(), std::vector<std::string>{"d.json"});
    EXPECT_EQ(store::load_json_file("d.json").value(), (Json{{"keep", 1}}));

    ASSERT_TRUE(store::save_json_file("d.json", nested(store::kMaxJsonDepth)));
    EXPECT_TRUE(store::load_json_file("d.json").is_value());
}

// What a kill during a save leaves behind is removed at the next start; nothing
// else that merely looks similar is touched.
TEST_F(JsonStore, StaleTemporariesOfOurPatternAreRemoved) {
    const std::string hex(32, 'a');
    write_config("servers.json", "[]");
    write_config(".servers.json.tmp-" + hex, "[");
    write_config(".settings.json.tmp-0123456789abcdef0123456789abcdef", "{");
    write_config(".servers.json.tmp-short", "x");
    write_config(".servers.json.tmp-" + std::string(32, 'A'), "x");
    write_config("servers.json.tmp-" + hex, "x");
    std::filesystem::create_directory(config() / (".dir.tmp-" + hex));
    std::filesystem::create_symlink(config() / "servers.json", config() / (".link.tmp-" + hex));
    EXPECT_EQ(store::remove_stale_temporaries(), 2u);
    EXPECT_EQ(config_entries(), (std::vector<std::string>{".dir.tmp-" + hex, ".link.tmp-" + hex,
                                                          ".servers.json.tmp-" + std::string(32, 'A'),
                                                          ".servers.json.tmp-short", "servers.json",
                                                          "servers.json.tmp-" + hex}));
}

TEST_F(JsonStore, ParseErrorNamesThePosition) {
    write_config("p.json", "{\n  \"a\": x1\n}");
    auto load = store::load_json_file("p.json");
    ASSERT_TRUE(load.is_error());
    EXPECT_NE(load.error().find(" at line 2 column "), std::string::npos) << load.error();
}

TEST_F(JsonStore, FailedReplaceKeepsTheOldFileAndRemovesTheTemporary) {
    // A non-empty folder in the target's place makes the final rename fail.
    std::filesystem::create_directories(config() / "t.json" / "inside");
    auto r = store::save_json_file("t.json", Json{{"a", 1}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("не заменить t.json: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("(os error "), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(config() / "t.json" / "inside"));
    EXPECT_EQ(config_entries(), std::vector<std::string>{"t.json"});
}

TEST_F(JsonStore, ReadListIsLenientAndStrictReportsDamage) {
    EXPECT_TRUE(store::read_json_list("l.json").empty());
    write_config("l.json", "{\"a\":1}");
    EXPECT_TRUE(store::read_json_list("l.json").empty());
    EXPECT_TRUE(store::read_json_list_strict("l.json").value().empty());
    write_config("l.json", "[1,");
    EXPECT_TRUE(store::read_json_list("l.json").empty());
    EXPECT_FALSE(store::read_json_list_strict("l.json"));
    write_config("l.json", "[1, {\"id\": \"a\"}]");
    EXPECT_EQ(store::read_json_list("l.json").size(), 2u);
}

TEST_F(JsonStore, UpsertGivesNewIdsAndReplacesInPlace) {
    static const std::regex kId("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    auto a = store::upsert_list_entry("l.json", Json{{"n", 1}});
    auto b = store::upsert_list_entry("l.json", Json{{"id", ""}, {"n", 2}});
    auto c = store::upsert_list_entry("l.json", Json{{"id", 7}, {"n", 3}});
    ASSERT_TRUE(a && b && c);
    for (const auto* r : {&*a, &*b, &*c}) EXPECT_TRUE(std::regex_match((*r)["id"].get<std::string>(), kId));
    auto replaced = store::upsert_list_entry("l.json", Json{{"id", (*a)["id"]}, {"n", 10}});
    ASSERT_TRUE(replaced);
    auto list = store::read_json_list("l.json");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (Json{{"id", (*a)["id"]}, {"n", 10}}));
    EXPECT_EQ(list[1]["n"], 2);
}

TEST_F(JsonStore, DuplicateIdsUpsertTheFirstAndDeleteAll) {
    write_config("l.json", R"([{"id":"x","n":1},"loose",{"id":"x","n":2},{"id":5}])");
    ASSERT_TRUE(store::upsert_list_entry("l.json", Json{{"id", "x"}, {"n", 9}}));
    EXPECT_EQ(Json(store::read_json_list("l.json")),
              Json::parse(R"([{"id":"x","n":9},"loose",{"id":"x","n":2},{"id":5}])"));
    ASSERT_TRUE(store::delete_list_entry("l.json", "x"));
    EXPECT_EQ(Json(store::read_json_list("l.json")), Json::parse(R"(["loose",{"id":5}])"));
}

TEST_F(JsonStore, NonObjectValuesAreAppendedUnchanged) {
    ASSERT_TRUE(store::upsert_list_entry("l.json", Json("text")));
    ASSERT_TRUE(store::upsert_list_entry("l.json", Json(nullptr)));
    EXPECT_EQ(Json(store::read_json_list("l.json")), Json::parse(R"(["text", null])"));
}

TEST_F(JsonStore, WritersNeverReplaceADamagedList) {
    write_config("l.json", "[{\"id\":");
    EXPECT_FALSE(store::upsert_list_entry("l.json", Json{{"n", 1}}));
    EXPECT_FALSE(store::delete_list_entry("l.json", "a"));
    EXPECT_EQ(read_config("l.json"), "[{\"id\":");
}

TEST_F(JsonStore, ListWritersReplaceANonArrayFile) {
    write_config("l.json", "{\"a\":1}");
    ASSERT_TRUE(store::delete_list_entry("l.json", "a"));
    EXPECT_EQ(read_config("l.json"), "[]");
}

TEST_F(JsonStore, DeleteFromMissingFileCreatesAnEmptyArray) {
    ASSERT_TRUE(store::delete_list_entry("new.json", "a"));
    EXPECT_EQ(read_config("new.json"), "[]");
}

TEST_F(JsonStore, ConcurrentUpsertsLoseNothing) {
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(store::upsert_list_entry("c.json", Json{{"t", t}, {"i", i}}));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(store::read_json_list("c.json").size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(JsonStore, NewRecordIdsDiffer) { EXPECT_NE(store::new_record_id(), store::new_record_id()); }

}  // namespace
