// Loading the policy from a machine folder laid out by each test. The tests run as
// root (as CI does), so "another user" is uid/gid 65534 and ACL entries come from
// setfacl.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/process.hpp"
#include "policy/allow_list.hpp"
#include "policy/policy.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::policy;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOther = 65534;

class PolicyLoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the permission cases need root (CI runs as root)";
        machine = tmp.path() / "etc-vornik";
        fs::create_directory(machine);
        ::chmod(machine.c_str(), 0755);
        policy::testing::set_machine_policy_dir(machine);
    }
    void TearDown() override { policy::testing::set_machine_policy_dir(std::nullopt); }

    fs::path file(const std::string& name) const { return machine / name; }
    std::string label(const std::string& name) const { return file(name).string(); }
    std::string values_label() const { return label("policy-values.json") + " (групповые политики)"; }
    std::string policy_value_label() const { return label("policy-values.json") + " (Policy)"; }

    void write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
        tmp.write("etc-vornik/" + name, content);
        ::chmod(file(name).c_str(), mode);
    }
    void write_values(const Json& values) const { write("policy-values.json", values.dump()); }

    static void setfacl(const std::string& spec, const fs::path& p) {
        auto r = run_capture({"setfacl", "-m", spec, p.string()}, {}, 10s);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->code, 0) << r->err;
    }

    test::TempDir tmp;
    fs::path machine;
};

Json sz(const std::string& v) { return Json{{"type", "sz"}, {"value", v}}; }
Json dword(std::uint32_t v) { return Json{{"type", "dword"}, {"value", v}}; }
Json multi(std::vector<std::string> v) { return Json{{"type", "multi_sz"}, {"value", v}}; }

TEST_F(PolicyLoad, NothingConfiguredIsTheEmptyPolicy) {
    auto p = load_policy();
    EXPECT_EQ(policy_to_json(p), Json::parse(R"({"allowedHosts":null,"error":null,"forbidLegacySshAlgorithms":false,
        "forbidLocalTerminal":false,"forbidSavedPasswords":false,"forbidSessionRecording":false,
        "locked":[],"requireMasterPassword":false,"sources":[]})"));
    fs::remove(machine);  // a missing machine folder is nothing configured too
    EXPECT_EQ(policy_to_json(load_policy()), policy_to_json(p));
}

TEST_F(PolicyLoad, AFileAppliesItsFlagsListAndForcedSettings) {
    write("policy.json", R"({"forbidSavedPasswords": true, "allowedHosts": [" *.corp.example ", "10.0.0.0/8"],
                             "settings": {"offline": true, "actionLogSyslog": {"enabled": true}}})");
    auto p = load_policy();
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_EQ(p.sources, std::vector<std::string>{label("policy.json")});
    EXPECT_TRUE(p.forbid_saved_passwords);
    EXPECT_FALSE(p.forbid_local_terminal);
    EXPECT_EQ(p.allowed_hosts, (std::vector<std::string>{"*.corp.example", "10.0.0.0/8"}));
    auto j = policy_to_json(p);
    EXPECT_EQ(j["locked"], Json::parse(R"(["actionLogSyslog","offline"])"));
    EXPECT_FALSE(j.contains("settings"));  // the forced values travel with the effective settings
}

