#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/process.hpp"
#include "log_fixture.hpp"
#include "policy/log_commands.hpp"

using namespace vornik;
using namespace vornik::policy;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
    auto days = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d));
    return days + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

// The hash input is prev, LF, the canonical text; these digests come from sha256sum.
TEST(ActionRecordHash, IsSha256OfPrevNewlineAndCanonicalText) {
    EXPECT_EQ(action_record_hash("", Json{{"a", 1}}), "7395dc66860499cb2b8970e17094ec53ed1ff54e7067ad619f884917096166b0");
    EXPECT_EQ(action_record_hash("abc", Json{{"z", Json::array({1.0, "é"})}, {"prev", "abc"}}),
              "117326d2860f071d21729496c9d0733f3e4a2eb49c13b4c0d58565f389fc7174");
}

TEST(CanonicalJson, EscapesOnlyWhatTheLineFormatEscapes) {
    const std::pair<Json, std::string> cases[] = {
        {Json("\"\\/"), R"("\"\\/")"},
        {Json("\b\t\n\f\r"), R"("\b\t\n\f\r")"},
        {Json(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\""},
        {Json("é😀"), "\"é😀\""},
        {Json(std::string("a\0b", 3)), R"("a\u0000b")"},
        {Json(1.0), "1.0"},
        {Json(0.1), "0.1"},
        {Json(-5), "-5"},
        {Json(18446744073709551615ull), "18446744073709551615"},
        {Json::parse(R"({"b": [1, {"d": null, "c": true}], "a": false})"), R"({"a":false,"b":[1,{"c":true,"d":null}]})"},
        {Json(std::string("\xff", 1)), "\"\xEF\xBF\xBD\""},  // not UTF-8: stored lossily
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(canonical_json(value), want) << value.dump();
}

TEST(ShortenForLog, CutsAtACharacterBoundaryAndStatesTheFullLength) {
    std::string exact(8192, 'a');
    EXPECT_EQ(shorten_for_log(exact), exact);
    std::string over(8193, 'a');
    EXPECT_EQ(shorten_for_log(over), std::string(8192, 'a') + "… (обрезано, всего 8193 Б)");
    // Byte 8192 falls inside "я" (two bytes at 8191..8192): the cut comes before it.
    std::string straddle = std::string(8191, 'a') + "я" + "b";
    EXPECT_EQ(shorten_for_log(straddle), std::string(8191, 'a') + "… (обрезано, всего 8194 Б)");
}

class ActionLog : public test::ActionLogTest {};

TEST_F(ActionLog, TheFirstRecordStartsTheChainAndItsFolderAndFileArePrivate) {
    policy::testing::set_clock([] { return utc(2024, 3, 5, 7, 8, 9, 42); });
    append("app.start", Json{{"z", 1}, {"a", 2}}, std::nullopt);
    auto lines = lines_of("actions-2024-03.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    Json r = Json::parse(lines[0]);
    EXPECT_EQ(r["seq"], 1);
    EXPECT_EQ(r["prev"], "");
    EXPECT_EQ(r["t"], "2024-03-05T07:08:09.042Z");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["error"], nullptr);
    EXPECT_EQ(r["server"], nullptr);
    EXPECT_EQ(r["session"], nullptr);
    EXPECT_TRUE(r["actor"].contains("machine") && r["actor"].contains("user"));
    // The line is the canonical text: keys in byte order, detail keys too.
    EXPECT_EQ(lines[0], canonical_json(r));
    EXPECT_NE(lines[0].find(R"("detail":{"a":2,"z":1})"), std::string::npos);
    Json without = r;
    without.erase("hash");
    EXPECT_EQ(r["hash"], action_record_hash("", without));
    EXPECT_EQ(read_raw("actions-2024-03.jsonl").back(), '\n');

    struct stat st {};
    ASSERT_EQ(::stat(log_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((log_dir() / "actions-2024-03.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ActionLog, ATimeBefore1970CountsAsTheEpoch) {
    policy::testing::set_clock([] { return Clock::time_point(-std::chrono::hours(5)); });
    append("x");
    EXPECT_EQ(records_of("actions-1970-01.jsonl").at(0)["t"], "1970-01-01T00:00:00.000Z");
}

TEST_F(ActionLog, TheChainContinuesAcrossAMonthBoundary) {
    std::vector<Clock::time_point> times = {utc(2024, 1, 31, 23, 59, 59, 999), utc(2024, 2, 1, 0, 0, 0, 0),
                                            utc(2024, 2, 1, 0, 0, 0, 1)};
    std::size_t next = 0;
    policy::testing::set_clock([&] { return times.at(next++); });
    append("a");
    append("b");
    append("c");
    auto jan = records_of("actions-2024-01.jsonl");
    auto feb = records_of("actions-2024-02.jsonl");
    ASSERT_EQ(jan.size(), 1u);
    ASSERT_EQ(feb.size(), 2u);
    EXPECT_EQ(feb[0]["seq"], 2);
    EXPECT_EQ(feb[0]["prev"], jan[0]["hash"]);
    EXPECT_EQ(feb[1]["prev"], feb[0]["hash"]);
    EXPECT_EQ(action_log_verify(), (Json{{"count", 3}, {"files", 2}, {"ok", true}}));
}

TEST_F(ActionLog, RecoveryContinuesFromTheNewestFilesLastNonBlankLine) {
    append("a");
    append("b");
    std::string file = only_file();
    auto before = records_of(file);
    write_raw(file, read_raw(file) + "\n   \n\r\n");
    policy::testing::set_config_root(dir.path());  // a new process: the state comes from the file
    append("c");
    auto lines = lines_of(file);
    Json c = Json::parse(lines.back());
    EXPECT_EQ(c["seq"], 3);
    EXPECT_EQ(c["prev"], before[1]["hash"]);
}

TEST_F(ActionLog, RecoveryRestartsOrKeepsWhatTheLastLineHolds) {
    struct Case {
        const char* what;
        std::string content;
        std::uint64_t seq;
        std::string prev;
    };
    const Case cases[] = {
        {"last line not JSON", "{\"seq\":7,\"hash\":\"h\"}\nnot json\n", 1, ""},
        {"seq missing, hash kept", "{\"hash\":\"abc\"}\n", 1, "abc"},
        {"hash not a string", "{\"seq\":4,\"hash\":5}\n", 5, ""},
        {"no non-blank line", "\n  \n", 1, ""},
        {"not UTF-8", "{\"seq\":4,\"hash\":\"\xff\"}\n", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(log_dir());
        write_raw("actions-2024-05.jsonl", c.content);
        policy::testing::set_config_root(dir.path());
        policy::testing::set_clock([] { return utc(2024, 5, 1, 0, 0, 0, 0); });
        append("next");
        Json r = Json::parse(lines_of("actions-2024-05.jsonl").back());
        EXPECT_EQ(r["seq"], c.seq);
        EXPECT_EQ(r["prev"], c.prev);
    }
}

// The newest complete line carries the chain on, however long it is; an unfinished
// last line (a write cut by a crash) is passed over and kept apart from the next record.
TEST_F(ActionLog, RecoveryFindsTheLastCompleteLineWhateverItsLength) {
    auto padded = [](std::size_t bytes, std::string_view tail) {
        std::string line = "{\"pad\":\"";
        while (line.size() < bytes) line += "я";
        return line + std::string(tail);
    };
    struct Case {
        const char* what;
        std::string content;
        std::uint64_t seq;
        std::string prev;
        std::size_t lines_after;
    };
    const Case cases[] = {
        {"a long line before the record", padded(300 * 1024, "\"}\n") + "{\"seq\":41,\"hash\":\"h41\"}\n", 42, "h41", 3},
        {"the record itself is long", "{\"seq\":1}\n" + padded(700 * 1024, "\",\"seq\":41,\"hash\":\"h41\"}\n"), 42, "h41", 3},
        {"a long record then blank lines", padded(200 * 1024, "\",\"seq\":8,\"hash\":\"h8\"}\n\n \n"), 9, "h8", 4},
        {"an unfinished last line", "{\"seq\":41,\"hash\":\"h41\"}\n{\"seq\":42,\"ha", 42, "h41", 3},
        {"a long unfinished last line", "{\"seq\":5,\"hash\":\"h5\"}\n" + padded(400 * 1024, ""), 6, "h5", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(log_dir());
        write_raw("actions-2024-06.jsonl", c.content);
        policy::testing::set_config_root(dir.path());
        policy::testing::set_clock([] { return utc(2024, 6, 2, 0, 0, 0, 0); });
        append("next");
        auto lines = lines_of("actions-2024-06.jsonl");
        ASSERT_EQ(lines.size(), c.lines_after);
        Json r = Json::parse(lines.back());
        EXPECT_EQ(r["seq"], c.seq);
        EXPECT_EQ(r["prev"], c.prev);
        EXPECT_EQ(r["action"], "next");
    }
}

// A profile named with 300 KB and a long failure text: every copied text is shortened
// with the log's marker, so the chain carries on after a restart and still verifies.
TEST_F(ActionLog, LongTextsAreShortenedSoTheChainSurvivesARestart) {
    const std::string long_name(300 * 1024, 'n');
    dir.write("servers.json", Json::array({Json{{"id", "s1"}, {"name", long_name}, {"host", "h.example"}}}).dump());
    policy::append_action_log(std::string("s1"), std::string(9000, 's'), "ssh.connect",
                              Json{{"target", long_name}, {"list", {std::string(9000, 'x'), "short"}}},
                              "не подключиться к " + long_name);
    std::string marker = fmt::format("… (обрезано, всего {} Б)", long_name.size());
    auto first = records_of(only_file());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_LT(read_raw(only_file()).size(), 64u * 1024);
    EXPECT_TRUE(first[0]["server"]["name"].get<std::string>().ends_with(marker));
    EXPECT_EQ(first[0]["server"]["host"], "h.example");
    EXPECT_TRUE(first[0]["detail"]["target"].get<std::string>().ends_with(marker));
    EXPECT_TRUE(first[0]["detail"]["list"][0].get<std::string>().ends_with("… (обрезано, всего 9000 Б)"));
    EXPECT_EQ(first[0]["detail"]["list"][1], "short");
    EXPECT_TRUE(first[0]["error"].get<std::string>().starts_with("не подключиться к nnn"));
    EXPECT_TRUE(first[0]["session"].get<std::string>().ends_with("… (обрезано, всего 9000 Б)"));

    policy::testing::set_config_root(dir.path());  // a new process
    append("after");
    auto all = records_of(only_file());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["seq"], 2);
    EXPECT_EQ(all[1]["prev"], all[0]["hash"]);
    EXPECT_EQ(action_log_verify(), (Json{{"count", 2}, {"files", 1}, {"ok", true}}));
}

// A start without USER still names the account that acted.
TEST_F(ActionLog, TheActorFallsBackToTheAccountOfTheRealUser) {
    const char* saved_user = std::getenv("USER");
    const char* saved_username = std::getenv("USERNAME");
    std::optional<std::string> user = saved_user ? std::optional<std::string>(saved_user) : std::nullopt;
    std::optional<std::string> username = saved_username ? std::optional<std::string>(saved_username) : std::nullopt;
    ::unsetenv("USER");
    ::unsetenv("USERNAME");
    Json who = local_identity();
    if (user) ::setenv("USER", user->c_str(), 1);
    if (username) ::setenv("USERNAME", username->c_str(), 1);
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(who["user"], pw->pw_name);
    EXPECT_FALSE(who["user"].get<std::string>().empty());
}

TEST_F(ActionLog, AStrayFileSortsLastAndIsTheNewestForRecovery) {
    write_raw("actions-2024-01.jsonl", "{\"seq\":1,\"hash\":\"one\"}\n");
    write_raw("actions-zz.jsonl", "{\"seq\":9,\"hash\":\"nine\"}\n");
    write_raw("other.jsonl", "{\"seq\":100}\n");
    write_raw("actions-2024-02.json", "{\"seq\":100}\n");
    auto files = list_action_log_files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].filename(), "actions-zz.jsonl");
    policy::testing::set_config_root(dir.path());
    policy::testing::set_clock([] { return utc(2024, 1, 2, 0, 0, 0, 0); });
    append("next");
    EXPECT_EQ(records_of("actions-2024-01.jsonl").back()["seq"], 10);
}

TEST_F(ActionLog, TheServerIsDescribedFromItsSavedProfileWithoutSecrets) {
    dir.write("servers.json", R"([{"id": "other"}, "junk",
        {"id": "s1", "name": "Web", "host": "web.example", "port": 2222, "username": "root", "password": "hunter2"}])");
    policy::append_action_log(std::string("s1"), std::string("sess"), "ssh.connect", Json::object(), std::nullopt);
    policy::append_action_log(std::string("s2"), std::nullopt, "ssh.connect", Json::object(), std::string("нет"));
    dir.write("servers.json", R"([{"id": "s3", "name": 5})");
    policy::append_action_log(std::string("s3"), std::nullopt, "x", Json::object(), std::nullopt);
    auto r = records_of(only_file());
    EXPECT_EQ(r[0]["server"], Json::parse(R"({"host":"web.example","id":"s1","name":"Web","port":2222,"user":"root"})"));
    EXPECT_EQ(r[0]["session"], "sess");
    EXPECT_EQ(r[1]["server"], (Json{{"id", "s2"}}));
    EXPECT_EQ(r[1]["ok"], false);
    EXPECT_EQ(r[1]["error"], "нет");
    EXPECT_EQ(r[2]["server"], (Json{{"id", "s3"}}));  // unreadable file: the id alone
    EXPECT_EQ(read_raw(only_file()).find("hunter2"), std::string::npos);
}

TEST_F(ActionLog, AFailedWriteIsCountedReportedAndLeavesTheChainAsItWas) {
    append("a");
    std::string file = only_file();
    auto before_failed = action_log_write_failed();
    // The folder replaced by a plain file: the record cannot be written.
    fs::path moved = dir.path() / "moved-away";
    fs::rename(log_dir(), moved);
    dir.write("action-log", "not a folder");
    ::testing::internal::CaptureStderr();
    append("lost");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(action_log_write_failed(), before_failed + 1);
    auto last = action_log_last_write_error();
    ASSERT_TRUE(last);
    EXPECT_EQ(err, "журнал действий: запись не легла: " + *last + "\n");
    EXPECT_NE(last->find("(os error "), std::string::npos) << *last;

    fs::remove(log_dir());
    fs::rename(moved, log_dir());
    append("b");
    auto r = records_of(file);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1]["seq"], 2);  // the same number the lost one had
    EXPECT_EQ(r[1]["action"], "b");
    EXPECT_EQ(action_log_verify()["ok"], true);
    EXPECT_EQ(action_log_last_write_error(), last);  // kept after later successes
}

TEST_F(ActionLog, AWriteThatFailsPartWayLeavesNoPartialLine) {
    append("a");
    std::string file = only_file();
    std::string before = read_raw(file);
    // A file-size limit just past the current end makes the kernel accept a few bytes
    // of the next record and then refuse the rest.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = before.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    ::testing::internal::CaptureStderr();
    append("cut");
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(read_raw(file), before);
    EXPECT_NE(action_log_last_write_error().value_or("").find("(os error 27)"), std::string::npos);
    append("b");
    EXPECT_EQ(records_of(file).back()["seq"], 2);
    EXPECT_EQ(action_log_verify()["ok"], true);
}

TEST_F(ActionLog, AppendsFromManyThreadsGetUniqueGapFreeNumbers) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) append("x", Json{{"i", i}});
        });
    for (auto& t : threads) t.join();
    auto r = records_of(only_file());
    ASSERT_EQ(r.size(), 100u);
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i]["seq"], i + 1);
    EXPECT_EQ(action_log_verify(), (Json{{"count", 100}, {"files", 1}, {"ok", true}}));
}

TEST_F(ActionLog, AppStartCarriesThePolicyAndItsError) {
    AdminPolicy broken;
    broken.error = "a: не JSON";
    policy::testing::override_admin_policy(broken);
    append_app_start("1.5.4");
    auto r = records_of(only_file()).at(0);
    EXPECT_EQ(r["action"], "app.start");
    EXPECT_EQ(r["detail"], (Json{{"policy", policy_to_json(broken)}, {"version", "1.5.4"}}));
    EXPECT_EQ(r["error"], "политика администратора не применена: a: не JSON");
    EXPECT_EQ(r["ok"], false);

    apply_action_log_settings(Json{{"actionLog", false}}, false);
    append_app_start("1.5.4");
    EXPECT_EQ(records_of(only_file()).size(), 1u);
}

}  // namespace
