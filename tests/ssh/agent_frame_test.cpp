// Agent messages are relayed whole: a channel data message may hold part of one, or
// several; the length prefix decides.
#include <gtest/gtest.h>

#include "ssh/handler.hpp"

using namespace vornik;
using namespace vornik::ssh;

namespace {
std::string frame(std::size_t body) {
    std::string f(4, '\0');
    f[0] = static_cast<char>(body >> 24);
    f[1] = static_cast<char>(body >> 16);
    f[2] = static_cast<char>(body >> 8);
    f[3] = static_cast<char>(body);
    return f + std::string(body, 'x');
}
}  // namespace

TEST(AgentFrames, PartialMessagesWaitAndJoinedOnesSplit) {
    std::string buf = frame(1).substr(0, 3);
    auto none = take_agent_frame(buf);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // a 3-byte piece is not yet a message
    buf = frame(5).substr(0, 6);
    EXPECT_FALSE(*take_agent_frame(buf));
    buf += std::string(3, 'x') + frame(0);
    auto first = take_agent_frame(buf);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, frame(5));
    auto second = take_agent_frame(buf);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, frame(0));
    EXPECT_TRUE(buf.empty());
}

TEST(AgentFrames, LengthOverTheCapIsRefusedAtTheCapIsTaken) {
    std::string at = frame(kAgentFrameLimit);
    auto ok = take_agent_frame(at);
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->size(), kAgentFrameLimit + 4);
    std::string over = frame(kAgentFrameLimit + 1).substr(0, 4);
    EXPECT_FALSE(take_agent_frame(over));
}
