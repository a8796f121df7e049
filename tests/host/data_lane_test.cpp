// The lane of session output to one page: every stream's messages in order and none
// lost, a bounded amount handed to a page that acknowledges (all streams together), a
// quiet stream's message through while the page is behind, and every delivery let go
// once handled or when the page goes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/data_lane.hpp"

using vornik::host::DataLane;

namespace {

// A delivery whose letting go is counted.
std::shared_ptr<void> counted(int& released) {
    return std::shared_ptr<void>(new int(0), [&released](void* p) {
        delete static_cast<int*>(p);
        ++released;
    });
}

std::string msg(const std::string& stream, int n, std::size_t size) {
    std::string s = stream + ":" + std::to_string(n) + ":";
    s.resize(size, '.');
    return s;
}

std::string stream_of(const std::string& data) { return data.substr(0, data.find(':')); }

}  // namespace

// Floods of several streams against a page that acknowledges in batches of various
// sizes: what is handed out at a time never passes the budget by more than the one
// message of a stream that was idle, and every stream arrives whole, in order.
TEST(DataLane, FloodsStayWithinTheBudgetAndArriveWholeInOrder) {
    struct Case {
        const char* name;
        int streams;
        int messages;
        std::size_t size;
        std::size_t budget;
        std::size_t ack_every;  // the page acknowledges once this many are handed out
    };
    const Case cases[] = {
        {"four floods, small page budget", 4, 200, 16384, 65536, 1},
        {"ten floods, acknowledged in bursts", 10, 100, 16384, 65536, 7},
        {"messages larger than the budget", 3, 20, 100000, 65536, 1},
        {"one stream", 1, 300, 4096, 65536, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataLane lane(true, c.budget);
        int released = 0;
        int pushed = 0;
        for (int m = 0; m < c.messages; ++m)
            for (int s = 0; s < c.streams; ++s) {
                lane.push("s" + std::to_string(s), msg("s" + std::to_string(s), m, c.size), counted(released));
                ++pushed;
            }
        std::map<std::string, int> next_index;
        std::size_t peak_messages = 0;
        int handed = 0;
        while (lane.waiting() || lane.unacked_messages() > 0) {
            while (auto n = lane.next()) {
                const std::string s = stream_of(n->data);
                const int index = std::stoi(n->data.substr(s.size() + 1));
                EXPECT_EQ(index, next_index[s]++) << "stream " << s << " out of order";
                ++handed;
                peak_messages = std::max(peak_messages, lane.unacked_messages());
                // At most the budget, and beyond it one message per stream at most.
                EXPECT_LE(lane.unacked_bytes(), c.budget + static_cast<std::size_t>(c.streams) * c.size);
            }
            ASSERT_GT(lane.unacked_messages(), 0u) << "the lane stalled with messages waiting";
            lane.acknowledge(std::min(c.ack_every, lane.unacked_messages()));
        }
        EXPECT_EQ(handed, pushed);
        EXPECT_EQ(released, pushed);
        for (const auto& [s, n] : next_index) EXPECT_EQ(n, c.messages) << s;
        EXPECT_LE(peak_messages, c.budget / c.size + static_cast<std::size_t>(c.streams));
    }
}

// The page handles nothing: the floods stop at the budget, and a quiet tab's message
// still goes out next, ahead of every flood message that waits; a second one that came
// with it waits for the budget like the others, and has its fair turn among them once
// the page catches up (within one message of each flood).
TEST(DataLane, AQuietStreamGetsThroughAPageThatIsBehind) {
    DataLane lane(true, 65536);
    int released = 0;
    for (int m = 0; m < 50; ++m)
        for (const char* s : {"a", "b", "c"}) lane.push(s, msg(s, m, 16384), counted(released));
    int handed = 0;
    while (lane.next()) ++handed;
    EXPECT_EQ(handed, 4);
    EXPECT_GE(lane.unacked_bytes(), 65536u);
    lane.push("quiet", "quiet:0:x", counted(released));
    lane.push("quiet", "quiet:1:y", counted(released));
    auto echo = lane.next();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, "quiet:0:x");
    EXPECT_FALSE(lane.next()) << "the page is behind on every stream now";
    lane.acknowledge_key(echo->key);
    EXPECT_FALSE(lane.next()) << "a burst's second message passed a full budget";
    int floods_before = 0, acks = 0;
    for (bool seen = false; !seen && floods_before <= 3; ++acks) {
        lane.acknowledge(1);
        while (auto n = lane.next()) {
            if (n->data == "quiet:1:y") seen = true;
            else ++floods_before;
        }
    }
    EXPECT_LE(floods_before, 3) << "the quiet stream's second message waited more than a round of the floods";
    EXPECT_EQ(released, 1 + acks);
    lane.clear();
    EXPECT_EQ(released, 50 * 3 + 2) << "a page that goes lets every delivery go";
    EXPECT_FALSE(lane.waiting());
    EXPECT_EQ(lane.unacked_bytes(), 0u);
}

