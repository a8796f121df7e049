#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // As in the program: a peer that closed its pipe is an error value, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
