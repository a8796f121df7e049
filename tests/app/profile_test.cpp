#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/profile.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "host/context.hpp"

using namespace vornik;
using namespace vornik::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Another process that holds the profile lock for `hold`, then exits.
struct LockHolder {
    pid_t pid = -1;
    LockHolder(const fs::path& dir, std::chrono::milliseconds hold) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open((dir / "vornik.lock").c_str(), O_WRONLY | O_CREAT, 0600);
            ::flock(fd, LOCK_EX);
            (void)!::write(ready[1], "x", 1);
            ::usleep(static_cast<useconds_t>(hold.count() * 1000));
            ::_exit(0);
        }
        ::close(ready[1]);
        char c;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
    }
    ~LockHolder() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST(ProfileLock, HeldByAnotherProcessForTheWholeWindow) {
    test::TempDir dir;
    LockHolder other(dir.path(), 10s);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(try_lock_profile(dir.path(), {300ms, 50ms}), LockOutcome::HeldElsewhere);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(ProfileLock, ReleasedWithinTheWindowLetsUsIn) {
    test::TempDir dir;
    LockHolder other(dir.path(), 400ms);
    EXPECT_EQ(try_lock_profile(dir.path(), {2000ms, 100ms}), LockOutcome::Locked);
}

TEST(ProfileLock, UnopenableLockFileIsReportedAndStartUpGoesOn) {
    test::TempDir dir;
    fs::create_directory(dir / "vornik.lock");  // a folder cannot be opened for writing
    testing::internal::CaptureStderr();
    EXPECT_EQ(try_lock_profile(dir.path()), LockOutcome::Unavailable);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("замок недоступен, работаем без него: "), std::string::npos);
    EXPECT_NE(err.find("(os error 21)"), std::string::npos);
}

TEST(ProfileSchema, FreshProfileGetsTheFileWithAppFirst) {
    test::TempDir dir;
    EXPECT_EQ(evaluate_profile_schema(dir.path()), std::nullopt);
    EXPECT_EQ(dir.read("schema.json"), fmt::format("{{\n  \"app\": \"{}\",\n  \"version\": 1\n}}", host::kAppVersion));
}

TEST(ProfileSchema, UnusableFilesAreLeftUntouchedAndStartUpGoesOn) {
    const char* texts[] = {"[]", "{}", "{\"version\": \"1\"}", "{\"version\": -1}", "{\"version\": 1.5}", "not json", ""};
    for (const char* t : texts) {
        test::TempDir dir;
        dir.write("schema.json", t);
        EXPECT_EQ(evaluate_profile_schema(dir.path()), std::nullopt) << t;
        EXPECT_EQ(dir.read("schema.json"), t);
        EXPECT_FALSE(fs::exists(dir / "backups"));
    }
}

TEST(ProfileSchema, CurrentVersionIsAcceptedWithoutRewrite) {
    test::TempDir dir;
    dir.write("schema.json", "{\"app\": \"0.9.0\", \"version\": 1}");
    EXPECT_EQ(evaluate_profile_schema(dir.path()), std::nullopt);
    EXPECT_EQ(dir.read("schema.json"), "{\"app\": \"0.9.0\", \"version\": 1}");
}

TEST(ProfileSchema, NewerSchemaStopsAndChangesNothing) {
    test::TempDir dir;
    dir.write("schema.json", "{\"version\": 2}");
    dir.write("servers.json", "[]");
    auto err = evaluate_profile_schema(dir.path());
    ASSERT_TRUE(err);
    EXPECT_EQ(*err,
              "Профиль сохранён более новой версией Vornik (схема 2, эта версия понимает 1). Обновите приложение - "
              "иначе часть настроек потеряется при первой же записи.");
    EXPECT_FALSE(fs::exists(dir / "backups"));
    EXPECT_EQ(dir.read("schema.json"), "{\"version\": 2}");
}

TEST(ProfileSchema, OlderSchemaIsCopiedThenRefusedNamingTheCopy) {
    test::TempDir dir;
    dir.write("schema.json", "{\"version\": 0}");
    dir.write("settings.json", "{\"theme\": \"dark\"}");
    dir.write("servers.json", "[]");
    dir.write("logs/rdp.log", "not copied");
    auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto err = evaluate_profile_schema(dir.path());
    ASSERT_TRUE(err);
    std::vector<fs::path> copies;
    for (auto& e : fs::directory_iterator(dir / "backups")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    std::string name = copies[0].filename().string();
    ASSERT_TRUE(name.starts_with("pre-schema-0-"));
    EXPECT_GE(std::stoll(name.substr(13)), before);
    EXPECT_EQ(*err, "Миграция профиля со схемы 0 не удалась: нет шага миграции со схемы 0. Копия до миграции: " +
                        copies[0].string());
    EXPECT_TRUE(fs::exists(copies[0] / "settings.json"));
    EXPECT_TRUE(fs::exists(copies[0] / "servers.json"));
    EXPECT_TRUE(fs::exists(copies[0] / "schema.json"));
    EXPECT_FALSE(fs::exists(copies[0] / "logs"));
    EXPECT_EQ(fs::status(dir / "backups").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(dir.read("schema.json"), "{\"version\": 0}");
}

TEST(ProfileSchema, MissingDirectoryIsNothingToCheck) {
    test::TempDir dir;
    EXPECT_EQ(evaluate_profile_schema(dir / "absent"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(ProfileSchema, TheDialogShowsTheSameText) {
    test::TempDir dir;
    dir.write("schema.json", "{\"version\": 7}");
    host::HeadlessHost h;
    testing::internal::CaptureStderr();
    auto err = check_profile_schema(h, dir.path());
    std::string shown = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(err);
    EXPECT_NE(shown.find("Vornik - профиль несовместим: " + *err), std::string::npos);
}

}  // namespace
