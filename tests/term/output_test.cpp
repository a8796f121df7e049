#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "support/recording_host.hpp"
#include "term/output.hpp"

using namespace vornik;
using namespace vornik::term;
using namespace std::chrono_literals;

namespace {

struct CutCase {
    const char* name;
    std::string pending;
    bool at_end;
    std::string text;
    std::string left;
};

TEST(Utf8Cut, InvalidBytesAreAllDroppedInOneFlushAndIncompleteTailsWait) {
    const CutCase cases[] = {
        {"ascii", "hello", false, "hello", ""},
        {"ff in the middle", "ab\xFF" "cd", false, "abcd", ""},
        {"many bad sequences", "a\xFF\xFE" "b\xC0\xAF" "c\xED\xA0\x80" "d", false, "abcd", ""},
        {"split two-byte char", "x\xD0", false, "x", "\xD0"},
        {"split four-byte char", "\xF0\x9F\x98", false, "", "\xF0\x9F\x98"},
        {"tail dropped at end", "x\xD0", true, "x", ""},
        {"bad continuation ends a sequence", "\xE2\x82" "A", false, "A", ""},
        {"whole chars", "\xD0\xB6\xE2\x82\xAC", false, "\xD0\xB6\xE2\x82\xAC", ""},
    };
    for (const auto& c : cases) {
        std::string pending = c.pending, text;
        take_utf8_text(pending, text, c.at_end);
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(pending, c.left) << c.name;
    }
}

TEST(DroppedNotice, SizesReadInBytesKilobytesAndMegabytes) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {1023, "1023 Б"}, {1024, "1 КБ"}, {1'048'575, "1023 КБ"}, {1'048'576, "1.0 МБ"}, {1'572'864, "1.5 МБ"},
    };
    for (auto [n, want] : cases) EXPECT_EQ(dropped_size_text(n), want) << n;
    EXPECT_EQ(dropped_notice(1'048'576), "\r\n\x1b[33mчасть вывода пропущена (1.0 МБ)\x1b[0m\r\n");
}

