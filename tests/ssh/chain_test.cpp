// The hop chain: every check on every hop, in order, with the exact texts; and the
// reading of hop profiles with their fall-backs.
#include <gtest/gtest.h>

#include "ssh/chain.hpp"
#include "ssh/connection.hpp"
#include "store/hooks.hpp"

using namespace vornik;
using namespace vornik::ssh;

namespace {

struct Store {
    std::map<std::string, Json> profiles;
    ProfileLoader loader() const {
        return [this](std::string_view id) -> std::optional<Json> {
            auto it = profiles.find(std::string(id));
            if (it == profiles.end()) return std::nullopt;
            return it->second;
        };
    }
};

Json profile(const char* text) { return *parse_json(text); }

std::vector<std::string> ids_of(const HopChain& chain) {
    std::vector<std::string> out;
    for (auto& p : chain) out.push_back(p.value("id", ""));
    return out;
}

}  // namespace

TEST(HopChain, RefusalsNameTheFaultWithTheExactText) {
    struct Row {
        const char* what;
        std::map<std::string, const char*> profiles;
        std::string start;
        std::optional<std::vector<std::string>> allowed;
        bool forbid_local_terminal;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"SelfJump", {{"a", R"({"id":"a","host":"h","proxyJump":"a"})"}}, "a", {}, false, "Циклическая цепочка jump-хостов"},
        {"TwoStepCycle", {{"a", R"({"id":"a","host":"h","proxyJump":"b"})"}, {"b", R"({"id":"b","host":"g","proxyJump":"a"})"}},
         "a", {}, false, "Циклическая цепочка jump-хостов"},
        {"MissingTarget", {}, "x", {}, false, "Сервер из цепочки jump-хостов не найден"},
        {"JumpWithSpacesIsLookedUpAsWritten", {{"a", R"({"id":"a","host":"h","proxyJump":" b "})"}, {"b", R"({"id":"b","host":"g"})"}},
         "a", {}, false, "Сервер из цепочки jump-хостов не найден"},
        {"SerialTargetWithoutNames", {{"a", R"({"id":"a","connection":"serial"})"}}, "a", {}, false,
         "сервер - COM-порт, по SSH к нему не подключиться"},
        {"SerialJump", {{"a", R"({"id":"a","host":"h","proxyJump":"b"})"}, {"b", R"({"id":"b","name":"Консоль","connection":"serial"})"}},
         "a", {}, false, "Консоль - COM-порт и не может быть jump-хостом"},
        {"JumpOutsideAllowList", {{"a", R"({"id":"a","host":"ok.example","proxyJump":"b"})"}, {"b", R"({"id":"b","host":"bad.example"})"}},
         "a", std::vector<std::string>{"ok.example"}, false,
         "подключение к «bad.example» запрещено политикой администратора: разрешены только ok.example"},
        {"ProxyUnderAllowListWinsOverTerminalBan", {{"a", R"({"id":"a","host":"ok","name":"Шлюз","proxyCommand":"nc %h %p"})"}}, "a",
         std::vector<std::string>{"ok"}, true,
         "«Шлюз»: ProxyCommand запрещён - политика администратора ограничивает адреса, а ProxyCommand соединяется в обход этого списка"},
        {"ProxyUnderTerminalBan", {{"a", R"({"id":"a","host":"h","proxyCommand":"nc %h %p"})"}}, "a", {}, true,
         "«h»: ProxyCommand запрещён - политика администратора запрещает локальный терминал, а ProxyCommand - это команда на этой машине"},
        {"HostWithNulOnAJumpWithoutAList",
         {{"a", R"({"id":"a","host":"ok.example","proxyJump":"b"})"}, {"b", R"({"id":"b","host":"evil.test\u0000.corp"})"}},
         "a", {}, false,
         "адрес хоста «evil.test\\x00.corp» недопустим: нужно имя из латинских букв, цифр, «-», «_» и «.» или IP-адрес"},
        {"HostWithNulUnderAList", {{"a", R"({"id":"a","host":"evil.test\u0000.corp.example"})"}}, "a",
         std::vector<std::string>{"*.corp.example"}, false,
         "адрес хоста «evil.test\\x00.corp.example» недопустим: нужно имя из латинских букв, цифр, «-», «_» и «.» или IP-адрес"},
        // Saved before ports were checked: refused by name, never connected to 22.
        {"StoredPortOutOfRangeOnAJump", {{"a", R"({"id":"a","host":"h","proxyJump":"b"})"}, {"b", R"({"id":"b","name":"Шлюз","host":"g","port":70000})"}},
         "a", {}, false, "«Шлюз»: Поле port: порт должен быть целым числом от 1 до 65535"},
        {"StoredPortAsText", {{"a", R"({"id":"a","host":"h","port":"22"})"}}, "a", {}, false,
         "«h»: Поле port: порт должен быть целым числом от 1 до 65535"},
        {"ProxyOnAJumpHostIsCheckedToo", {{"a", R"({"id":"a","host":"h","proxyJump":"b"})"}, {"b", R"({"id":"b","host":"g","proxyCommand":"x"})"}},
         "a", {}, true,
         "«g»: ProxyCommand запрещён - политика администратора запрещает локальный терминал, а ProxyCommand - это команда на этой машине"},
    };
    for (const auto& row : rows) {
        Store s;
        for (auto& [id, text] : row.profiles) s.profiles[id] = profile(text);
        policy::AdminPolicy pol;
        pol.allowed_hosts = row.allowed;
        pol.forbid_local_terminal = row.forbid_local_terminal;
        auto r = resolve_connection_chain(row.start, s.loader(), pol);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error().message(), row.error) << row.what;
    }
}

