#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "policy/policy.hpp"
#include "term/session_log.hpp"

using namespace vornik;
using namespace vornik::term;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(LogName, TitlesBecomeSafeFileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"web-01 / prod", "web-01-prod"},
        {"../../x", "..-..-x"},
        {"Сервер №1", "Сервер-1"},
        {"!!! ??? ***", "session"},
        {"", "session"},
        {"  a  ", "a"},
    };
    for (auto [title, want] : cases) EXPECT_EQ(log_name_from_title(title), want) << title;
    std::string sixty(60, 'x');
    EXPECT_EQ(log_name_from_title(sixty), std::string(48, 'x'));
    // Cut at 48 characters, not bytes; a dash at the cut is stripped.
    std::string cyr;
    for (int i = 0; i < 47; ++i) cyr += "ж";
    EXPECT_EQ(log_name_from_title(cyr + " tail"), cyr);
}

TEST(LogFilter, EscapesAndControlsAreRemovedAcrossBatches) {
    const std::pair<const char*, const char*> cases[] = {
        {"\x1b[32mok\x1b[0m\r\n", "ok\n"},
        {"\x1b]0;title\x07", ""},
        {"a\tb\x01\x7f" "c", "a\tbc"},
        {"\x1b]2;t\x1b\\after", "after"},
        {"\xC2\x85x", "x"},  // C1 control U+0085
    };
    for (auto [in, want] : cases) {
        LogFilter st = LogFilter::Text;
        EXPECT_EQ(filter_log_text(in, st), want) << in;
    }
    LogFilter st = LogFilter::Text;
    EXPECT_EQ(filter_log_text("x\x1b[3", st), "x");
    EXPECT_EQ(filter_log_text("1mred", st), "red");
}

TEST(SessionLog, ToggleRecordsFilteredOutputToAPrivateFile) {
    auto on = session_log_toggle("s-log-1", "web-01 / prod");
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ((*on)["logging"], true);
    std::string path = (*on)["path"];
    EXPECT_NE(path.find("/logs/web-01-prod-"), std::string::npos);
    EXPECT_TRUE(path.ends_with(".log"));
    EXPECT_TRUE(session_log_active("s-log-1"));
    write_session_log("s-log-1", "\x1b[32mok\x1b[0m\r\n");
    write_session_log("other", "not mine\n");
    auto off = session_log_toggle("s-log-1", "ignored");
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, (Json{{"logging", false}, {"path", path}}));
    EXPECT_FALSE(session_log_active("s-log-1"));
    std::string content = read_file(path);
    EXPECT_TRUE(content.starts_with("# Vornik - лог сессии «web-01 / prod», начат ")) << content;
    EXPECT_TRUE(content.ends_with(" UTC\nok\n")) << content;
    struct stat sb{};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600);
}

TEST(SessionLog, PolicyForbidsStartingButNotStopping) {
    auto on = session_log_toggle("s-log-2", "t");
    ASSERT_TRUE(on);
    policy::AdminPolicy pol;
    pol.forbid_session_recording = true;
    policy::testing::override_admin_policy(pol);
    auto refused = session_log_toggle("s-log-3", "t");
    auto off = session_log_toggle("s-log-2", "t");
    policy::testing::override_admin_policy(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Запись сессии в файл запрещена политикой администратора");
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["logging"], false);
}

}  // namespace
