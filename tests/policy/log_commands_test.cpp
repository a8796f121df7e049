#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/lock.hpp"
#include "log_fixture.hpp"
#include "policy/log_commands.hpp"
#include "policy/session_actions.hpp"

using namespace vornik;
using namespace vornik::policy;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::system_clock;

class LogCommands : public test::ActionLogTest {
public:
    // Records 1..n in one month's file.
    void fill(int n, int month = 4) {
        policy::testing::set_clock([month] {
            return Clock::time_point(std::chrono::sys_days(std::chrono::year(2024) / std::chrono::month(month) / 10));
        });
        for (int i = 0; i < n; ++i) append("x", Json{{"i", i}});
    }
    std::string file4() const { return "actions-2024-04.jsonl"; }

    void replace_line(const std::string& file, std::size_t index, const std::string& line) {
        auto lines = lines_of(file);
        lines.at(index) = line;
        std::string out;
        for (auto& l : lines) out += l + "\n";
        write_raw(file, out);
    }
    void erase_line(const std::string& file, std::size_t index) {
        auto lines = lines_of(file);
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index));
        std::string out;
        for (auto& l : lines) out += l + "\n";
        write_raw(file, out);
    }
    static Json failure(std::uint64_t count, const std::string& file, std::uint64_t line, const char* reason) {
        return Json{{"count", count}, {"file", file}, {"line", line}, {"ok", false}, {"reason", reason}};
    }
};

TEST_F(LogCommands, AnEmptyOrMissingLogIsEmptyVerifiedAndExportsNothing) {
    EXPECT_EQ(action_log_list(std::nullopt), Json::array());
    EXPECT_EQ(action_log_verify(), (Json{{"count", 0}, {"files", 0}, {"ok", true}}));
    auto out = dir.path() / "export.jsonl";
    EXPECT_EQ(action_log_export(out.string()), Json(0));
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
}

