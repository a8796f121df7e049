// Starts the scripted MongoDB peer for the browser tests, which cannot link the C++
// harness: a SCRAM-SHA-256 user and a small "users" collection in "test". Prints one
// line "VORNIK_PEER {json}" once it listens, then serves until its standard input
// closes or it gets SIGTERM/SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "harness/mongo_peer.hpp"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }
}  // namespace

int main() {
    struct sigaction sa{};
    sa.sa_handler = on_stop;  // no SA_RESTART: the read below returns
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    using vornik::mongo::Document;
    using vornik::mongo::Value;
    auto peer = vornik::test::MongoPeer::start();
    if (!peer) return 2;
    const char* user = "alice";
    const char* password = "Al1ce-pw";
    peer->add_user("admin", user, password, {"SCRAM-SHA-256"});
    auto oid = [](std::uint8_t last) {
        return Value::object_id({0x65, 0xa0, 0x1b, 0x2c, 0, 0, 0, 0, 0, 0, 0, last});
    };
    peer->put_collection("test", "users",
                         {Document{{"_id", oid(1)}, {"name", Value::str("Анна")}, {"age", Value::i32(31)},
                                   {"joined", Value::datetime(1757758830000)}},
                          Document{{"_id", oid(2)}, {"name", Value::str("Борис")}, {"age", Value::i32(25)},
                                   {"joined", Value::datetime(1700000000000)}},
                          Document{{"_id", oid(3)}, {"name", Value::str("Вера")}, {"age", Value::i32(42)},
                                   {"joined", Value::datetime(1600000000500)}}});
    peer->put_collection("test", "orders", {});
    nlohmann::json info{{"port", peer->port()}, {"user", user}, {"password", password}};
    std::printf("VORNIK_PEER %s\n", info.dump().c_str());
    std::fflush(stdout);
    char buf[256];
    while (!g_stop) {
        auto n = ::read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    peer.reset();
    return 0;
}