// A source that is there but cannot be applied never lifts the policy: the strictest
// reading holds, and the status says why.
TEST_F(PolicyLoad, GrammarErrorsGiveTheStrictestReading) {
    const std::pair<const char*, std::string> cases[] = {
        {"", "не JSON: "},
        {"\xEF\xBB\xBF{}", "не JSON: "},
        {"[]", "ожидался объект JSON"},
        {R"({"forbidSavedPassword": true})",
         "неизвестный ключ «forbidSavedPassword» - опечатка в политике не должна молча ничего не запрещать"},
        {R"({"ForbidSavedPasswords": true})",
         "неизвестный ключ «ForbidSavedPasswords» - опечатка в политике не должна молча ничего не запрещать"},
        {R"({"forbidLocalTerminal": 1})", "«forbidLocalTerminal» должен быть true или false"},
        {R"({"settings": []})", "«settings» должен быть объектом"},
        {R"({"allowedHosts": "a.example"})", "«allowedHosts» должен быть списком адресов"},
        {R"({"allowedHosts": [1]})", "в «allowedHosts» только строки"},
        {R"({"allowedHosts": ["  "]})", "пустой адрес в «allowedHosts»"},
        {R"({"allowedHosts": ["10.0.0.0/33"]})", "«10.0.0.0/33»: маска подсети от 0 до 32"},
        // Keys are visited in byte order: "allowedHosts" fails before "zzz".
        {R"({"zzz": 1, "allowedHosts": ["a*b"]})", "«a*b»: звёздочка допустима только как «*» или «*.домен»"},
    };
    // A valid source elsewhere keeps what it forces; its lifting values do not count.
    write_values(Json{{"ForbidSavedPasswords", dword(0)}, {"ActionLog", dword(1)}});
    for (const auto& [text, want] : cases) {
        write("policy.json", text);
        auto p = load_policy();
        ASSERT_TRUE(p.error) << text;
        EXPECT_EQ(p.error->rfind(label("policy.json") + ": " + want, 0), 0u) << *p.error;
        EXPECT_TRUE(p.error->ends_with(std::string("; ") + std::string(kFailClosedNote))) << *p.error;
        EXPECT_TRUE(p.fail_closed);
        EXPECT_TRUE(p.sources.empty());
        EXPECT_TRUE(p.forbid_local_terminal && p.forbid_saved_passwords && p.forbid_session_recording &&
                    p.forbid_legacy_ssh_algorithms && p.require_master_password);
        EXPECT_EQ(p.allowed_hosts, std::vector<std::string>{});
        EXPECT_EQ(p.settings, (Json{{"actionLog", true}}));
        auto refusal = match_allowed_hosts(p, "anything.example");
        ASSERT_TRUE(refusal);
        EXPECT_EQ(*refusal, "подключение к «anything.example» запрещено: политика администратора не применена - " + *p.error);
        EXPECT_EQ(policy_to_json(p)["error"], *p.error);
    }
}

TEST_F(PolicyLoad, LaterSourcesOverrideEarlierOnesKeyByKey) {
    write("policy.json", R"({"forbidSavedPasswords": true, "allowedHosts": ["a.example"],
                             "settings": {"actionLogSyslog": {"enabled": true, "host": "x"}, "offline": true}})");
    write_values(Json{{"Policy", sz(R"({"settings": {"actionLogSyslog": {"host": "y"}}})")},
                      {"ForbidSavedPasswords", dword(0)},
                      {"AllowedHosts", multi({"b.example"})}});
    auto p = load_policy();
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_EQ(p.sources, (std::vector<std::string>{label("policy.json"), policy_value_label(), values_label()}));
    EXPECT_FALSE(p.forbid_saved_passwords);  // a later source lifts the prohibition
    EXPECT_EQ(p.allowed_hosts, std::vector<std::string>{"b.example"});  // lists are replaced, never united
    EXPECT_EQ(p.settings["actionLogSyslog"], (Json{{"host", "y"}}));  // replaced whole, not merged
    EXPECT_EQ(p.settings["offline"], true);
}

TEST_F(PolicyLoad, GroupPolicyValuesBecomeOneDocument) {
    write_values(Json{{"SyslogHost", sz("  log.example  ")},
                      {"SyslogProtocol", sz("TCP")},
                      {"Offline", dword(7)},
                      {"RequireMasterPassword", dword(1)},
                      {"AllowedHosts", multi({"  ", "", std::string("a.example\0b.example", 19)})}});
    auto p = load_policy();
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_EQ(p.sources, std::vector<std::string>{values_label()});
    EXPECT_EQ(p.settings, Json::parse(R"({"actionLogSyslog":{"enabled":true,"host":"log.example","port":514,"protocol":"udp"},
                                          "offline":true})"));
    EXPECT_TRUE(p.require_master_password);
    EXPECT_EQ(p.allowed_hosts, (std::vector<std::string>{"a.example", "b.example"}));

    write_values(Json{{"SyslogHost", sz("log.example")}, {"SyslogProtocol", sz(" tcp ")}, {"SyslogPort", dword(6514)}});
    EXPECT_EQ(load_policy().settings["actionLogSyslog"],
              Json::parse(R"({"enabled":true,"host":"log.example","port":6514,"protocol":"tcp"})"));

    write_values(Json{{"AllowedHosts", multi({" ", ""})}});
    auto blank = load_policy();
    ASSERT_TRUE(blank.allowed_hosts);
    EXPECT_TRUE(blank.allowed_hosts->empty());  // present but empty: every target refused

    write_values(Json{{"SyslogPort", dword(600)}});
    EXPECT_TRUE(load_policy().sources.empty());  // contributes nothing: source absent
}