TEST(HopChain, ChainRunsFromTargetToFirstHopAndStripsSecretsOnEveryHop) {
    Store s;
    s.profiles["c"] = profile(R"({"id":"c","host":"c.example","proxyJump":"b","password":"pw","passphrase":"pp"})");
    s.profiles["b"] = profile(R"({"id":"b","host":"b.example","proxyJump":"a","password":"pw2"})");
    s.profiles["a"] = profile(R"({"id":"a","host":"a.example","proxyJump":"","connection":"telnet","proxyCommand":"   "})");
    policy::AdminPolicy pol;
    pol.forbid_local_terminal = true;  // a blank proxy command is none
    auto open = resolve_connection_chain("c", s.loader(), pol);
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ(ids_of(*open), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ((*open)[0].value("password", ""), "pw");
    pol.forbid_saved_passwords = true;
    auto stripped = resolve_connection_chain("c", s.loader(), pol);
    ASSERT_TRUE(stripped);
    for (auto& hop : *stripped) {
        EXPECT_FALSE(hop.contains("password"));
        EXPECT_FALSE(hop.contains("passphrase"));
    }
    auto params = chain_params(*open);
    EXPECT_EQ(params.host, "c.example");
    ASSERT_EQ(params.jumps.size(), 2u);
    EXPECT_EQ(params.jumps.back().host, "a.example");  // reached first
}

// A saved password the locked vault keeps closed is said so, instead of a silent
// password prompt; without a vault, or when the secret is not the one the login
// uses, the chain goes on as before.
TEST(HopChain, ASecretTheLockedVaultKeepsIsSaidSo) {
    Store s;
    s.profiles["a"] = profile(R"({"id":"a","name":"db","host":"h","unopenedSecrets":["password"]})");
    s.profiles["k"] = profile(R"({"id":"k","host":"h","authType":"key","unopenedSecrets":["password"]})");
    policy::AdminPolicy pol;
    auto& hooks = store::hooks();
    hooks.master_password_enabled = [] { return true; };
    auto locked = resolve_connection_chain("a", s.loader(), pol);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(),
              "Хранилище паролей заблокировано: разблокируйте его мастер-паролем, чтобы войти на «db» с сохранённым паролем");
    auto key = resolve_connection_chain("k", s.loader(), pol);
    ASSERT_TRUE(key);
    EXPECT_FALSE((*key)[0].contains("unopenedSecrets"));
    hooks.master_password_enabled = [] { return false; };
    EXPECT_TRUE(resolve_connection_chain("a", s.loader(), pol));
    hooks = store::StoreHooks{};
}

