#include <unistd.h>

#include <gtest/gtest.h>

#include "store/importers.hpp"
#include "store/servers.hpp"
#include "store_fixture.hpp"

using namespace vornik;
using vornik::test::StoreTest;

namespace {

using Importers = StoreTest;

Json only_fields(const Json& p) {
    Json out = p;
    out.erase("id");
    return out;
}

std::vector<Json> imported_profiles() {
    std::vector<Json> out;
    for (const auto& p : store::list_servers()) out.push_back(only_fields(p));
    return out;
}

TEST_F(Importers, SshConfigSkipsKnownServersAndReportsJumps) {
    home().write(".ssh/config", "Host a\n  HostName h1\nHost b\n  HostName h2\n  ProxyJump x,y\n");
    auto r = store::servers_import_ssh_config();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Json{{"imported", 2}, {"skipped", Json::array()}, {"unresolvedJumps", {"b"}}}));
    auto again = store::servers_import_ssh_config();
    EXPECT_EQ(*again, (Json{{"imported", 0}, {"skipped", Json::array()}, {"unresolvedJumps", Json::array()}}));
    EXPECT_EQ(store::list_servers().size(), 2u);
}

TEST_F(Importers, SshConfigMissingOrNotUtf8) {
    EXPECT_EQ(store::servers_import_ssh_config().error().message(), "Файл ~/.ssh/config не найден");
    home().write(".ssh/config", "Host \xFF\n");
    EXPECT_EQ(store::servers_import_ssh_config().error().message(), "Файл ~/.ssh/config не найден");
}

TEST_F(Importers, PuttySessionsFromTheLinuxStore) {
    EXPECT_EQ(store::servers_import_putty().error().message(), "Сессии PuTTY не найдены");
    home().write(".putty/sessions/Default%20Settings", "HostName=\nPortNumber=22\n");
    home().write(".putty/sessions/My%20Server%D0%96", "HostName=10.1.1.1\nPortNumber=2022\nUserName=alice\n");
    home().write(".putty/sessions/bare", "HostName=bare.example\n");
    // Only SSH sessions become profiles, and a port PuTTY can store but TCP cannot is
    // reported instead of being wrapped to another port.
    home().write(".putty/sessions/spaced", "HostName= spaced \n");
    home().write(".putty/sessions/switch", "HostName=10.2.2.2\nPortNumber=23\nProtocol=telnet\n");
    home().write(".putty/sessions/console", "HostName=/dev/ttyS0\nProtocol=serial\n");
    home().write(".putty/sessions/wrapped", "HostName=10.3.3.3\nPortNumber=70000\nProtocol=ssh\n");
    home().write(".putty/sessions/zero", "HostName=10.3.3.4\nPortNumber=0\n");
    auto r = store::servers_import_putty();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["imported"], 2);
    const std::string bad_host =
        "spaced: адрес хоста «\\x20spaced\\x20» недопустим: нужно имя из латинских букв, цифр, «-», «_» и «.» или IP-адрес";
    EXPECT_EQ((*r)["skipped"], (Json{"console: сессия serial, не SSH", bad_host, "switch: сессия telnet, не SSH",
                                     "wrapped: порт 70000 вне диапазона 1–65535", "zero: порт 0 вне диапазона 1–65535"}));
    EXPECT_EQ(imported_profiles(),
              (std::vector<Json>{
                  Json{{"name", "My ServerЖ"}, {"host", "10.1.1.1"}, {"port", 2022}, {"username", "alice"},
                       {"authType", "password"}, {"group", "Импорт PuTTY"}},
                  Json{{"name", "bare"}, {"host", "bare.example"}, {"port", 22}, {"username", "root"},
                       {"authType", "password"}, {"group", "Импорт PuTTY"}},
              }));
    ASSERT_TRUE(store::servers_import_putty());
    EXPECT_EQ(store::list_servers().size(), 4u);  // a second run lists them twice
}