TEST(Replay, KeepsTheLast256KiBFromACharacterBoundary) {
    std::string buf;
    append_replay(buf, std::string(300 * 1024, 'a'));
    EXPECT_EQ(buf.size(), 262'144u);
    std::string multi;
    for (int i = 0; i < 100'000; ++i) multi += "\xD0\xB6";  // 200,000 bytes of "ж"
    std::string b2 = "x";
    append_replay(b2, multi);
    append_replay(b2, multi);
    EXPECT_LE(b2.size(), 262'144u);
    EXPECT_EQ(static_cast<unsigned char>(b2[0]), 0xD0);
    EXPECT_EQ(b2.size() % 2, 0u);

    // One batch longer than the whole buffer, its cut falling inside a character.
    std::string big = "x";
    for (int i = 0; i < 100'000; ++i) big += "\xE2\x82\xAC";  // "€"
    std::string b3 = "old text";
    append_replay(b3, big);
    EXPECT_EQ(b3.size(), 262'143u);
    EXPECT_EQ(static_cast<unsigned char>(b3[0]), 0xE2);
    EXPECT_TRUE(big.ends_with(b3));
}

TEST(Replay, WithSlackTheTailIsStillTheLastBoundFromACharacterBoundary) {
    // Batches of ASCII and of two- and three-byte characters, a batch larger than the
    // bound among them: whatever the buffer holds in its slack, its tail is the output's.
    const std::size_t cap = 1000, slack = 700;
    std::string all, buf;
    const std::string pieces[] = {std::string(333, 'a'), "\xD0\xB6\xD0\xB6x", std::string(1500, 'b'), "\xE2\x82\xAC", "z"};
    for (int round = 0; round < 200; ++round) {
        const std::string& piece = pieces[(round * 7) % std::size(pieces)];
        all += piece;
        append_replay(buf, piece, cap, slack);
        ASSERT_LE(buf.size(), cap + slack);
        auto tail = replay_tail(buf, cap);
        if (all.size() <= cap) ASSERT_EQ(tail, all);
        ASSERT_LE(tail.size(), cap);
        ASSERT_GE(tail.size(), std::min(all.size(), cap) - 2);
        ASSERT_NE(static_cast<unsigned char>(tail.front()) & 0xC0, 0x80u);
        ASSERT_TRUE(std::string_view(all).ends_with(tail));
    }
}

struct Pipe : ::testing::Test {
    test::RecordingHost host;
    app::App app{host};
    std::string id = "00000000-0000-4000-8000-" + std::to_string(reinterpret_cast<std::uintptr_t>(this) % 1000000000000ULL);
};

TEST_F(Pipe, OutputArrivesInOrderAndGoesIntoTheReplay) {
    auto out = start_session_output(app, id);
    push_session_output(out, "one ");
    push_session_output(out, "two ");
    push_session_output(out, "three");
    ASSERT_TRUE(host.wait_until([&] { return host.data_of(id) == "one two three"; }));
    EXPECT_EQ(replay_text(id), "one two three");
    close_session_output(out);
    wait_session_output_drained(out);
    EXPECT_TRUE(out.parts()->drained.load());
    push_session_output(out, "late");  // ignored after close
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(host.data_of(id), "one two three");
    forget_replay(id);
    EXPECT_EQ(replay_text(id), "");
}

TEST_F(Pipe, ACharacterSplitBetweenReadsGoesOutWhole) {
    auto out = start_session_output(app, id);
    push_session_output(out, "a\xD0");
    ASSERT_TRUE(host.wait_until([&] { return host.data_of(id) == "a"; }));
    push_session_output(out, "\xB6" "b");
    ASSERT_TRUE(host.wait_until([&] { return host.data_of(id) == "a\xD0\xB6" "b"; }));
    auto events = host.payloads("session-data", id);
    for (const auto& e : events) EXPECT_TRUE(e["data"] == "a" || e["data"] == "\xD0\xB6" "b") << e.dump();
    close_session_output(out);
    wait_session_output_drained(out);
    forget_replay(id);
}

TEST_F(Pipe, AnIncompleteTailAtCloseIsDroppedAndThePipeStillDrains) {
    auto out = start_session_output(app, id);
    push_session_output(out, "z\xE2\x82");
    close_session_output(out);
    ASSERT_TRUE(host.wait_until([&] { return out.parts()->drained.load(); }));
    EXPECT_EQ(host.data_of(id), "z");
    forget_replay(id);
}

TEST_F(Pipe, BinaryFloodLosesOnlyTheInvalidBytesNotThePace) {
    auto out = start_session_output(app, id);
    std::string flood;
    for (int i = 0; i < 4096; ++i) flood += "\xFF" "k";
    push_session_output(out, flood);
    ASSERT_TRUE(host.wait_until([&] { return host.data_of(id).size() == 4096; }));
    // Every bad byte went in the same flush: one batch carries the whole text.
    EXPECT_EQ(host.payloads("session-data", id).size(), 1u);
    close_session_output(out);
    wait_session_output_drained(out);
    forget_replay(id);
}

TEST_F(Pipe, OverTheCapTheOldestBytesGoAndANoticeComesFirst) {
    auto out = start_session_output(app, id);
    std::string big(5 * 1024 * 1024, 'q');
    big.replace(big.size() - 3, 3, "END");
    push_session_output(out, big);
    ASSERT_TRUE(host.wait_until([&] {
        auto d = host.data_of(id);
        return d.size() >= 4 * 1024 * 1024 && d.ends_with("END");
    }));
    auto events = host.payloads("session-data", id);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0]["data"], dropped_notice(1024 * 1024));
    std::string data;
    for (std::size_t i = 1; i < events.size(); ++i) data += events[i]["data"].get<std::string>();
    EXPECT_EQ(data.size(), 4u * 1024 * 1024);
    // The notice is not part of the replay, which holds the newest 256 KiB.
    EXPECT_EQ(replay_text(id).size(), 262'144u);
    EXPECT_TRUE(replay_text(id).ends_with("END"));
    close_session_output(out);
    wait_session_output_drained(out);
    forget_replay(id);
}

TEST_F(Pipe, StatusNoticeFollowsEvenWithoutASession) {
    schedule_session_status(app, id);
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-status", id).empty(); }));
    EXPECT_EQ(host.payloads("session-status", id)[0], (Json{{"id", id}, {"status", "connected"}}));
    EXPECT_EQ(replay_text("no-such-session"), "");
}

TEST_F(Pipe, StatisticsLinesCountWhatWasSentSinceTheLastLine) {
    ::setenv("VORNIK_TERM_PIPE", "", 1);
    testing::internal::CaptureStderr();
    auto out = start_session_output(app, id);
    ::unsetenv("VORNIK_TERM_PIPE");
    push_session_output(out, "12345");
    ASSERT_TRUE(host.wait_until([&] { return host.data_of(id) == "12345"; }));
    std::this_thread::sleep_for(2100ms);
    push_session_output(out, "678");
    ASSERT_TRUE(host.wait_until([&] { return host.data_of(id) == "12345678"; }));
    close_session_output(out);
    wait_session_output_drained(out);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(fmt::format("[term_pipe] {} emits=2 bytes=8/2s\n", id)), std::string::npos) << err;
    forget_replay(id);
}

}  // namespace

namespace {

// A window that takes nothing in until the test lets it: each batch is kept with its
// delivery callback, as a dev host keeps an unwritten WebSocket message.
struct HeldWindow : test::RecordingHost {
    std::mutex mutex;
    std::vector<std::function<void()>> held;
    std::size_t held_bytes = 0, peak = 0;
    std::vector<std::size_t> sizes;

    void emit_data(std::string_view, std::string_view event, const Json& payload, std::function<void()> delivered) override {
        const std::size_t n = payload.value("data", "").size();
        {
            std::lock_guard lock(mutex);
            held.push_back([this, n, d = std::move(delivered)] {
                {
                    std::lock_guard l(mutex);
                    held_bytes -= n;
                }
                d();
            });
            held_bytes += n;
            peak = std::max(peak, held_bytes);
        }
        emit(event, payload);
    }
    void release_all() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(held);
        }
        for (auto& f : now) f();
    }
};

}  // namespace

