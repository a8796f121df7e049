// 5000 MongoDB documents of ~3 KiB (10 batches of 500) from the scripted OP_MSG peer
// through the SSH session: `db_query` of a MongoDB console (channel, framing, BSON
// decoding, cursor drain, shell cells) against the same find and getMore exchange read
// raw (frames only, nothing decoded) through `ssh -L` to the same peer, side by side in
// alternating order, with the peak memory growth of ours and the machine's load around them.
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "bench_sshd.hpp"
#include "result.hpp"
#include "db/consoles.hpp"
#include "mongo/wire.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "term/session.hpp"

using namespace vornik;
using namespace std::chrono_literals;
using namespace vornik::bench;

namespace {

long mongo_status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size() + 1));
    }
    return 0;
}

bool read_all(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// One request out, its reply's bytes in; the reply is not decoded.
bool raw_exchange(int fd, std::uint32_t id, const mongo::Document& cmd, std::uint64_t& bytes) {
    auto body = mongo::encode_document(cmd);
    std::string req = mongo::build_op_msg(id, *body);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string header, rest;
    if (!read_all(fd, header, 16)) return false;
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[i])) << (8 * i);
    if (len < 21 || !read_all(fd, rest, len - 16)) return false;
    bytes += len;
    return true;
}

}  // namespace