TEST(HopChain, DisplayNameFallsBackFromNameToHostToServer) {
    EXPECT_EQ(server_display_name(profile(R"({"name":"Прод","host":"h"})")), "Прод");
    EXPECT_EQ(server_display_name(profile(R"({"name":"","host":"h"})")), "h");
    EXPECT_EQ(server_display_name(profile(R"({"name":5,"host":""})")), "сервер");
    EXPECT_EQ(server_display_name(Json::array()), "сервер");
}

TEST(HopProfile, WrongTypesFallBack) {
    struct Row {
        const char* json;
        std::uint16_t port;
        std::int64_t timeout;
        std::string user;
        std::string label;
    };
    const std::vector<Row> rows = {
        {R"({"host":"h"})", 22, 15, "root", "h"},
        {R"({"host":"h","port":2222,"connectTimeout":3,"username":""})", 2222, 3, "", "h:2222"},
        {R"({"host":"h","port":0,"connectTimeout":0})", 22, 15, "root", "h"},
        {R"({"host":"h","port":70000,"connectTimeout":-5})", 22, 15, "root", "h"},
        {R"({"host":"h","port":"2222","connectTimeout":2.5})", 22, 15, "root", "h"},
        {R"({"host":"h","connectTimeout":"10","username":7})", 22, 15, "root", "h"},
        {R"({"port":2222})", 2222, 15, "root", "?:2222"},
    };
    for (const auto& row : rows) {
        auto p = hop_params(profile(row.json));
        EXPECT_EQ(p.port, row.port) << row.json;
        EXPECT_EQ(p.connect_timeout.count(), row.timeout) << row.json;
        EXPECT_EQ(p.user, row.user) << row.json;
        EXPECT_EQ(hop_label(p), row.label) << row.json;
    }
}

TEST(HopProfile, SwitchesCountOnlyAsJsonTrueAndAuthTypeKeepsItsText) {
    auto p = hop_params(profile(R"({"host":"h","sshCompression":true,"sshLegacyAlgos":"true","authType":"Key","password":""})"));
    EXPECT_TRUE(p.compression);
    EXPECT_FALSE(p.legacy_algorithms);
    EXPECT_EQ(p.auth, AuthType::Password);
    EXPECT_EQ(p.auth_type_text, "Key");
    EXPECT_TRUE(p.password.empty());
    auto k = hop_params(profile(R"({"host":"h","authType":"key","agentKey":1})"));
    EXPECT_EQ(k.auth, AuthType::Key);
    EXPECT_FALSE(k.has_key_path);
    EXPECT_EQ(k.agent_key, "");
    EXPECT_EQ(hop_params(profile(R"({"authType":3})")).auth_type_text, "password");
    EXPECT_EQ(profile_known_hosts_key(profile(R"({"port":2222})")), ":2222");
    EXPECT_EQ(profile_known_hosts_key(profile(R"({"host":"10.0.0.5"})")), "10.0.0.5:22");
}

TEST(ConnectionHandle, CloseSignalReachesLateReceiversAndShellInputSlot) {
    auto c = SshConnection::create("id1", {}, nullptr);
    EXPECT_FALSE(c->close_raised());
    auto early = c->close_watch();
    EXPECT_FALSE(c->send_shell_input(ShellInput::bytes("x")));
    std::vector<ShellInput> got;
    c->set_shell_input([&](ShellInput in) { got.push_back(std::move(in)); return true; });
    EXPECT_TRUE(c->send_shell_input(ShellInput::resize(80, 24)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, ShellInput::Kind::Resize);
    c->raise_close_signal();
    EXPECT_TRUE(early.cancelled());
    EXPECT_TRUE(c->close_watch().cancelled());  // taken after the raise
    EXPECT_FALSE(c->use_scp());
    c->set_use_scp(true);
    EXPECT_EQ(c->use_scp(), true);
    c->remote_forwards->add(8080, 3000);
    EXPECT_EQ(c->remote_forwards->lookup(8080), 3000);
    c->remote_forwards->remove(8080);
    EXPECT_FALSE(c->remote_forwards->lookup(8080));
}