TEST_F(LogCommands, ListLimitsAndOrder) {
    fill(3, 3);
    fill(1030, 4);
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t size;
    };
    for (const auto& c : {Case{std::nullopt, 1000}, Case{0, 1}, Case{5, 5}, Case{50'000, 1033}}) {
        auto r = action_log_list(c.limit);
        EXPECT_EQ(r.size(), c.size) << c.limit.value_or(999999);
        EXPECT_EQ(r[0]["seq"], 1033);  // newest first
    }
    // Past the newest file the list goes on with the previous month's last records.
    auto r = action_log_list(1032);
    EXPECT_EQ(r[1029]["seq"], 4);
    EXPECT_EQ(r[1030]["seq"], 3);
    EXPECT_EQ(r[1031]["seq"], 2);
}

TEST_F(LogCommands, ListCapsAt20000) {
    std::string content;
    for (int i = 1; i <= 20'005; ++i) content += fmt::format("{{\"seq\":{}}}\n", i);
    write_raw("actions-2024-01.jsonl", content);
    auto r = action_log_list(50'000);
    EXPECT_EQ(r.size(), 20'000u);
    EXPECT_EQ(r[0]["seq"], 20'005);
}

TEST_F(LogCommands, ListSkipsWhatDoesNotParseAndStopsAFileAtAnUnreadableLine) {
    write_raw("actions-2024-01.jsonl", "{\"seq\":1}\n\ngarbage\n  7  \n{\"seq\":2}\n\xff\xfe\n{\"seq\":3}\n");
    auto r = action_log_list(std::nullopt);
    EXPECT_EQ(r, Json::parse(R"([{"seq":2},7,{"seq":1}])"));
}

TEST_F(LogCommands, VerifyPassesAnIntactLogAndCountsBlankLinesInLineNumbers) {
    fill(3);
    auto lines = lines_of(file4());
    write_raw(file4(), lines[0] + "\n\n" + lines[1] + "\r\n" + lines[2] + "\n");
    EXPECT_EQ(action_log_verify(), (Json{{"count", 3}, {"files", 1}, {"ok", true}}));
    write_raw(file4(), lines[0] + "\n\n" + lines[1] + "\r\n  \n{oops\n" + lines[2] + "\n");
    EXPECT_EQ(action_log_verify(), failure(2, file4(), 5, "строка повреждена"));
}

TEST_F(LogCommands, VerifyFindsEachKindOfTampering) {
    struct Case {
        const char* what;
        std::function<void(LogCommands&)> tamper;
        Json want;
    };
    const std::string f = file4();
    const Case cases[] = {
        {"detail edited",
         [&](LogCommands& t) {
             Json r = Json::parse(t.lines_of(f)[1]);
             r["detail"]["i"] = 99;
             t.replace_line(f, 1, r.dump());
         },
         failure(1, f, 2, "хеш не сходится - запись изменена")},
        {"record deleted", [&](LogCommands& t) { t.erase_line(f, 1); },
         failure(1, f, 2, "номер записи не по порядку - записи удалены или вставлены")},
        {"record deleted and seq fixed up",
         [&](LogCommands& t) {
             t.erase_line(f, 1);
             Json r = Json::parse(t.lines_of(f)[1]);
             r["seq"] = 2;
             t.replace_line(f, 1, r.dump());
         },
         failure(1, f, 2, "ссылка на предыдущую запись не сходится - записи до неё удалены или изменены")},
        {"hash removed",
         [&](LogCommands& t) {
             Json r = Json::parse(t.lines_of(f)[2]);
             r.erase("hash");
             t.replace_line(f, 2, r.dump());
         },
         failure(2, f, 3, "хеш не сходится - запись изменена")},
        {"not an object", [&](LogCommands& t) { t.replace_line(f, 0, "[1]"); },
         failure(0, f, 1, "номер записи не по порядку - записи удалены или вставлены")},
        {"not UTF-8", [&](LogCommands& t) { t.replace_line(f, 2, "\xff"); }, failure(2, f, 3, "строка не читается")},
        {"two values on a line",
         [&](LogCommands& t) {
             auto l = t.lines_of(f)[0];
             t.replace_line(f, 0, l + " " + l);
         },
         failure(0, f, 1, "строка повреждена")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(log_dir());
        policy::testing::set_config_root(dir.path());
        fill(3);
        c.tamper(*this);
        EXPECT_EQ(action_log_verify(), c.want);
    }
}

TEST_F(LogCommands, VerifyAcceptsALineRewrittenWithTheSameValues) {
    fill(2);
    Json r = Json::parse(lines_of(file4())[0]);
    // Keys in reverse order, spaces between tokens, an escaped solidus: same values.
    std::string rewritten = "{ ";
    bool first = true;
    std::vector<std::pair<std::string, Json>> members;
    for (const auto& [k, v] : r.items()) members.emplace_back(k, v);
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (!first) rewritten += " , ";
        first = false;
        rewritten += Json(it->first).dump() + " : " + it->second.dump();
    }
    rewritten += " }";
    replace_line(file4(), 0, rewritten);
    EXPECT_EQ(action_log_verify()["ok"], true);
}

TEST_F(LogCommands, VerifyNoticesADeletedMonth) {
    fill(2, 3);
    fill(2, 4);
    fs::remove(log_dir() / "actions-2024-03.jsonl");
    EXPECT_EQ(action_log_verify(), failure(0, file4(), 1, "номер записи не по порядку - записи удалены или вставлены"));
}

TEST_F(LogCommands, ExportCopiesNonBlankLinesWithLineFeedsOnly) {
    write_raw("actions-2024-01.jsonl", "a\r\n\r\n  b  \r\n");
    write_raw("actions-2024-02.jsonl", "c\n\xff\nd\n");  // an unreadable line ends that file
    write_raw("actions-2024-03.jsonl", "e");
    auto out = dir.path() / "export.jsonl";
    dir.write("export.jsonl", "old content that must go");
    EXPECT_EQ(action_log_export(out.string()), Json(4));
    EXPECT_EQ(dir.read("export.jsonl"), "a\n  b  \nc\ne\n");
}

TEST_F(LogCommands, ExportToAnImpossiblePathSaysSo) {
    auto bad = (dir.path() / "no-such-folder" / "x.jsonl").string();
    auto r = action_log_export(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "не создать " + bad + ": No such file or directory (os error 2)");
}

TEST_F(LogCommands, StatusReportsTheSwitchCountersAndFolder) {
    auto s = action_log_status();
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["dir"], (dir.path() / "action-log").string());
    EXPECT_EQ(s["syslog"], nullptr);
    EXPECT_EQ(s["locksPoisoned"], app::poisoned_lock_count());
    for (const char* key : {"syslogFailed", "syslogSent", "writeFailed"}) EXPECT_TRUE(s[key].is_number_unsigned()) << key;
    EXPECT_TRUE(s["lastWriteError"].is_null() || s["lastWriteError"].is_string());
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"dir", "enabled", "lastWriteError", "locksPoisoned", "syslog",
                                              "syslogFailed", "syslogSent", "writeFailed"}));
    apply_action_log_settings(Json{{"actionLog", false}}, false);
    EXPECT_EQ(action_log_status()["enabled"], false);
}

// Session actions.
class SessionActions : public test::ActionLogTest {};

TEST_F(SessionActions, OnlyRegisteredSessionsAreRecordedWhileTheLogIsOn) {
    register_session_server("sess-1", "srv-1");
    record_session_action("sess-local", "file.upload", Json{{"path", "/a"}}, std::nullopt);  // never registered
    record_session_action("sess-1", "file.upload", Json{{"path", "/b"}}, std::nullopt);
    record_session_action("sess-1", "desktop.install", Json::object(), std::expected<Unit, std::string>(std::unexpected("сбой")));
    record_session_action("sess-1", "file.save", Json::object(), Result<Json>(Json(1)));
    record_session_action("sess-1", "docker.action", Json::object(), Result<Unit>(fail("не вышло")));
    apply_action_log_settings(Json{{"actionLog", false}}, false);
    record_session_action("sess-1", "file.remove", Json::object(), std::nullopt);
    apply_action_log_settings(Json::object(), false);
    EXPECT_EQ(take_session_server("sess-1"), "srv-1");
    EXPECT_EQ(session_server_id("sess-1"), std::nullopt);
    record_session_action("sess-1", "file.upload", Json::object(), std::nullopt);  // a late action after close

    auto r = records_of(only_file());
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0]["action"], "file.upload");
    EXPECT_EQ(r[0]["server"], (Json{{"id", "srv-1"}}));
    EXPECT_EQ(r[0]["session"], "sess-1");
    EXPECT_EQ(r[0]["detail"], (Json{{"path", "/b"}}));
    EXPECT_EQ(r[0]["ok"], true);
    EXPECT_EQ(r[1]["error"], "сбой");
    EXPECT_EQ(r[1]["ok"], false);
    EXPECT_EQ(r[2]["error"], nullptr);
    EXPECT_EQ(r[3]["error"], "не вышло");
}

TEST_F(SessionActions, ARegistrationReplacesTheEarlierServer) {
    register_session_server("s", "a");
    register_session_server("s", "b");
    EXPECT_EQ(session_server_id("s"), "b");
    EXPECT_EQ(take_session_server("s"), "b");
    EXPECT_EQ(take_session_server("s"), std::nullopt);
}

}  // namespace