int main() {
    const std::string user = ::getpwuid(::geteuid())->pw_name;
    auto sshd = BenchSshd::start(user, "AllowTcpForwarding yes\n");
    // The peer runs as its own process, so that the memory measured here is ours alone.
    SpawnOptions peer_opts;
    peer_opts.in = Stdio::Pipe;
    peer_opts.err = Stdio::Null;
    auto peer = Child::spawn({VORNIK_MONGO_PEER_BIN, "--bench"}, peer_opts);
    if (!peer) {
        std::fprintf(stderr, "the peer did not start\n");
        return 1;
    }
    std::string line;
    char ch = 0;
    while (::read(peer->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    if (line.rfind("VORNIK_PEER ", 0) != 0) {
        std::fprintf(stderr, "the peer did not report its port\n");
        return 1;
    }
    const int peer_port = Json::parse(line.substr(12))["port"].get<int>();

    ssh::ConnectContext ctx;
    ctx.known_hosts = ssh::file_known_hosts_storage((sshd.dir / "known_hosts.json").string());
    ctx.host_key_ask = ssh::HostKeyAsk([](ssh::HostKeyQuestion) -> asio::awaitable<bool> { co_return true; });
    ssh::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(sshd.port);
    p.user = user;
    p.auth = ssh::AuthType::Key;
    p.auth_type_text = "key";
    p.key_path = sshd.key();
    auto client = run_co(ssh::connect_ssh(p, ctx));
    if (!client) {
        std::fprintf(stderr, "connect: %s\n", client.error().text().c_str());
        return 1;
    }
    app::AppState state(4);
    auto connection = ssh::SshConnection::create("bench", {}, *client);
    auto shell = std::make_shared<term::SshShell>();
    shell->connection = connection;
    shell->stop = [](bool) {};
    term::register_session(state, "bench", std::make_shared<term::TerminalSession>(shell));
    db::install_db_engines();
    auto info = run_co(db::db_open(state, "bench", Json{{"kind", "mongo"}, {"port", peer_port}}));
    if (!info) {
        std::fprintf(stderr, "db_open: %s\n", info.error().message().c_str());
        return 1;
    }
    const std::string id = (*info)["id"];

    int local = free_port();
    SpawnOptions so;
    so.out = Stdio::Null;
    auto tunnel = Child::spawn({"ssh", "-N", "-L", fmt::format("{}:127.0.0.1:{}", local, peer_port), "-i", sshd.key(), "-p",
                                std::to_string(sshd.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", fmt::format("{}@127.0.0.1", user)},
                               so);
    if (!tunnel || !wait_port(local)) {
        std::fprintf(stderr, "ssh -L did not start\n");
        return 1;
    }
    int fd = dial(local);

    // Alternating which goes first, so that neither always meets the peer just after the
    // other's answer was made.
    const int rounds = 8;
    std::vector<double> ours_s, raw_s;
    std::uint64_t raw_bytes = 0;
    std::size_t kept = 0;
    std::printf("load before: %s\n", loadavg().c_str());
    const long rss_before = mongo_status_kb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    std::uint32_t request = 1;
    std::int64_t finds = 0;  // the peer numbers its cursors from 7001, one per find
    auto ours = [&]() -> bool {
        auto start = std::chrono::steady_clock::now();
        auto r = run_co(db::db_query(state, id, "db.big.find()"));
        ours_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++finds;
        if (!r) {
            std::fprintf(stderr, "db_query: %s\n", r.error().message().c_str());
            return false;
        }
        kept = (*r)["sets"][0]["rows"].size();
        return true;
    };
    auto raw = [&]() -> bool {
        auto start = std::chrono::steady_clock::now();
        raw_bytes = 0;
        mongo::Document find{{"find", mongo::Value::str("big")}, {"filter", mongo::Value::doc({})},
                             {"batchSize", mongo::Value::i32(500)}, {"$db", mongo::Value::str("test")}};
        if (!raw_exchange(fd, request++, find, raw_bytes)) return false;
        const std::int64_t cursor = 7001 + finds++;
        for (int b = 1; b < 10; ++b) {
            mongo::Document more{{"getMore", mongo::Value::i64(cursor)}, {"collection", mongo::Value::str("big")},
                                 {"batchSize", mongo::Value::i32(500)}, {"$db", mongo::Value::str("test")}};
            if (!raw_exchange(fd, request++, more, raw_bytes)) return false;
        }
        raw_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return true;
    };
    // One round of each first, shown but not counted: the peer's first answers (it
    // copies the collection into each cursor) and both sides' first buffers are paid
    // there, by whichever side asks first, and would weigh on that side's mean.
    if (!ours() || !raw()) return 1;
    std::printf("warm-up round, not counted: ours %.3f s, raw %.3f s\n", ours_s.back(), raw_s.back());
    ours_s.clear();
    raw_s.clear();
    for (int round = 0; round < rounds; ++round) {
        bool ok = round % 2 == 0 ? ours() && raw() : raw() && ours();
        if (!ok) return 1;
        std::printf("round %d (%s first): ours %.3f s, raw %.3f s\n", round + 1, round % 2 == 0 ? "ours" : "raw", ours_s.back(),
                    raw_s.back());
    }
    const long peak = mongo_status_kb("VmHWM:") - rss_before;
    std::printf("load after: %s\n", loadavg().c_str());
    ::close(fd);
    tunnel->kill(15);
    tunnel->wait();
    std::printf("answer: 5000 documents of ~3 KiB in 10 batches, %llu reply bytes; kept %zu rows\n",
                static_cast<unsigned long long>(raw_bytes), kept);
    auto mean = [](const std::vector<double>& v) {
        double t = 0;
        for (double x : v) t += x;
        return v.empty() ? 0.0 : t / static_cast<double>(v.size());
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double om = mean(ours_s), rm = mean(raw_s), od = median(ours_s), rd = median(raw_s);
    std::printf("| what, %d rounds each | mean | median |\n|---|---|---|\n", rounds);
    std::printf("| db_query (session channel, decode, cells) | %.3f s | %.3f s |\n", om, od);
    std::printf("| same exchange raw via ssh -L | %.3f s | %.3f s |\n", rm, rd);
    std::printf("throughput ratio (raw time / ours, goal >= 0.7): of the means %.2f, of the medians %.2f\n", om > 0 ? rm / om : 0.0,
                od > 0 ? rd / od : 0.0);
    std::printf("peak RSS growth of ours: %.1f MiB (goal <= 64)\n", peak / 1024.0);
    emit({.key = "find",
          .what = "5000 MongoDB documents of ~3 KiB in 10 batches, `db_query` vs the same exchange read raw through `ssh -L`",
          .unit = "s",
          .ours = od,
          .reference = rd,
          .ratios = per_round(raw_s, ours_s),
          .ratio = "raw time / ours"});
    emit({.key = "rss", .what = "peak resident growth of the MongoDB query", .unit = "MiB", .ours = peak / 1024.0});
    db::close_session_databases(state, "bench");
    peer->kill(15);
    peer->wait();
    sshd.stop();
    return 0;
}
