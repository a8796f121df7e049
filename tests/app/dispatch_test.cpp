#include <future>
#include <mutex>
#include <thread>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "commands/register.hpp"

using namespace vornik;
using namespace vornik::app;
namespace p = vornik::app::param;
using namespace std::chrono_literals;

namespace {

struct ContractRow {
    const char* name;
    CommandKind kind;
    const char* signature;
};

const ContractRow kContract[] = {
#include "command_contract.inc"
};

// The reply of one call: ok flag and JSON text, or nothing when it never came.
struct Answer {
    bool ok = false;
    std::string text;
    Json value() const { return Json::parse(text); }
};

struct Harness {
    host::HeadlessHost host;
    App app{host};
    CommandTable table;

    std::optional<Answer> call(std::string name, Payload payload, std::chrono::milliseconds bound = 5s) {
        auto p = std::make_shared<std::promise<Answer>>();
        auto f = p->get_future();
        auto count = std::make_shared<std::atomic<int>>(0);
        CommandRequest req{std::move(name), std::move(payload), WindowRef{"main"},
                           CommandReply([p, count](bool ok, std::string t) {
                               if (count->fetch_add(1) == 0) p->set_value(Answer{ok, std::move(t)});
                           })};
        handle_request(table, app, std::move(req));
        if (f.wait_for(bound) != std::future_status::ready) return std::nullopt;
        return f.get();
    }
};

TEST(CommandContract, TheTableHas174DistinctNames) {
    std::set<std::string> names;
    int sync = 0;
    for (const auto& row : kContract) {
        names.insert(row.name);
        sync += row.kind == CommandKind::Sync;
    }
    EXPECT_EQ(names.size(), 174u);
    EXPECT_EQ(sync, 85);
}

// Object members named but not typed in the contract are the owning area's choice.
std::string contract_form(const std::string& registered, const std::string& contract) {
    if (contract.find(":obj{") != std::string::npos) return registered;
    std::string out;
    std::size_t i = 0;
    while (i < registered.size()) {
        auto brace = registered.find(":obj{", i);
        if (brace == std::string::npos) {
            out += registered.substr(i);
            break;
        }
        out += registered.substr(i, brace + 4 - i);
        i = registered.find('}', brace) + 1;
    }
    return out;
}

TEST(CommandContract, EveryRegisteredCommandMatchesItsRow) {
    CommandTable table = commands::build_command_table();
    ASSERT_FALSE(table.entries().empty());
    for (const CommandEntry* e : table.entries()) {
        const ContractRow* row = nullptr;
        for (const auto& r : kContract)
            if (e->name == r.name) row = &r;
        ASSERT_NE(row, nullptr) << e->name << " is not in the contract";
        EXPECT_EQ(e->kind, row->kind) << e->name;
        EXPECT_EQ(contract_form(e->signature, row->signature), row->signature) << e->name;
    }
}

TEST(Dispatch, UnknownNamesAreNotFound) {
    Harness h;
    h.table = commands::build_command_table();
    for (const char* name : {"App_platform", "app_platform ", "app", ""}) {
        auto a = h.call(name, Json::object());
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->value(), fmt::format("Command {} not found", name));
    }
    auto a = h.call("app_platform", Json{{"ignored", 1}});
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->value(), "linux");
}