// Floods whose pages keep acknowledging: once each flood's first message (which found
// its stream idle) is handled, a flood with nothing unhandled but more queued waits for
// the budget like the rest, so the page's queue ahead of a quiet tab's echo stays at the
// budget and one message, not one message per flood.
TEST(DataLane, ACaughtUpFloodWaitsForTheBudget) {
    struct Case {
        const char* name;
        int streams;
        std::size_t budget;
        std::size_t ack_every;
    };
    const Case cases[] = {
        {"ten floods, one handled at a time", 10, 65536, 1},
        {"ten floods, one message budget", 10, 16384, 1},
        {"four floods, handled in pairs", 4, 32768, 2},
    };
    constexpr std::size_t kSize = 16384;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataLane lane(true, c.budget);
        int released = 0;
        for (int m = 0; m < 30; ++m)
            for (int s = 0; s < c.streams; ++s) lane.push("s" + std::to_string(s), msg("s" + std::to_string(s), m, kSize), counted(released));
        std::size_t handed = 0;
        std::size_t acked = 0;
        while (lane.waiting() || lane.unacked_messages() > 0) {
            while (lane.next()) {
                ++handed;
                // The first round went out whole (each found its stream idle); from
                // the time it is handled on, the budget holds for every flood.
                if (acked >= static_cast<std::size_t>(c.streams))
                    EXPECT_LT(lane.unacked_bytes(), c.budget + kSize) << "after " << acked << " handled";
            }
            ASSERT_GT(lane.unacked_messages(), 0u) << "the lane stalled with messages waiting";
            const std::size_t n = std::min(c.ack_every, lane.unacked_messages());
            lane.acknowledge(n);
            acked += n;
        }
        EXPECT_EQ(handed, static_cast<std::size_t>(30 * c.streams));
        EXPECT_EQ(released, 30 * c.streams);
        // A flood that has gone idle (all of it handled, nothing queued) is quiet
        // again: its next message passes the others' full budget.
        for (int m = 0; m < 3; ++m)
            for (int s = 1; s < c.streams; ++s) lane.push("s" + std::to_string(s), msg("s" + std::to_string(s), 100 + m, kSize), counted(released));
        while (lane.next()) {}
        ASSERT_GE(lane.unacked_bytes(), c.budget);
        lane.push("s0", "s0:echo:x", counted(released));
        auto echo = lane.next();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->data, "s0:echo:x");
        lane.clear();
    }
}

// A lane with a crowded budget: a lone flood has the whole budget in flight, several
// share it (or the smaller shared budget, where one is given), and however many there
// are the crowded budget is left to them.
TEST(DataLane, BusyStreamsShareTheBudgetDownToTheCrowdedOne) {
    struct Case {
        int streams;
        std::size_t shared;          // 0: the lone budget is shared
        std::size_t most_in_flight;  // once every stream's first message is handled
    };
    constexpr std::size_t kSize = 4096;
    const Case cases[] = {{1, 0, 65536},     {2, 0, 32768},     {4, 0, 16384},    {10, 0, 16384},
                          {1, 32768, 65536}, {2, 32768, 16384}, {10, 32768, 16384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.streams << " streams, shared " << c.shared);
        DataLane lane(true, 65536, 16384, c.shared);
        int released = 0;
        for (int m = 0; m < 40; ++m)
            for (int s = 0; s < c.streams; ++s) lane.push("s" + std::to_string(s), msg("s" + std::to_string(s), m, kSize), counted(released));
        // The first message of each found its stream idle; handle them, then fill up.
        for (int s = 0; s < c.streams; ++s) ASSERT_TRUE(lane.next());
        lane.acknowledge(static_cast<std::size_t>(c.streams));
        while (lane.next()) {}
        EXPECT_GE(lane.unacked_bytes(), c.most_in_flight - kSize);
        EXPECT_LT(lane.unacked_bytes(), c.most_in_flight + kSize);
        lane.clear();
    }
}

// Without acknowledgements a message is delivered once written, one at a time, and the
// budget does not apply; acknowledgements by key may come in any order.
TEST(DataLane, WrittenAndKeyedAcknowledgements) {
    {
        DataLane lane(false, 1024);
        int released = 0;
        for (int m = 0; m < 5; ++m) lane.push("a", msg("a", m, 4096), counted(released));
        for (int m = 0; m < 5; ++m) {
            auto n = lane.next();
            ASSERT_TRUE(n);
            EXPECT_EQ(released, m);
            lane.written();
            EXPECT_EQ(released, m + 1);
        }
        EXPECT_FALSE(lane.next());
    }
    {
        DataLane lane(true, 1u << 20);
        int released = 0;
        std::vector<std::uint64_t> keys;
        for (int m = 0; m < 4; ++m) lane.push("a", msg("a", m, 100), counted(released));
        while (auto n = lane.next()) keys.push_back(n->key);
        ASSERT_EQ(keys.size(), 4u);
        lane.acknowledge_key(keys[2]);
        lane.acknowledge_key(keys[0]);
        lane.acknowledge_key(keys[2]);  // twice: ignored
        lane.acknowledge_key(999);      // unknown: ignored
        EXPECT_EQ(released, 2);
        EXPECT_EQ(lane.unacked_messages(), 2u);
        EXPECT_EQ(lane.unacked_bytes(), 200u);
    }
}
