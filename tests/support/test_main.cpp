#include <csignal>

#include <gtest/gtest.h>

#include "ssh/loop.hpp"

int main(int argc, char** argv) {
    // As in the program: a peer that closed its pipe is an error value, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    // Connections a test let go may still be closing on their own threads.
    vornik::ssh::wait_for_ssh_loops(std::chrono::seconds(10));
    return rc;
}
