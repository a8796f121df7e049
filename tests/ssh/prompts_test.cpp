// The questions to the user: the events they emit, the answers that reach them, and
// the pause clock held while they wait.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "host/host.hpp"
#include "ssh/connection.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/prompts.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace vornik;
using namespace vornik::ssh;
using namespace std::chrono_literals;

namespace {

// Records events; lets the test wait (bounded) until one has arrived.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Json>> seen;
    EmitFn emitter() {
        return [this](std::string_view name, const Json& payload) {
            std::lock_guard l(mutex);
            seen.emplace_back(std::string(name), payload);
            cv.notify_all();
        };
    }
    Json wait_for(std::size_t n) {
        std::unique_lock l(mutex);
        if (!cv.wait_for(l, 10s, [&] { return seen.size() >= n; })) return Json();
        return seen[n - 1].second;
    }
};

template <typename T>
std::future<T> start(asio::awaitable<T> a) {
    return asio::co_spawn(Runtime::instance().io(), std::move(a), asio::use_future);
}

}  // namespace

TEST(HostKeyQuestion, EventCarriesTheQuestionAndTheAnswerReachesTheWaiter) {
    Events ev;
    auto table = std::make_shared<HostKeyTable>();
    auto ask = host_key_asker(ev.emitter(), table, "sess-1");
    HostKeyQuestion q{"10.0.0.5:22", "SHA256:new", "SHA256:old", "changed"};
    auto answer = start(ask(q));
    Json payload = ev.wait_for(1);
    ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(ev.seen[0].first, "session-hostkey");
    EXPECT_EQ(payload["id"], "sess-1");
    EXPECT_EQ(payload["host"], "10.0.0.5:22");
    EXPECT_EQ(payload["fingerprint"], "SHA256:new");
    EXPECT_EQ(payload["previous"], "SHA256:old");
    EXPECT_EQ(payload["kind"], "changed");
    std::string rid = payload["requestId"];
    EXPECT_EQ(rid.size(), 36u);
    answer_host_key(*table, "not-asked", true);  // unknown ids change nothing
    EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
    answer_host_key(*table, rid, true);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    answer_host_key(*table, rid, false);  // a repeated answer is ignored
    EXPECT_TRUE(table->lock_or_recover()->empty());
}

TEST(HostKeyQuestion, OpenQuestionHoldsThePauseClockAndRefusalStoresNothing) {
    test::TempDir dir;
    auto storage = file_known_hosts_storage((dir / "known_hosts.json").string());
    Events ev;
    auto table = std::make_shared<HostKeyTable>();
    auto clock = PauseClock::create();
    HostKeyCheck check{"h:22", storage, host_key_asker(ev.emitter(), table, "s"), clock, {}};
    // A key blob in Base64: its fingerprint is what gets asked about. The check runs on
    // after this line, so the text lives beside it rather than as a temporary.
    const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    auto accepted = start(check_host_key(check, key));
    Json payload = ev.wait_for(1);
    ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(payload["kind"], "new");
    EXPECT_EQ(payload["previous"], "");
    EXPECT_TRUE(clock->paused_total().second);
    answer_host_key(*table, payload["requestId"], false);
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(accepted.get());
    EXPECT_FALSE(clock->paused_total().second);
    EXPECT_TRUE(read_known_hosts(storage).empty());
}

TEST(SecretPrompt, AnswersArriveAndANewerPromptOrTeardownEndsTheOlder) {
    Events ev;
    auto table = std::make_shared<PromptTable>();
    auto ask = secret_prompter(ev.emitter(), table, "s1");
    std::vector<Prompt> prompts{{"Code: ", true}};
    auto first = start(ask(prompts));
    Json payload = ev.wait_for(1);
    EXPECT_EQ(ev.seen[0].first, "session-ki");
    EXPECT_EQ(payload, (Json{{"id", "s1"}, {"prompts", Json::array({Json{{"echo", true}, {"prompt", "Code: "}}})}}));
    auto second = start(ask(prompts));
    ev.wait_for(2);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(first.get().empty());  // replaced: the older waiter gets nothing
    answer_prompt(*table, "s1", {"123456"});
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), std::vector<std::string>{"123456"});
    auto third = start(ask(prompts));
    ev.wait_for(3);
    answer_prompt(*table, "other", {"x"});
    drop_prompt(*table, "s1");
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(third.get().empty());
}