TEST_F(PolicyLoad, AValueOfTheWrongTypeFailsWithTheRegistryCode) {
    write("policy.json", R"({"forbidLocalTerminal": true})");
    write_values(Json{{"ActionLog", sz("1")}, {"SyslogHost", dword(1)}});
    auto p = load_policy();
    const std::string strict = std::string("; ") + std::string(kFailClosedNote);
    EXPECT_EQ(p.error, values_label() + ": ActionLog: не прочитано (код 1630)" + strict);  // the first failing read ends it
    EXPECT_TRUE(p.fail_closed);

    write_values(Json{{"Policy", dword(1)}});
    EXPECT_EQ(load_policy().error, policy_value_label() + ": Policy: не прочитано (код 1630)" + strict);

    write_values(Json{{"Offline", Json{{"type", "dword"}, {"value", -1}}}});
    EXPECT_EQ(load_policy().error, values_label() + ": Offline: не прочитано (код 13)" + strict);

    write_values(Json{{"Policy", sz("")}});
    auto empty = load_policy();
    ASSERT_TRUE(empty.error);
    EXPECT_EQ(empty.error->rfind(policy_value_label() + ": не JSON: ", 0), 0u) << *empty.error;
}

TEST_F(PolicyLoad, ABrokenValuesFileIsOneErrorNamedByTheFile) {
    write("policy-values.json", "{");
    auto p = load_policy();
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->rfind(label("policy-values.json") + ": не JSON: ", 0), 0u) << *p.error;
    write("policy-values.json", "[]");
    EXPECT_EQ(load_policy().error,
              label("policy-values.json") + ": ожидался объект JSON; " + std::string(kFailClosedNote));
}

// The permission cases: a file that anyone but the administrator could change is not
// applied, and as it is there the strictest reading holds; the other file's forced
// settings stay forced.
void expect_strictest(const AdminPolicy& p) {
    EXPECT_TRUE(p.fail_closed);
    EXPECT_TRUE(p.forbid_local_terminal && p.forbid_saved_passwords && p.forbid_session_recording &&
                p.forbid_legacy_ssh_algorithms && p.require_master_password);
    EXPECT_EQ(p.allowed_hosts, std::vector<std::string>{});
    ASSERT_TRUE(p.error);
    EXPECT_TRUE(p.error->ends_with(std::string("; ") + std::string(kFailClosedNote))) << *p.error;
}

TEST_F(PolicyLoad, AFileOwnedByAnotherUserGivesTheStrictestReading) {
    write("policy.json", R"({"forbidLocalTerminal": true})");
    ASSERT_EQ(::chown(file("policy.json").c_str(), kOther, 0), 0);
    write_values(Json{{"ActionLog", dword(1)}});
    auto p = load_policy();
    EXPECT_EQ(p.error, fmt::format("{0}: не применён - файл может изменить не только администратор: {0}: владелец uid 65534, "
                                   "а не администраторы или система; {1}",
                                   label("policy.json"), kFailClosedNote));
    expect_strictest(p);
    EXPECT_EQ(p.settings, (Json{{"actionLog", true}}));
}

