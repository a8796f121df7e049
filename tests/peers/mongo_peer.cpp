// Starts the scripted MongoDB peer for the browser tests, which cannot link the C++
// harness: a SCRAM-SHA-256 user and a small "users" collection in "test". Prints one
// line "VORNIK_PEER {json}" once it listens, then serves until its standard input
// closes or it gets SIGTERM/SIGINT. With "--bench" it serves "test.big" instead: 5000
// documents of ~3 KiB in batches of 500, for the console benchmark.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "harness/mongo_peer.hpp"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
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
    if (argc > 1 && std::string_view(argv[1]) == "--bench") {
        std::vector<Document> big;
        for (int i = 0; i < 5000; ++i) {
            big.push_back(Document{{"_id", Value::i32(i)}, {"name", Value::str("document " + std::to_string(i))},
                                   {"payload", Value::str(std::string(3000, static_cast<char>('a' + i % 26)))}});
        }
        peer->put_collection("test", "big", std::move(big));
        peer->set_script({.batch_size = 500});
    }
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
