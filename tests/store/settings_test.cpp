#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "store/settings.hpp"
#include "store_fixture.hpp"

using namespace vornik;
using vornik::test::StoreTest;

namespace {

using Settings = StoreTest;

const std::string kFont =
    "Cascadia Code, Consolas, \"DejaVu Sans Mono\", \"Noto Sans Mono\", \"Liberation Mono\", monospace";

TEST_F(Settings, WithoutAFileTheDefaultsAreEffective) {
    Json s = store::load_effective_settings();
    EXPECT_EQ(s.size(), 25u);
    EXPECT_EQ(kFont.size(), 91u);
    EXPECT_EQ(s["fontFamily"], kFont);
    EXPECT_EQ(s["sftpConcurrency"], 4);
    EXPECT_EQ(s["actionLog"], true);
    EXPECT_EQ(s["externalEditor"], "");
    EXPECT_EQ(s["sftpColWidths"], Json::parse(R"({"name":200,"ext":64,"mode":52,"size":84,"mtime":136})"));
    EXPECT_FALSE(config_has("settings.json"));
}

TEST_F(Settings, ForcedSettingsOverlayEverything) {
    store::hooks().forced_settings = [] { return Json{{"theme", "Policy"}, {"offline", true}}; };
    write_config("settings.json", R"({"theme":"Mine"})");
    Json s = store::load_effective_settings();
    EXPECT_EQ(s["theme"], "Policy");
    EXPECT_EQ(s["offline"], true);
    EXPECT_EQ(s.size(), 26u);
}

TEST_F(Settings, TheEarlierFontDefaultIsUpgradedOnReadAndOnSave) {
    write_config("settings.json", R"({"fontFamily":"Cascadia Code, Consolas, \"Courier New\", monospace"})");
    EXPECT_EQ(store::load_effective_settings()["fontFamily"], kFont);
    ASSERT_TRUE(store::apply_settings_patch(Json::object()));
    EXPECT_EQ(Json::parse(read_config("settings.json"))["fontFamily"], kFont);
}

TEST_F(Settings, ConcurrencyIsClampedAndTheLiveLimitFollows) {
    struct Case {
        Json value;
        Json stored;
        std::uint64_t live;
    };
    const Case cases[] = {{0, 1, 1}, {20, 8, 8}, {3, 3, 3}, {-3, -3, 3}, {2.5, 2.5, 3}, {"6", "6", 3}};
    app::AppState state(5);
    for (const auto& c : cases) {
        auto before = state.transfers.wake->generation();
        auto r = store::settings_set(state, Json{{"sftpConcurrency", c.value}});
        ASSERT_TRUE(r) << c.value;
        EXPECT_EQ((*r)["sftpConcurrency"], c.stored) << c.value;
        EXPECT_EQ(Json::parse(read_config("settings.json"))["sftpConcurrency"], c.stored) << c.value;
        EXPECT_EQ(state.transfers.limit->load(), c.live) << c.value;
        bool limit_set = as_unsigned_integer(c.value).has_value();
        EXPECT_EQ(state.transfers.wake->generation() != before, limit_set) << c.value;
    }
}

TEST_F(Settings, LockedKeysInAPatchAreDroppedSilently) {
    store::hooks().forced_settings = [] { return Json{{"theme", "Policy"}}; };
    app::AppState state(4);
    auto r = store::settings_set(state, Json{{"theme", "Mine"}, {"fontSize", 16}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["theme"], "Policy");
    Json stored = Json::parse(read_config("settings.json"));
    EXPECT_EQ(stored["theme"], "GitHub Dark");
    EXPECT_EQ(stored["fontSize"], 16);
    EXPECT_EQ(stored.size(), 25u);  // the whole merged object, without the overlay
}

TEST_F(Settings, APatchValueReplacesNestedObjectsWhole) {
    ASSERT_TRUE(store::apply_settings_patch(Json{{"sftpColOn", {{"name", false}}}}));
    EXPECT_EQ(Json::parse(read_config("settings.json"))["sftpColOn"], (Json{{"name", false}}));
}

TEST_F(Settings, ANonObjectPatchStillWritesTheMergedObject) {
    write_config("settings.json", R"({"x":1})");
    ASSERT_TRUE(store::apply_settings_patch(Json::array()));
    Json stored = Json::parse(read_config("settings.json"));
    EXPECT_EQ(stored.size(), 26u);
    EXPECT_EQ(stored["x"], 1);
}

TEST_F(Settings, ADamagedFileReadsOfflineAndIsNeverOverwritten) {
    write_config("settings.json", "{\"theme\":");
    EXPECT_EQ(store::load_effective_settings()["offline"], true);
    app::AppState state(4);
    bool announced = false;
    store::hooks().on_settings_saved = [&](const Json&) { announced = true; };
    auto r = store::settings_set(state, Json{{"sftpConcurrency", 1}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("файл settings.json повреждён ("));
    EXPECT_EQ(read_config("settings.json"), "{\"theme\":");
    EXPECT_FALSE(announced);
    EXPECT_EQ(state.transfers.limit->load(), 4u);
}

TEST_F(Settings, AStoredNonObjectIsReplacedByDefaultsAndPatch) {
    write_config("settings.json", "[1,2]");
    EXPECT_EQ(store::load_effective_settings().size(), 25u);
    ASSERT_TRUE(store::apply_settings_patch(Json{{"a", 1}}));
    EXPECT_EQ(Json::parse(read_config("settings.json")).size(), 26u);
}

TEST_F(Settings, SavingAnnouncesTheEffectiveSettings) {
    store::hooks().forced_settings = [] { return Json{{"actionLog", false}}; };
    Json seen;
    store::hooks().on_settings_saved = [&](const Json& s) { seen = s; };
    app::AppState state(4);
    ASSERT_TRUE(store::settings_set(state, Json{{"actionLog", true}}));
    EXPECT_EQ(seen["actionLog"], false);
}

}  // namespace