TEST_F(PolicyLoad, WhoMayChangeTheFileDecides) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> arrange;
        std::optional<std::string> reason;  // nullopt: the file is applied
    };
    const Case cases[] = {
        {"group root may write", [](const fs::path& f) { ::chmod(f.c_str(), 0664); }, std::nullopt},
        {"another group may write",
         [](const fs::path& f) {
             ASSERT_EQ(::chown(f.c_str(), 0, kOther), 0);
             ::chmod(f.c_str(), 0664);
         },
         "изменить может gid 65534"},
        {"another group may only read",
         [](const fs::path& f) {
             ASSERT_EQ(::chown(f.c_str(), 0, kOther), 0);
             ::chmod(f.c_str(), 0644);
         },
         std::nullopt},
        {"everyone may write", [](const fs::path& f) { ::chmod(f.c_str(), 0646); }, "изменить может все пользователи"},
        {"an ACL entry lets a user write", [](const fs::path& f) { setfacl("u:65534:rw", f); }, "изменить может uid 65534"},
        {"an ACL entry lets a group append", [](const fs::path& f) { setfacl("g:65534:w", f); }, "изменить может gid 65534"},
        {"an ACL entry only lets a user read", [](const fs::path& f) { setfacl("u:65534:r", f); }, std::nullopt},
        {"the mask takes the write right away", [](const fs::path& f) { setfacl("u:65534:rw,m::r", f); }, std::nullopt},
        {"an ACL entry for root may write", [](const fs::path& f) { setfacl("u:0:rw", f); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("policy.json", R"({"forbidSavedPasswords": true})");
        c.arrange(file("policy.json"));
        auto p = load_policy();
        if (!c.reason) {
            EXPECT_EQ(p.error, std::nullopt);
            EXPECT_TRUE(p.forbid_saved_passwords);
            EXPECT_FALSE(p.fail_closed);
            EXPECT_FALSE(p.forbid_local_terminal);
        } else {
            EXPECT_EQ(p.error, fmt::format("{0}: не применён - файл может изменить не только администратор: {0}: {1}; {2}",
                                           label("policy.json"), *c.reason, kFailClosedNote));
            expect_strictest(p);
        }
        fs::remove(file("policy.json"));
    }
}

TEST_F(PolicyLoad, AFolderOthersCanChangeRefusesBothFiles) {
    write("policy.json", R"({"forbidLocalTerminal": true})");
    write_values(Json{{"ForbidSavedPasswords", dword(1)}});
    ::chmod(machine.c_str(), 0757);
    auto p = load_policy();
    std::string reason = fmt::format("{}: изменить может все пользователи", machine.string());
    EXPECT_EQ(p.error, fmt::format("{0}: не применён - файл может изменить не только администратор: {2}; "
                                   "{1}: не применён - файл может изменить не только администратор: {2}; {3}",
                                   label("policy.json"), label("policy-values.json"), reason, kFailClosedNote));
    expect_strictest(p);
    EXPECT_TRUE(p.sources.empty());

    ::chmod(machine.c_str(), 0755);
    ASSERT_EQ(::chown(machine.c_str(), kOther, 0), 0);
    auto owned = load_policy();
    ASSERT_TRUE(owned.error);
    EXPECT_NE(owned.error->find(machine.string() + ": владелец uid 65534"), std::string::npos) << *owned.error;
    EXPECT_TRUE(owned.fail_closed);
}

// A link, or anything but a plain file, in a file's place is not applied, and the
// allow-list of the other file does not stand in for what it held: the strictest
// reading holds.
TEST_F(PolicyLoad, ALinkOrAFolderInPlaceOfTheFileGivesTheStrictestReading) {
    tmp.write("elsewhere.json", R"({"forbidLocalTerminal": true})");
    fs::create_symlink(tmp.path() / "elsewhere.json", file("policy.json"));
    write_values(Json{{"AllowedHosts", multi({"a.example"})}});
    auto p = load_policy();
    EXPECT_EQ(p.error, label("policy.json") + ": не применён - это символическая ссылка, а не сам файл; " +
                           std::string(kFailClosedNote));
    expect_strictest(p);
    EXPECT_TRUE(p.sources.empty());

    fs::remove(file("policy.json"));
    fs::create_directory(file("policy.json"));
    auto folder = load_policy();
    EXPECT_EQ(folder.error, label("policy.json") + ": не применён - это не обычный файл; " + std::string(kFailClosedNote));
    expect_strictest(folder);
}

TEST_F(PolicyLoad, AFileThatIsNotUtf8IsNotRead) {
    write("policy.json", "{\"settings\": {\"x\": \"\xff\"}}");
    auto p = load_policy();
    EXPECT_EQ(p.error, label("policy.json") + ": не прочитан: файл не в кодировке UTF-8; " + std::string(kFailClosedNote));
    EXPECT_TRUE(p.fail_closed);
}

}  // namespace
