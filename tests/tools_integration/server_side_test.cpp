// The tools run on a session's server: the harness sshd logs the /bin/sh user in with
// a PATH that holds only the programs a case wants, so each branch of the scripts
// (nc, bash under timeout, getent, tracepath, curl, wget, none) runs for real.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "app/app_state.hpp"
#include "harness/sshd.hpp"
#include "monitor/platform.hpp"
#include "peers.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "store/store_fixture.hpp"
#include "support/run_co.hpp"
#include "term/session.hpp"
#include "tools/tools.hpp"

using namespace vornik;
using namespace vornik::test;

namespace {

class ServerSide : public StoreTest {
protected:
    void TearDown() override {
        for (auto& c : connections) c->raise_close_signal();
        for (auto& id : ids) monitor::forget_platform(id);
        StoreTest::TearDown();
    }

    // A session whose server sees only `programs` (linked from this machine) on PATH.
    std::string open_with(const std::vector<std::string>& programs, const std::map<std::string, std::string>& scripts = {}) {
        auto bin = std::make_unique<TempDir>();
        ::chmod(bin->path().c_str(), 0755);
        for (auto& [name, body] : scripts) {
            std::ofstream(*bin / name) << body;
            ::chmod((*bin / name).c_str(), 0755);
        }
        for (auto& p : programs) {
            auto real = run_ok({"sh", "-c", "command -v " + p});
            real.erase(real.find_last_not_of("\n") + 1);
            std::filesystem::create_symlink(real, *bin / p);
        }
        SshdOptions o;
        o.extra_config = fmt::format("Match User vornikpw\n    SetEnv PATH={}\n", bin->path().string());
        auto sshd = Sshd::start(o);
        if (!sshd || !sshd->password_user()) return {};
        auto params = key_login(*sshd);
        params.user = "vornikpw";
        params.auth = ssh::AuthType::Password;
        params.auth_type_text = "password";
        params.password = ssh::Secret("vornik-test-pw");
        auto ctx = accepting_context(tmp);
        auto c = run_co(ssh::connect_ssh(params, ctx));
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        if (!c) return {};
        auto connection = ssh::SshConnection::create("srv-tools", {}, *c);
        auto shell = std::make_shared<term::SshShell>();
        shell->connection = connection;
        shell->stop = [](bool) {};
        std::string id = fmt::format("tools-{}-{}", ::getpid(), ids.size());
        term::register_session(state, id, std::make_shared<term::TerminalSession>(shell));
        connections.push_back(connection);
        ids.push_back(id);
        servers.push_back(std::move(sshd));
        bins.push_back(std::move(bin));
        return id;
    }