// A table of bad calls and the exact refusal texts. The commands are test doubles
// carrying real rows' parameters, so the texts are checked for every decoder.
TEST(Dispatch, DecodingFailuresHaveTheExactTexts) {
    Harness h;
    auto ok = [](auto&&...) -> Result<Json> { return Json("ran"); };
    h.table.sync("tools_port_test", params(p::Text{"host"}, p::U16{"port"}, p::OptU64{"timeoutMs"}), ok);
    h.table.sync("windows_nudge_group", params(p::Texts{"members"}, p::I32{"dx"}, p::I32{"dy"}), ok);
    h.table.sync("vnc_attach", params(p::Text{"id"}, p::Channel{"onFrame"}), ok);
    h.table.sync("rdp_wheel", params(p::Text{"id"}, p::Bool{"vertical"}, p::I16{"delta"}), ok);
    h.table.sync("backup_import", params(p::U64List{"acceptedProxyCommands"}), ok);
    h.table.sync("tools_diff", params(p::Object{"a", {{"sessionId", p::Object::Kind::OptText}, {"path", p::Object::Kind::Text}}}), ok);
    h.table.sync("docker_logs_cancel", params(p::State{}, p::Text{"id"}), ok);

    struct Case {
        const char* cmd;
        Payload payload;
        std::string want;  // empty: the call succeeds
    };
    const std::string pt = "invalid args `port` for command `tools_port_test`: ";
    const Case cases[] = {
        {"tools_port_test", Json{{"host", "h"}}, pt + "command tools_port_test missing required key port"},
        {"tools_port_test", Json{{"host", "h"}, {"port", 70000}}, pt + "invalid value: integer `70000`, expected u16"},
        {"tools_port_test", Json{{"host", "h"}, {"port", -1}}, pt + "invalid value: integer `-1`, expected u16"},
        {"tools_port_test", Json{{"host", "h"}, {"port", 80.5}}, pt + "invalid type: floating point `80.5`, expected u16"},
        {"tools_port_test", Json{{"host", "h"}, {"port", 80.0}}, pt + "invalid type: floating point `80.0`, expected u16"},
        {"tools_port_test", Json{{"host", "h"}, {"port", "80"}}, pt + "invalid type: string \"80\", expected u16"},
        {"tools_port_test", Json{{"host", "h"}, {"port", nullptr}}, pt + "invalid type: null, expected u16"},
        {"tools_port_test", Json{{"host", "h"}, {"port", 22}, {"timeoutMs", nullptr}}, ""},
        {"tools_port_test", Json{{"host", "h"}, {"port", 22}, {"timeoutMs", true}},
         "invalid args `timeoutMs` for command `tools_port_test`: invalid type: boolean `true`, expected u64"},
        // Two wrong arguments: only the first in table order is named.
        {"tools_port_test", Json{{"host", 5}, {"port", "x"}},
         "invalid args `host` for command `tools_port_test`: invalid type: integer `5`, expected a string"},
        {"tools_port_test", Json::array(), "invalid args `host` for command `tools_port_test`: command tools_port_test missing required key host"},
        {"tools_port_test", RawPayload{{1, 2}},
         "invalid args `host` for command `tools_port_test`: command tools_port_test expected a value for key host but the IPC call used a bytes payload"},
        {"windows_nudge_group", Json{{"members", Json::array({"a", 1})}, {"dx", 0}, {"dy", 0}},
         "invalid args `members` for command `windows_nudge_group`: invalid type: integer `1`, expected a string"},
        {"windows_nudge_group", Json{{"members", "a"}, {"dx", 0}, {"dy", 0}},
         "invalid args `members` for command `windows_nudge_group`: invalid type: string \"a\", expected a sequence"},
        {"windows_nudge_group", Json{{"members", Json::array()}, {"dx", 2147483648LL}, {"dy", 0}},
         "invalid args `dx` for command `windows_nudge_group`: invalid value: integer `2147483648`, expected i32"},
        {"windows_nudge_group", Json{{"members", Json::array()}, {"dx", -2147483648LL}, {"dy", 0}}, ""},
        {"vnc_attach", Json{{"id", "x"}, {"onFrame", "__CHANNEL__:7"}}, ""},
        {"vnc_attach", Json{{"id", "x"}, {"onFrame", "channel:7"}}, "invalid args `onFrame` for command `vnc_attach`: invalid channel string"},
        {"vnc_attach", Json{{"id", "x"}, {"onFrame", "__CHANNEL__:4294967296"}}, "invalid args `onFrame` for command `vnc_attach`: invalid channel ID"},
        {"vnc_attach", Json{{"id", "x"}, {"onFrame", "__CHANNEL__:"}}, "invalid args `onFrame` for command `vnc_attach`: invalid channel ID"},
        {"vnc_attach", Json{{"id", "x"}, {"onFrame", "__CHANNEL__:1x"}}, "invalid args `onFrame` for command `vnc_attach`: invalid channel ID"},
        {"rdp_wheel", Json{{"id", "x"}, {"vertical", 1}, {"delta", 0}},
         "invalid args `vertical` for command `rdp_wheel`: invalid type: integer `1`, expected a boolean"},
        {"rdp_wheel", Json{{"id", "x"}, {"vertical", true}, {"delta", -32769}},
         "invalid args `delta` for command `rdp_wheel`: invalid value: integer `-32769`, expected i16"},
        {"backup_import", Json{{"acceptedProxyCommands", {1, -2}}},
         "invalid args `acceptedProxyCommands` for command `backup_import`: invalid value: integer `-2`, expected u64"},
        {"tools_diff", Json{{"a", {{"path", "/x"}}}}, ""},
        {"tools_diff", Json{{"a", {{"path", "/x"}, {"sessionId", nullptr}}}}, ""},
        {"tools_diff", Json{{"a", {{"sessionId", "s"}}}}, "invalid args `a` for command `tools_diff`: missing field `path`"},
        {"tools_diff", Json{{"a", {{"path", 1}}}},
         "invalid args `a` for command `tools_diff`: invalid type: integer `1`, expected a string"},
        {"tools_diff", Json{{"a", {1}}}, "invalid args `a` for command `tools_diff`: invalid type: sequence, expected a map"},
        {"docker_logs_cancel", Json{{"id", "x"}},
         "state not managed for field `state` on command `docker_logs_cancel`. You must call `.manage()` before using this command"},
    };
    for (const auto& c : cases) {
        auto a = h.call(c.cmd, c.payload);
        ASSERT_TRUE(a) << c.cmd;
        if (c.want.empty()) {
            EXPECT_TRUE(a->ok) << c.cmd << ": " << a->text;
        } else {
            EXPECT_FALSE(a->ok) << c.cmd;
            EXPECT_EQ(a->value(), c.want);
        }
    }
}