TEST(KnownHostsImport, OpenSshLinesBecomeEntriesAndTheStoreWins) {
    test::TempDir dir;
    auto path = (dir / "known_hosts.json").string();
    auto storage = file_known_hosts_storage(path);
    const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    const std::string other = "AAAAC3NzaC1lZDI1NTE5AAAAIBbBbBbBbBbBbBbBbBbBbBbBbBbBbBbBbBbBbBbBbBbB";
    ASSERT_TRUE(remember_host_key(storage, "kept:22", "SHA256:mine"));
    std::string text = "[10.0.0.5]:2222,gate ssh-ed25519 " + key + " comment\r\n" +
                       "|1|hashed= ssh-ed25519 " + key + "\n" +
                       "# a comment\n" +
                       "two fields\n" +
                       "[bare] ssh-ed25519 " + key + "\n" +
                       "kept,gate ssh-ed25519 " + other + "\n" +
                       "@cert-authority *.example ssh-ed25519 " + key + "\n";
    auto n = import_known_hosts_text(storage, text);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3u);
    auto fp = host_key_fingerprint(key);
    std::map<std::string, std::string> got;
    for (auto& h : read_known_hosts(storage)) got[h.host] = h.fingerprint;
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"10.0.0.5:2222", fp}, {"gate:22", fp}, {"bare", fp}, {"kept:22", "SHA256:mine"}}));
    auto again = import_known_hosts_text(storage, text);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_TRUE(forget_known_host(storage, "bare"));
    EXPECT_FALSE(forget_known_host(storage, "bare"));
}

TEST(KnownHostsStore, NonObjectStoreIsLeftAloneAndListsNothing) {
    test::TempDir dir;
    auto path = (dir / "known_hosts.json").string();
    std::ofstream(path) << "[1,2]";
    auto storage = file_known_hosts_storage(path);
    EXPECT_TRUE(read_known_hosts(storage).empty());
    EXPECT_FALSE(forget_known_host(storage, "x:22"));
    auto n = import_known_hosts_text(storage, "h ssh-ed25519 AAAA\n");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "[1,2]");
}

namespace {
// A host whose "interface" answers every question at once through the real tables.
struct AnsweringHost : host::HeadlessHost {
    std::shared_ptr<app::AppState> state;
    std::vector<std::string> names;
    void emit(std::string_view event, const Json& payload) override {
        names.emplace_back(event);
        if (event == "session-hostkey") answer_host_key(*state->pending_host_keys, payload["requestId"], true);
        if (event == "session-ki") answer_prompt(*state->pending_prompts, payload["id"], {"typed"});
    }
};
}  // namespace

TEST(InteractiveContext, QuestionsTravelThroughTheApplicationsTables) {
    AnsweringHost host;
    app::App application(host);
    host.state = std::make_shared<app::AppState>(4);
    application.manage(host.state);
    auto conn = SshConnection::create("srv", {}, nullptr);
    auto ctx = interactive_connect_context(application, "tab", *conn);
    ASSERT_TRUE(ctx.host_key_ask && ctx.prompt && ctx.handler);
    EXPECT_EQ(ctx.handler->remote_forwards, conn->remote_forwards);
    HostKeyQuestion q{"h:22", "SHA256:x", "", "new"};
    EXPECT_TRUE(test::run_co((*ctx.host_key_ask)(q)));
    std::vector<Prompt> prompts{{"Code: ", false}};
    EXPECT_EQ(test::run_co((*ctx.prompt)(prompts)), std::vector<std::string>{"typed"});
    EXPECT_EQ(host.names, (std::vector<std::string>{"session-hostkey", "session-ki"}));
    EXPECT_TRUE(host.state->pending_host_keys->lock_or_recover()->empty());
    EXPECT_TRUE(host.state->pending_prompts->lock_or_recover()->empty());
}
