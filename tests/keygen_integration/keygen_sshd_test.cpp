#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/sshd.hpp"
#include "keygen/keygen.hpp"
#include "ssh/connect.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::ssh;
using vornik::test::run_co;

namespace {

std::string write_private(const test::TempDir& dir, const std::string& name, const std::string& text) {
    auto path = (dir / name).string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
}

// The public line the OpenSSH tool derives from the private file.
std::string keygen_public(const std::string& path, const std::string& passphrase) {
    auto out = test::run_ok({"ssh-keygen", "-y", "-P", passphrase, "-f", path});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(KeygenOpenSsh, ToolReadsOurPlainAndEncryptedFiles) {
    test::TempDir tmp;
    struct Case {
        const char* comment;
        const char* passphrase;
    } cases[] = {{"", ""}, {"user@box", ""}, {"with spaces and 'quote'", "correct horse"}, {"", "пароль"}};
    int n = 0;
    for (auto& c : cases) {
        auto r = keygen::generate_key(Json{{"comment", c.comment}, {"passphrase", c.passphrase}});
        ASSERT_TRUE(r) << r.error().message();
        auto path = write_private(tmp, fmt::format("k{}", n++), (*r)["privateKey"].get<std::string>());
        // ssh-keygen -y prints the comment of the private file after the key.
        EXPECT_EQ(keygen_public(path, c.passphrase), (*r)["publicKey"].get<std::string>()) << c.comment;
        if (*c.passphrase) {
            auto wrong = run_capture({"ssh-keygen", "-y", "-P", "wrong", "-f", path}, {}, std::chrono::milliseconds(20000));
            ASSERT_TRUE(wrong);
            EXPECT_NE(wrong->code, 0);
        }
    }
}

TEST(KeygenOpenSsh, InstalledKeyLogsInOnceAndTwiceLeavesOneLine) {
    auto sshd = test::Sshd::start({.password_auth = true, .home_authorized_keys = true});
    if (!sshd) {
        if (test::under_ci()) FAIL() << "sshd could not start";
        GTEST_SKIP() << "sshd not available";
    }
    auto user = sshd->password_user();
    if (!user) GTEST_SKIP() << "the installation needs a user of its own (root only)";
    // The test user's own file starts empty, so only our installation can admit the key.
    auto* pw = ::getpwnam(user->c_str());
    ASSERT_TRUE(pw);
    std::filesystem::path home = pw->pw_dir;
    std::filesystem::remove_all(home / ".ssh");

    test::TempDir tmp;
    auto ctx = test::accepting_context(tmp);
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(sshd->port());
    p.user = *user;
    p.auth = AuthType::Password;
    p.password = Secret("vornik-test-pw");
    auto client = run_co(connect_ssh(p, ctx));
    ASSERT_TRUE(client) << client.error().text();

    auto key = keygen::generate_key(Json{{"comment", "it's mine"}});
    ASSERT_TRUE(key);
    auto line = (*key)["publicKey"].get<std::string>();
    for (int i = 0; i < 2; ++i) {
        auto r = run_co(keygen::install_key(**client, line + "\n", std::nullopt));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, (Json{{"installed", true}}));
    }
    std::ifstream f(home / ".ssh" / "authorized_keys");
    std::stringstream content;
    content << f.rdbuf();
    EXPECT_EQ(content.str(), line + "\n");

    // The server now admits the new key.
    ConnectParams kp = p;
    kp.auth = AuthType::Key;
    kp.auth_type_text = "key";
    kp.password = Secret();
    kp.key_path = write_private(tmp, "installed", (*key)["privateKey"].get<std::string>());
    auto by_key = run_co(connect_ssh(kp, ctx));
    ASSERT_TRUE(by_key) << by_key.error().text();
    auto who = run_co(run_remote_command(**by_key, "id -un"));
    ASSERT_TRUE(who);
    EXPECT_EQ(who->stdout_text, *user + "\n");

    // A folder that cannot be prepared answers the shell's own error text and appends nothing.
    std::filesystem::remove_all(home / ".ssh");
    std::ofstream(home / ".ssh") << "not a folder";
    auto blocked = run_co(keygen::install_key(**client, line, std::nullopt));
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message().find(".ssh"), std::string::npos) << blocked.error().message();
    std::filesystem::remove(home / ".ssh");
}
