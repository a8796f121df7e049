#include <gtest/gtest.h>

#include "store/paths.hpp"
#include "store_fixture.hpp"

using namespace vornik;
using vornik::test::StoreTest;

namespace {

using HomePaths = StoreTest;

TEST_F(HomePaths, ExpandHomePathTable) {
    const std::string h = home().path().string();
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"~", h},
        {"  ~/.ssh/id_ed25519 ", h + "/.ssh/id_ed25519"},
        {"~\\keys\\work", h + "/keys/work"},
        {"~//x", h + "//x"},
        {"$HOME/.ssh/k", h + "/.ssh/k"},
        {"${HOME}/.ssh/k", h + "/.ssh/k"},
        {"%USERPROFILE%\\.ssh\\k", h + "/.ssh/k"},
        {"%USERPROFILE%/.ssh/k", h + "/.ssh/k"},
        // Not home notations: left as written.
        {"$HOME", "$HOME"},
        {"${HOME}", "${HOME}"},
        {"%USERPROFILE%", "%USERPROFILE%"},
        {"$HOME\\k", "$HOME\\k"},
        {"%userprofile%/k", "%userprofile%/k"},
        {"$home/k", "$home/k"},
        {"~u1/k", "~u1/k"},
        {"keys/$HOME/k", "keys/$HOME/k"},
        {"/etc/./x/../y", "/etc/./x/../y"},
    };
    for (const auto& c : cases) EXPECT_EQ(store::expand_home_path(c.in), c.out) << "[" << c.in << "]";
}

TEST_F(HomePaths, ResolveFindsTheKeyInTheOwnSshFolder) {
    const std::string h = home().path().string();
    home().write(".ssh/id_rsa", "k");
    home().write(".ssh/work/id_rsa", "k");
    home().write(".ssh/id", "k");
    struct Case {
        const char* recorded;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"  ", ""},
        {"/home/u1/.ssh/id_rsa", h + "/.ssh/id_rsa"},
        {"C:\\Users\\old\\.ssh\\work\\id_rsa", h + "/.ssh/work/id_rsa"},
        {"C:\\Users\\old\\.ssh\\other\\id_rsa", h + "/.ssh/id_rsa"},
        {"D:\\Keys\\.SSH\\id", h + "/.ssh/id"},
        {"/srv/missing/folder/", "/srv/missing/folder/"},
        {"/root/.ssh/", "/root/.ssh/"},
        {"~/.ssh/id_rsa", h + "/.ssh/id_rsa"},
        {"nothing-like-it", "nothing-like-it"},
    };
    for (const auto& c : cases) EXPECT_EQ(store::resolve_key_path(c.recorded), c.out) << "[" << c.recorded << "]";
}

TEST_F(HomePaths, AnExistingPathIsReturnedEvenWhenAFolder) {
    home().write("keys/x", "");
    auto folder = (home() / "keys").string();
    EXPECT_EQ(store::resolve_key_path(folder), folder);
}

}  // namespace
