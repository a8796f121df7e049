// The pure rules of transfers: keys, the registry and its slots, the batch outcomes and
// their summary, the local name rule and the containment checks of download targets.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_state.hpp"
#include "files/file_name.hpp"
#include "remotefs/transfer_commands.hpp"
#include "remotefs/transfers.hpp"
#include "remotefs/walks.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::remotefs;
namespace fs = std::filesystem;

TEST(TransferRules, KeysOfDownloadsAreTheLocalPathExactly) {
    EXPECT_EQ(transfer_key("s", "download", "/home/U/x.txt", "/r"), "download|/home/U/x.txt");
    EXPECT_NE(transfer_key("s", "download", "/home/U/x.txt", "/r"), transfer_key("t", "download", "/home/u/x.txt", "/q"));
    EXPECT_EQ(transfer_key("s", "download", "/a", "/r"), transfer_key("t", "download", "/a", "/q"));
    EXPECT_EQ(transfer_key("s", "upload", "/a\\b", "/r"), "s|upload|/a\\b|/r");
    EXPECT_NE(transfer_key("s", "upload", "/a", "/r"), transfer_key("t", "upload", "/a", "/r"));
}

TEST(TransferRules, RegistryKeysControlsAndSlots) {
    app::AppState state(0);
    auto& q = state.transfers;
    auto c = register_transfer(q, "id1", "s", "k");
    ASSERT_TRUE(c);
    EXPECT_FALSE(register_transfer(q, "id2", "s", "k"));  // the same key is busy
    pause_transfer(state, "id1");
    EXPECT_TRUE(c->paused.load());
    resume_transfer(state, "id1");
    EXPECT_FALSE(c->paused.load());
    cancel_transfer(state, "id1");
    pause_transfer(state, "id1");  // a cancelled transfer stays as it is
    EXPECT_FALSE(c->running.load());
    EXPECT_FALSE(c->paused.load());
    cancel_transfer(state, "nobody");
    unregister_transfer(q, "id1");
    EXPECT_TRUE(register_transfer(q, "id3", "s", "k"));  // free again
    // The session's close cancels what it registered, and its list goes.
    auto d = register_transfer(q, "id4", "s", "k4");
    cancel_session_transfers(state, "s");
    EXPECT_FALSE(d->running.load());
    EXPECT_TRUE(q.session_transfers->lock_or_recover()->empty());

    for (auto [limit, want] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {3, 3}, {20, 8}}) {
        q.limit->store(limit);
        EXPECT_EQ(effective_transfer_limit(q), want);
    }
    q.limit->store(2);
    auto two = [](app::TransferQueue& tq) -> asio::awaitable<std::uint64_t> {
        auto a = co_await acquire_transfer_slot(tq);
        auto b = co_await acquire_transfer_slot(tq);
        co_return *tq.running->lock_or_recover();
    };
    EXPECT_EQ(test::run_co(two(q)), 2u);
    EXPECT_EQ(*q.running->lock_or_recover(), 0u);
}

TEST(TransferRules, BatchOutcomesAndTheirSummary) {
    std::vector<Result<Unit>> results = {Unit{}, fail("Передача отменена"), fail("Передача отменена"), fail("нет места")};
    auto o = collect_batch_outcome(results);
    EXPECT_EQ(o.errors, std::vector<std::string>{"нет места"});
    EXPECT_EQ(o.results, 4u);
    EXPECT_EQ(o.canceled, 2u);

    BatchOutcome empty;
    BatchOutcome ten{{"e1", "e2"}, 10, 0};
    BatchOutcome canceled{{}, 3, 1};
    struct Case {
        std::vector<PathResult> in;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{empty, std::string("плохой путь")}, "не удалось 1 из 2: плохой путь"},
        {{ten}, "не удалось 2 из 10: e1"},
        {{canceled, empty}, "отменено 1 из 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize_batch(c.in), c.want);
    EXPECT_EQ(conflict_base_names({"C:\\dir\\a.txt", "b/", ".", "x/..", "/p/c", "c"}),
              (std::vector<std::string>{"a.txt", "c", "c"}));
}

TEST(TransferRules, LocalNameRuleKeepsWhatThisFileSystemStores) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "пустое имя файла"},
        {".", "имя «.» указывает на каталог, а не на файл"},
        {"..", "имя «..» указывает на каталог, а не на файл"},
        {"a/b\t", "имя «a/b\t» содержит разделитель каталогов"},
        {"a\tb", "имя «a\tb» содержит управляющий символ"},
        {"a\x7f", "имя «a\x7f» содержит управляющий символ"},
        {"a\xc2\x85", "имя «a\xc2\x85» содержит управляющий символ"},
        {"dump-10:00.sql", ""},
        {"a\\b", ""},
        {"report.", ""},
        {"CON", ""},
        {"файл\xc2\xa0.txt", ""},
        {"...", ""},
    };
    for (const auto& [name, want] : cases) {
        auto r = files::validate_file_name(name);
        if (want.empty()) EXPECT_EQ(r.value_or("refused"), name);
        else EXPECT_EQ(r ? std::string("accepted") : r.error().message(), want) << name;
    }
}

TEST(TransferRules, TargetsStayInsideTheirFolder) {
    struct Case {
        const char* folder;
        const char* candidate;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"/home/u/Downloads", "/home/u/Downloads", false},
        {"/home/u/Downloads", "/home/u/Downloads/x", true},
        {"/home/u/Downloads", "/home/u/downloads/x", false},
        {"/a/b", "/a/b/../c", false},
        {"/a/b", "/a/b/./c", true},
        {"/a/b/", "/a//b/c", true},
        {"/a/b", "/a/bc", false},
        {"a/b", "/a/b/c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_strictly_inside(c.folder, c.candidate), c.inside) << c.candidate;
    EXPECT_EQ(normalize_local_path("/.."), "/");
    EXPECT_EQ(normalize_local_path("a/../.."), "");
    EXPECT_EQ(normalize_local_path("/a/./b/../c"), "/a/c");

    test::TempDir tmp;
    auto d = tmp.path() / "dest";
    EXPECT_TRUE(local_path_within(d.string(), (d / "x" / "f").string()));  // nothing exists yet
    fs::create_directories(d);
    fs::create_directories(tmp.path() / "other");
    fs::create_symlink(tmp.path() / "other", d / "x");
    auto through = local_path_within(d.string(), (d / "x" / "f").string());
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().message(), "«" + (d / "x").string() + "» - ссылка внутри папки назначения, через неё не пишем");
    auto out = local_path_within(d.string(), (tmp.path() / "f").string());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "путь «" + (tmp.path() / "f").string() + "» выходит за пределы папки назначения");
    EXPECT_TRUE(local_path_within(d.string(), d.string()));
}