    TempDir tmp;
    std::vector<std::unique_ptr<Sshd>> servers;
    std::vector<std::unique_ptr<TempDir>> bins;
    std::vector<std::shared_ptr<ssh::SshConnection>> connections;
    std::vector<std::string> ids;
    std::shared_ptr<app::AppState> state_ptr = std::make_shared<app::AppState>(4);
    app::AppState& state = *state_ptr;
};

#define OPEN_OR_SKIP(var, ...)                                            \
    auto var = open_with(__VA_ARGS__);                                    \
    if (var.empty()) {                                                    \
        if (under_ci()) FAIL() << "no sshd with the /bin/sh user";        \
        GTEST_SKIP() << "no sshd with the /bin/sh user (needs root)";    \
    }

TEST_F(ServerSide, PortTestAndScanWithNcThenBashThenNothing) {
    Listener l;
    auto closed = closed_port();
    OPEN_OR_SKIP(nc, {"nc"});
    auto open = run_co(tools::port_test_on(state, nc, "127.0.0.1", l.port()));
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ(*open, (Json{{"ok", true}, {"host", "127.0.0.1"}, {"port", l.port()}, {"from", "server"}, {"tool", "nc"}}));
    auto shut = run_co(tools::port_test_on(state, nc, fmt::format("127.0.0.1:{}", closed), 1));
    EXPECT_EQ((*shut)["error"], "Порт закрыт или недоступен с сервера");
    auto lo = std::min(l.port(), closed), hi = std::max(l.port(), closed);
    if (hi - lo < 20) {
        auto scan = run_co(tools::port_scan_on(state, nc, "127.0.0.1", lo, hi));
        ASSERT_TRUE(scan) << scan.error().message();
        EXPECT_EQ((*scan)["open"], Json::array({l.port()}));
        EXPECT_EQ((*scan)["from_server"], true);
    }
    OPEN_OR_SKIP(bash, {"timeout", "bash"});
    auto by_bash = run_co(tools::port_test_on(state, bash, "127.0.0.1", l.port()));
    ASSERT_TRUE(by_bash) << by_bash.error().message();
    EXPECT_EQ((*by_bash)["tool"], "bash");
    EXPECT_EQ((*by_bash)["ok"], true);
    auto scan_bash = run_co(tools::port_scan_on(state, bash, "127.0.0.1", l.port(), l.port()));
    EXPECT_EQ((*scan_bash)["open"], Json::array({l.port()}));
    OPEN_OR_SKIP(none, {});
    EXPECT_EQ((*run_co(tools::port_test_on(state, none, "127.0.0.1", 1)))["error"], "На сервере нечем проверить порт: нет ни nc, ни bash");
    EXPECT_EQ((*run_co(tools::port_scan_on(state, none, "127.0.0.1", 1, 2)))["error"], "На сервере нечем проверить порты: нет ни nc, ни bash");
    EXPECT_EQ((*run_co(tools::trace_on(state, none, "127.0.0.1", 1)))["error"],
              "На сервере нечем построить маршрут: нет ни traceroute, ни tracepath");
    EXPECT_EQ((*run_co(tools::http_on(state, none, "127.0.0.1/", std::nullopt)))["error"], "На сервере нечем сделать запрос: нет ни curl, ни wget");
    EXPECT_EQ((*run_co(tools::dns_lookup_on(state, none, "localhost")))["error"], "На сервере нечем разрешить имя: нет ни getent, ни nslookup");
    // Refusals before anything runs.
    EXPECT_EQ(run_co(tools::port_test_on(state, nc, "a'b", 1)).error().message(), "В адресе есть символы, которых там быть не может");
    EXPECT_EQ(run_co(tools::port_test_on(state, "no-such", "h", 1)).error().message(), "Сессия не подключена");
}

TEST_F(ServerSide, LookupTraceAndHttpWithTheServersPrograms) {
    OPEN_OR_SKIP(id, {"getent", "awk", "sort", "tracepath", "curl"});
    auto look = run_co(tools::dns_lookup_on(state, id, "localhost."));
    ASSERT_TRUE(look) << look.error().message();
    EXPECT_EQ((*look)["tool"], "getent");
    EXPECT_EQ((*look)["name"], "localhost");
    auto addrs = (*look)["addresses"];
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), Json("127.0.0.1")), addrs.end()) << addrs;
    auto trace = run_co(tools::trace_on(state, id, "127.0.0.1", 3));
    ASSERT_TRUE(trace) << trace.error().message();
    EXPECT_EQ((*trace)["tool"], "tracepath");
    ASSERT_TRUE(trace->contains("hops")) << *trace;
    ScriptedHttp web;
    web.on("/x'y", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nX-Seen: 1\r\n\r\nbody a:1\n"); });
    auto http = run_co(tools::http_on(state, id, fmt::format("127.0.0.1:{}/x'y", web.port()), std::string("get")));
    ASSERT_TRUE(http) << http.error().message();
    EXPECT_EQ((*http)["url"], fmt::format("http://127.0.0.1:{}/x'y", web.port()));
    EXPECT_EQ((*http)["tool"], "curl");
    EXPECT_EQ((*http)["status"], 200);
    EXPECT_EQ((*http)["headers"][0], (Json{{"name", "X-Seen"}, {"value", "1"}}));
    auto refused = run_co(tools::http_on(state, id, fmt::format("127.0.0.1:{}/", closed_port()), std::nullopt));
    ASSERT_TRUE(refused);
    EXPECT_TRUE((*refused)["error"].get<std::string>().starts_with("Запрос не состоялся: curl: (7)")) << *refused;
}