// The window is behind for as long as the test likes: the pipe keeps no more than its
// budget in flight, its reader comes to a stop (the pty or SSH window then holds the
// program back), and once the window catches up every byte arrives, none dropped.
TEST(PipeFlow, AWindowThatIsBehindStopsTheReaderAndLosesNothing) {
    HeldWindow host;
    app::App app{host};
    const std::string id = "00000000-0000-4000-8000-00000000f10w";
    auto out = start_session_output(app, id);
    // Many times the pipe's bounds; a window that is behind takes it batch by batch, at
    // the batch pace, so this stays small enough for a loaded machine.
    constexpr std::size_t kTotal = 4u * 1024 * 1024;
    std::atomic<std::size_t> pushed{0};
    std::atomic<bool> stop{false};
    // A reader as the sessions have: it asks for room before each read.
    std::thread reader([&] {
        const std::string chunk(8192, 'Q');
        while (pushed.load() < kTotal && !stop.load()) {
            wait_session_output_room_while(out, [&] { return stop.load(); });
            push_session_output(out, chunk);
            pushed.fetch_add(chunk.size());
        }
    });
    // Nothing is taken in: the reader must come to rest far short of the flood.
    if (!host.wait_until([&] { return !session_output_has_room(out); }, 20s)) {
        stop = true;
        host.release_all();
        reader.join();
        FAIL() << "the reader never came to rest";
    }
    const std::size_t at_rest = pushed.load();
    EXPECT_LT(at_rest, kTotal);
    EXPECT_LE(at_rest, kPendingHighWater + kInFlightBudget + kBatchMax + 8192);
    {
        std::lock_guard lock(host.mutex);
        EXPECT_LE(host.held_bytes, kInFlightBudget + kBatchMax);
    }
    // The window catches up, batch by batch.
    bool caught_up = host.wait_until(
        [&] {
            host.release_all();
            return host.data_of(id).size() >= kTotal;
        },
        180s);
    stop = true;
    reader.join();
    ASSERT_TRUE(caught_up);
    host.release_all();
    std::string all = host.data_of(id);
    EXPECT_EQ(all.find("часть вывода пропущена"), std::string::npos);
    EXPECT_EQ(all.size(), kTotal);
    EXPECT_EQ(std::count(all.begin(), all.end(), 'Q'), static_cast<std::ptrdiff_t>(kTotal));
    EXPECT_LE(host.peak, kInFlightBudget + kBatchMax);
    for (const auto& p : host.payloads("session-data", id)) EXPECT_LE(p["data"].get<std::string>().size(), kBatchMax);
    close_session_output(out);
    wait_session_output_drained(out);
    EXPECT_EQ(session_output_in_flight(out), 0u);
    forget_replay(id);
}

