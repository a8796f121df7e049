// The pure rules of file steps: sizes and name previews of the summaries, the download
// folder of each server, the remote folders an upload needs and the files a sync picks.
#include <gtest/gtest.h>

#include "tasks/file_steps.hpp"

using namespace vornik;
using namespace vornik::tasks;

namespace {

StepContext server_context(const std::string& id, const std::string& name, bool several) {
    auto [signal, watch] = CancelSignal::create();
    return StepContext{id, name, nullptr, std::make_shared<std::atomic<bool>>(true), watch, several};
}

}  // namespace

TEST(TaskFileRules, SizesAndPreviews) {
    struct Size {
        std::uint64_t n;
        const char* text;
    } sizes[] = {{0, "0 Б"}, {1023, "1023 Б"}, {1024, "1.0 КиБ"}, {1572864, "1.5 МиБ"}, {1048575, "1024.0 КиБ"}};
    for (const auto& c : sizes) EXPECT_EQ(format_transfer_size(c.n), c.text) << c.n;

    std::vector<std::string> seven{"a", "b", "c", "d", "e", "f", "g"};
    EXPECT_EQ(preview_names(seven), "a, b, c, d, e и ещё 2");
    EXPECT_EQ(preview_names({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
    EXPECT_EQ(preview_names({}), "");
    EXPECT_EQ(describe_refused_entries({{"x/l", "ссылка"}, {"y", "имя"}}), (std::vector<std::string>{"x/l - ссылка", "y - имя"}));
}

TEST(TaskFileRules, DownloadFolderPerServer) {
    struct Name {
        const char* in;
        const char* out;
    } names[] = {{"db/main: prod", "db_main_ prod"}, {" .. ", "server"}, {"...", "server"}, {"///", "___"},
                 {"Сервер-1", "Сервер-1"},          {"..web..", "web"},   {"a\\b", "a_b"}};
    for (const auto& c : names) EXPECT_EQ(server_folder_name(c.in), c.out) << c.in;

    auto one = server_context("3f2a9c1b-0000-4000-8000-000000000000", "web-1", false);
    // Local paths are POSIX: trailing "/" go, a backslash stays part of a name.
    EXPECT_EQ(download_destination("/srv/out//", one), "/srv/out");
    EXPECT_EQ(download_destination("/srv/back\\slash", one), "/srv/back\\slash");
    EXPECT_EQ(download_destination("/", one), "/");
    auto many = server_context("3f2a9c1b-0000-4000-8000-000000000000", "web-1", true);
    EXPECT_EQ(download_destination("/srv/out/", many), "/srv/out/web-1 [3f2a9c1b]");
    EXPECT_EQ(download_destination("/srv/out", server_context("-_-", "web-1", true)), "/srv/out/web-1");
}

TEST(TaskFileRules, RemoteFoldersParentsFirst) {
    EXPECT_EQ(remote_folders_for({"/srv/app/a.txt", "/srv/app/css/b.css"}),
              (std::vector<std::string>{"/srv", "/srv/app", "/srv/app/css"}));
    EXPECT_EQ(remote_folders_for({"/a.txt", "plain"}), std::vector<std::string>{});
    EXPECT_EQ(remote_folders_for({"//srv//x/f"}), (std::vector<std::string>{"/srv", "/srv/x"}));
    EXPECT_EQ(remote_folders_for({"rel/f"}), std::vector<std::string>{"rel"});
}

TEST(TaskFileRules, SyncPicksNewAndChangedAndOnRequestRemoteNewer) {
    Json items = Json::array({
        Json{{"rel", "n.txt"}, {"kind", "new"}, {"localSize", 5}},
        Json{{"rel", "c.txt"}, {"kind", "changed"}, {"localSize", 7}, {"remoteMtime", 1000}},
        Json{{"rel", "r.txt"}, {"kind", "remoteNewer"}, {"localSize", 1}, {"remoteMtime", 0}},
        Json{{"rel", "s.txt"}, {"kind", "same"}},
        Json{{"rel", "u.txt"}, {"kind", "unsure"}},
        Json{{"rel", "o.txt"}, {"kind", "remoteOnly"}},
        Json{{"kind", "new"}},
        Json{{"rel", 3}, {"kind", "new"}},
        Json("new"),
        Json{{"rel", "neg"}, {"kind", "new"}, {"localSize", -1}, {"remoteMtime", -5}},
    });
    auto picked = select_sync_items(items, "/l", "/", false);
    ASSERT_EQ(picked.size(), 3u);
    EXPECT_EQ(picked[0].local_path, "/l/n.txt");
    EXPECT_EQ(picked[0].remote_path, "/n.txt");
    EXPECT_EQ(picked[0].size, 5u);
    EXPECT_FALSE(picked[0].remote_mtime);
    EXPECT_EQ(picked[1].remote_mtime, 1000u);
    EXPECT_EQ(picked[2].size, 0u);
    EXPECT_FALSE(picked[2].remote_mtime);

    auto with_newer = select_sync_items(items, "/l", "/srv", true);
    ASSERT_EQ(with_newer.size(), 4u);
    EXPECT_EQ(with_newer[2].remote_path, "/srv/r.txt");
    EXPECT_EQ(with_newer[2].remote_mtime, 0u);
    EXPECT_TRUE(select_sync_items(Json::object(), "/l", "/srv", true).empty());
}

TEST(TaskFileRules, SyncOverwritesOnlyWhatWasCompared) {
    using T = std::optional<std::uint64_t>;
    struct Case {
        T recorded;
        bool stat_ok;
        T now;
        bool upload;
    } cases[] = {
        {5000, true, 5000, true},          // unchanged since the comparison
        {5000, true, 6000, false},         // changed on the server
        {5000, true, std::nullopt, false}, // deleted on the server
        {5000, false, std::nullopt, false},
        {0, false, std::nullopt, true},    // no times known: nothing to compare
        {std::nullopt, true, std::nullopt, true},
        {std::nullopt, true, 7000, false}, // made on the server meanwhile
        {std::nullopt, false, std::nullopt, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync_target_unchanged(c.recorded, c.stat_ok, c.now), c.upload)
            << c.recorded.value_or(99) << " " << c.stat_ok << " " << c.now.value_or(99);
}