TEST(Dispatch, JsonArgumentsPassNullButNotAMissingKey) {
    Harness h;
    h.table.sync("layout_set", params(p::JsonValue{"tabs"}), [](Json tabs) -> Result<Json> { return Json{{"got", tabs}}; });
    auto a = h.call("layout_set", Json{{"tabs", nullptr}});
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->value(), Json({{"got", nullptr}}));
    auto m = h.call("layout_set", Json::object());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value(), "invalid args `tabs` for command `layout_set`: command layout_set missing required key tabs");
}

TEST(Dispatch, AsyncCommandsDecodeAndAnswerFromTheirTask) {
    Harness h;
    std::atomic<bool> returned{false};
    h.table.async("tools_trace", params(p::Text{"host"}, p::OptU8{"hops"}),
                  [&](std::string host, std::optional<std::uint8_t> hops) -> asio::awaitable<Result<Json>> {
                      co_return Json{{"host", host}, {"hops", hops ? Json(*hops) : Json(nullptr)}};
                  });
    auto a = h.call("tools_trace", Json{{"host", "x"}});
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->value(), Json({{"host", "x"}, {"hops", nullptr}}));
    auto bad = h.call("tools_trace", Json{{"host", "x"}, {"hops", 256}});
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->ok);
    EXPECT_EQ(bad->value(), "invalid args `hops` for command `tools_trace`: invalid value: integer `256`, expected u8");
}

// File-heavy commands leave the calling (window) thread at once, decode inside the
// call, and run one at a time in call order.
TEST(Dispatch, BlockingCommandsRunOffTheCallerInCallOrder) {
    Harness h;
    std::mutex m;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    h.table.blocking("layout_set", params(p::U32{"n"}), [&](std::uint32_t n) -> Result<Json> {
        std::lock_guard lock(m);
        order.push_back(static_cast<int>(n));
        threads.insert(std::this_thread::get_id());
        return Json(n);
    });
    EXPECT_EQ(h.table.find("layout_set")->kind, CommandKind::Async);
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 200; ++i) {
        auto p = std::make_shared<std::promise<Answer>>();
        answers.push_back(p->get_future());
        CommandRequest req{"layout_set", Payload(Json{{"n", i}}), WindowRef{"main"},
                           CommandReply([p](bool ok, std::string t) { p->set_value(Answer{ok, std::move(t)}); })};
        handle_request(h.table, h.app, std::move(req));
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(answers[i].wait_for(10s), std::future_status::ready);
        EXPECT_EQ(answers[i].get().value(), i);
    }
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    auto bad = h.call("layout_set", Json{{"n", "x"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->value(), "invalid args `n` for command `layout_set`: invalid type: string \"x\", expected u32");
}

TEST(Dispatch, HandlerErrorsPassThroughUnchangedIncludingObjects) {
    Harness h;
    h.table.async("session_open_ssh", params(p::JsonValue{"p"}), [](Json) -> asio::awaitable<Result<Json>> {
        co_return std::unexpected(Error::with_value("x", Json{{"message", "нет"}, {"phase", "connect"}}));
    });
    h.table.sync("servers_delete", params(p::Text{"id"}), [](std::string) -> Result<Json> { return fail("файл не читается"); });
    auto a = h.call("session_open_ssh", Json{{"p", Json::object()}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value(), Json({{"message", "нет"}, {"phase", "connect"}}));
    auto b = h.call("servers_delete", Json{{"id", "1"}});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->value(), "файл не читается");
}

TEST(Dispatch, UnserializableResultIsAFailureNotASilence) {
    Harness h;
    h.table.sync("clipboard_read", params(), []() -> Result<Json> { return Json(std::string("\xFF")); });
    auto a = h.call("clipboard_read", Json::object());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_TRUE(a->value().is_string());
}

}  // namespace