TEST_F(Importers, XshellSessionFiles) {
    EXPECT_EQ(store::servers_import_xshell().error().message(), "Каталоги сессий XShell не найдены");
    const std::string dir = "Documents/NetSarang Computer/7/Xshell/Sessions/";
    home().write(dir + "empty.txt", "");
    home().write(".config/NetSarang/Xshell/Sessions/x.XSH", "");
    EXPECT_EQ(store::servers_import_xshell().error().message(), "Файлы сессий XShell (*.xsh) не найдены");

    home().write(dir + "keyed.xsh",
                 "[CONNECTION]\nHost=10.0.0.1\nPort=2201\nProtocol=ssh\n[CONNECTION:AUTHENTICATION]\n"
                 "UserName=bob\nMethod=PublicKey\nUserKey=work\nPublicKeyPath=other\n");
    home().write(dir + "sub/password.xsh",
                 "; comment\nHost=first\n[CONNECTION]\nHost=second\nPort=22\nPort=abc\nProtocol=SSH\n"
                 "[CONNECTION:AUTHENTICATION]\nMethod=Password\nUserKey=work\n");
    home().write(dir + "telnet.xsh", "[CONNECTION]\nHost=h\nProtocol=TELNET\n");
    home().write(dir + "noproto.xsh", "[CONNECTION]\nHost=h\n");
    home().write(dir + "utf16.xsh", std::string("\xFF\xFE[\0C\0", 6));
    auto r = store::servers_import_xshell();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Json{{"imported", 2}}));
    EXPECT_EQ(imported_profiles(),
              (std::vector<Json>{
                  Json{{"name", "keyed"}, {"host", "10.0.0.1"}, {"port", 2201}, {"username", "bob"},
                       {"authType", "key"}, {"privateKeyPath", "work"}, {"group", "Импорт XShell"}},
                  Json{{"name", "password"}, {"host", "second"}, {"port", 22}, {"username", "root"},
                       {"authType", "password"}, {"group", "Импорт XShell"}},
              }));
}

TEST_F(Importers, MobaXtermBookmarks) {
    EXPECT_EQ(store::servers_import_mobaxterm().error().message(), "Файлы MobaXterm (MobaXterm.ini) не найдены");
    home().write(".config/MobaXterm/MobaXterm.ini",
                 "[Bookmarks]\nSubRep=#109#0%x%22%u\nprod = #109#0%prod.example%2022%deploy%%-1\n"
                 "telnet=#98#1%t.example%23%%\n=#109#0%anon.example% %%\nshort=#109#0%h\n");
    home().write("Documents/MobaXterm/more.mxtsessions", "[Bookmarks_1]\nx=#109#0% %22%u\ny=#109#0%y.example%99999%\n");
    auto r = store::servers_import_mobaxterm();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Json{{"imported", 3}}));
    EXPECT_EQ(imported_profiles(),
              (std::vector<Json>{
                  Json{{"name", "prod"}, {"host", "prod.example"}, {"port", 2022}, {"username", "deploy"},
                       {"authType", "password"}, {"group", "Импорт MobaXterm"}},
                  Json{{"name", "anon.example"}, {"host", "anon.example"}, {"port", 22}, {"username", "root"},
                       {"authType", "password"}, {"group", "Импорт MobaXterm"}},
                  Json{{"name", "y"}, {"host", "y.example"}, {"port", 22}, {"username", "root"},
                       {"authType", "password"}, {"group", "Импорт MobaXterm"}},
              }));
}

TEST_F(Importers, SecureCrtFromBothStores) {
    EXPECT_EQ(store::servers_import_securecrt().error().message(), "Каталог сессий SecureCRT не найден");
    home().write(".config/VanDyke/Config/Sessions/UPPER.INI", "H:h\n");
    EXPECT_EQ(store::servers_import_securecrt().error().message(), "Файлы сессий SecureCRT (*.ini) не найдены");
    home().write(".config/VanDyke/Config/Sessions/plain.ini", "H:\"host-a\"\nU:ann\nP:2200\n");
    home().write(".config/VanDyke/Config/Sessions/rdp.ini", "D:RDP\nH:h\n");
    home().write(".vandyke/SecureCRT/Config/Sessions/lin/named.ini", "D:SSH2\nH:host-b\nS:Shown\nP:x\n");
    auto r = store::servers_import_securecrt();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Json{{"imported", 2}}));
    EXPECT_EQ(imported_profiles(),
              (std::vector<Json>{
                  Json{{"name", "plain"}, {"host", "host-a"}, {"port", 2200}, {"username", "ann"},
                       {"authType", "password"}, {"group", "Импорт SecureCRT"}},
                  Json{{"name", "Shown"}, {"host", "host-b"}, {"port", 22}, {"username", "root"},
                       {"authType", "password"}, {"group", "Импорт SecureCRT"}},
              }));
}

TEST_F(Importers, FolderWalkSurvivesLinkCyclesAndMatchesExtensionsExactly) {
    home().write("walk/a/one.ini", "");
    home().write("walk/a/two.INI", "");
    home().write("walk/.ini", "");
    home().write("walk/b/c/three.ini", "");
    ASSERT_EQ(::symlink("../..", (home() / "walk/b/c/up").c_str()), 0);  // a cycle back to walk/
    std::vector<std::filesystem::path> files;
    store::collect_files_by_extension(home() / "walk", "ini", files);
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"one.ini", "three.ini"}));
}

}  // namespace