TEST_F(ServerSide, WgetRedirectsReportTheLastAnswer) {
    OPEN_OR_SKIP(id, {"wget"});
    ScriptedHttp web;
    web.on("/a", [](const std::string&) { return std::string("HTTP/1.1 301 Moved\r\nLocation: /b\r\nX-First: 1\r\n\r\n"); });
    web.on("/b", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nX-Second: 2\r\n\r\nok"); });
    auto r = run_co(tools::http_on(state, id, fmt::format("http://127.0.0.1:{}/a", web.port()), std::nullopt));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["tool"], "wget");
    EXPECT_EQ((*r)["status"], 200);
    bool first = false, second = false;
    for (auto& h : (*r)["headers"]) {
        first = first || h["name"] == "X-First";
        second = second || h["name"] == "X-Second";
    }
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
}

// A Windows server as the tools see it: `ver` answers Windows, and the PowerShell
// stand-in answers the tools' plain -Command lines (recording each script it got).
TEST_F(ServerSide, WindowsServersGetPowerShellOrTheRefusals) {
    TempDir calls;
    ::chmod(calls.path().c_str(), 0777);
    std::map<std::string, std::string> scripts = {
        {"ver", "#!/bin/sh\nprintf '\\r\\nMicrosoft Windows [Version 10.0.20348.2340]\\r\\n'\n"},
        {"powershell", fmt::format("#!/bin/sh\n[ \"$3\" = -Command ] || exit 64\nprintf '%s\\n' \"$4\" >> {}/calls\n"
                                   "case \"$4\" in\n"
                                   "*Test-NetConnection*) printf 'TOOL=powershell\\r\\nR=open\\r\\n';;\n"
                                   "*Resolve-DnsName*) printf 'TOOL=powershell\\r\\nA=10.9.8.7\\r\\nA=10.9.8.7\\r\\n';;\n"
                                   "*tracert*) printf 'TOOL=tracert\\r\\n\\r\\n  1    <1 ms    <1 ms    <1 ms  192.168.1.1\\r\\n  2     *        *        *     "
                                   "Request timed out.\\r\\n';;\n"
                                   "esac\n",
                                   calls.path().string())},
    };
    OPEN_OR_SKIP(win, {}, scripts);
    auto port = run_co(tools::port_test_on(state, win, "127.0.0.1", 3389));
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_EQ((*port)["tool"], "powershell");
    EXPECT_EQ((*port)["ok"], true);
    auto look = run_co(tools::dns_lookup_on(state, win, "srv.example"));
    EXPECT_EQ((*look)["addresses"], Json::array({"10.9.8.7"}));
    auto trace = run_co(tools::trace_on(state, win, "10.0.0.1", 40));
    ASSERT_TRUE(trace) << trace.error().message();
    EXPECT_EQ((*trace)["tool"], "tracert");
    EXPECT_EQ((*trace)["hops"], Json::parse(R"([{"addr":"192.168.1.1","ms":1.0,"n":1},{"addr":null,"ms":null,"n":2}])"));
    EXPECT_EQ(run_co(tools::port_scan_on(state, win, "127.0.0.1", 1, 2)).error().message(),
              "Просмотр диапазона портов с Windows-сервера пока не поддержан");
    EXPECT_EQ(run_co(tools::http_on(state, win, "http://127.0.0.1/", std::nullopt)).error().message(),
              "HTTP-запрос с Windows-сервера пока не поддержан");
    std::ifstream in(calls / "calls");
    std::string seen((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(seen.find("Test-NetConnection -ComputerName '127.0.0.1' -Port 3389 -InformationLevel Quiet"), std::string::npos) << seen;
    EXPECT_NE(seen.find("tracert -d -h 30 -w 1000 '10.0.0.1'"), std::string::npos) << seen;
}

}  // namespace