// A lone flood may keep the whole budget ahead of a window that is behind; once another
// session has output in flight too, each keeps the smaller shared one (ten floods would
// otherwise hold ten whole budgets in the host), and nothing is lost either way.
TEST(PipeFlow, SeveralFloodsEachKeepTheSharedBudgetInFlight) {
    HeldWindow host;
    app::App app{host};
    const std::string a_id = "00000000-0000-4000-8000-0000000f100a";
    const std::string b_id = "00000000-0000-4000-8000-0000000f100b";
    auto a = start_session_output(app, a_id);
    push_session_output(a, std::string(kInFlightBudget + 2 * kBatchMax, 'a'));
    ASSERT_TRUE(host.wait_until([&] { return session_output_in_flight(a) >= kInFlightBudget; }));
    auto b = start_session_output(app, b_id);
    push_session_output(b, std::string(kInFlightBudget, 'b'));
    ASSERT_TRUE(host.wait_until([&] { return session_output_in_flight(b) >= kInFlightSharedBudget; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(session_output_in_flight(b), kInFlightSharedBudget + kBatchMax) << "a second flood kept the lone budget";
    // The window takes what it holds, and both send again: the first to send finds the other
    // with nothing in flight and may take the lone budget, the other then keeps its share.
    host.release_all();
    ASSERT_TRUE(host.wait_until([&] { return session_output_in_flight(a) > 0 && session_output_in_flight(b) > 0; }));
    std::this_thread::sleep_for(100ms);
    const auto a_now = session_output_in_flight(a), b_now = session_output_in_flight(b);
    EXPECT_LT(std::min(a_now, b_now), kInFlightSharedBudget + kBatchMax) << a_now << " and " << b_now;
    EXPECT_LT(std::max(a_now, b_now), kInFlightBudget + kBatchMax) << a_now << " and " << b_now;
    ASSERT_TRUE(host.wait_until(
        [&] {
            host.release_all();
            return host.data_of(a_id).size() == kInFlightBudget + 2 * kBatchMax && host.data_of(b_id).size() == kInFlightBudget;
        },
        60s));
    for (auto* out : {&a, &b}) {
        close_session_output(*out);
        ASSERT_TRUE(host.wait_until([&] {
            host.release_all();
            return out->parts()->drained.load() && session_output_in_flight(*out) == 0;
        }));
    }
    forget_replay(a_id);
    forget_replay(b_id);
}

namespace {

// A reader that hands bytes over on a thread of its own and never waits in the pipe (as
// the SSH loop does): it takes only the room the pipe claims for it, sleeps when there
// is none, and is woken through the pipe's room callback.
struct LoopLikeReader {
    std::mutex mutex;
    std::condition_variable cv;
    int wakes = 0;
    void wake() {
        {
            std::lock_guard lock(mutex);
            ++wakes;
        }
        cv.notify_all();
    }
    // Waits (bounded) for a wake after `seen`; false when none came.
    bool wait_after(int seen, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, bound, [&] { return wakes > seen; });
    }
    int count() {
        std::lock_guard lock(mutex);
        return wakes;
    }
};

}  // namespace

// Such a reader never overfills the pipe, is told once there is room again however long
// the window took, and every byte arrives; a pipe closed meanwhile wakes it too.
TEST(PipeFlow, AReaderThatClaimsRoomIsWokenWhenThereIsRoomAgain) {
    HeldWindow host;
    app::App app{host};
    const std::string id = "00000000-0000-4000-8000-00000000c1a1";
    auto out = start_session_output(app, id);
    LoopLikeReader loop;
    set_session_output_room_wake(out, [&] { loop.wake(); });
    constexpr std::size_t kTotal = 3u * 1024 * 1024;
    std::atomic<std::size_t> pushed{0};
    std::atomic<std::size_t> most_pending{0};
    std::atomic<bool> stop{false}, stuck{false}, resting{false};
    std::thread reader([&] {
        const std::string chunk(20000, 'L');
        while (pushed.load() < kTotal && !stop.load()) {
            const int seen = loop.count();
            const std::size_t room = claim_session_output_room(out);
            if (room == 0) {
                resting = true;
                if (!loop.wait_after(seen, 120s)) {
                    stuck = true;
                    return;
                }
                continue;
            }
            const std::size_t n = std::min({room, chunk.size(), kTotal - pushed.load()});
            push_session_output(out, std::string_view(chunk).substr(0, n));
            pushed.fetch_add(n);
            auto& parts = *out.parts();
            std::lock_guard lock(parts.mutex);
            most_pending = std::max(most_pending.load(), parts.pending.size() - parts.head);
        }
    });
    // Nothing is taken in: the reader comes to rest, waiting for the pipe's call.
    ASSERT_TRUE(host.wait_until([&] { return resting.load(); }, 30s));
    const bool caught_up = host.wait_until(
        [&] {
            host.release_all();
            return host.data_of(id).size() >= kTotal || stuck.load();
        },
        180s);
    stop = true;
    loop.wake();
    reader.join();
    ASSERT_FALSE(stuck.load()) << "the reader was never told of room";
    ASSERT_TRUE(caught_up);
    host.release_all();
    EXPECT_GE(loop.count(), 1);
    EXPECT_LE(most_pending.load(), kPendingHighWater);
    const std::string all = host.data_of(id);
    EXPECT_EQ(all.size(), kTotal);
    EXPECT_EQ(std::count(all.begin(), all.end(), 'L'), static_cast<std::ptrdiff_t>(kTotal));

    // Full again behind a window that takes nothing, then closed: the waiting reader is
    // told, and may hand over anything.
    push_session_output(out, std::string(kInFlightBudget + kPendingHighWater + kBatchMax, 'M'));
    ASSERT_TRUE(host.wait_until([&] { return session_output_in_flight(out) >= kInFlightBudget; }));
    ASSERT_EQ(claim_session_output_room(out), 0u);
    const int before_close = loop.count();
    close_session_output(out);
    EXPECT_GT(loop.count(), before_close);
    EXPECT_GT(claim_session_output_room(out), kPendingHighWater);
    EXPECT_TRUE(host.wait_until([&] {
        host.release_all();
        return out.parts()->drained.load() && session_output_in_flight(out) == 0;
    }));
    forget_replay(id);
}

// A flood handed over at once goes in messages of the largest size, not in many small
// ones: each message costs every step on the way to the window about the same.
TEST_F(Pipe, AFloodGoesInWholeMessages) {
    auto out = start_session_output(app, id);
    const std::string flood(16 * kBatchMax, 'w');
    push_session_output(out, flood);
    ASSERT_TRUE(host.wait_until([&] { return host.data_of(id).size() == flood.size(); }));
    auto events = host.payloads("session-data", id);
    ASSERT_EQ(events.size(), 16u);
    for (const auto& e : events) EXPECT_EQ(e["data"].get<std::string>().size(), kBatchMax);
    close_session_output(out);
    wait_session_output_drained(out);
    forget_replay(id);
}
