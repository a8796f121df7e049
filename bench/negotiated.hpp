// The cipher and MAC each side of a row runs: a row compares like with like only when
// our session and OpenSSH's negotiated the same ones, so the benchmarks print both.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "bench_sshd.hpp"
#include "core/process.hpp"
#include "ssh/client.hpp"

namespace vornik::bench {

// "cipher / MAC" of what the server sends us (the download direction), then of what we send.
inline std::string our_algorithms(ssh::SshClient& client) {
    auto text = run_co(client.loop()->call<std::string>([](ssh::SshLoop& loop, bool) -> std::optional<std::string> {
        auto name = [](const char* s) { return std::string(s ? s : "?"); };
        ssh_session s = loop.session();
        return name(ssh_get_cipher_in(s)) + " / " + name(ssh_get_hmac_in(s)) + "; sent: " + name(ssh_get_cipher_out(s)) + " / " +
               name(ssh_get_hmac_out(s));
    }));
    return text;
}

// The same for an `ssh` started with `argv` (its options and destination, without a
// command): one run with -v reports what the same options negotiate.
inline std::string openssh_algorithms(std::vector<std::string> argv) {
    argv.insert(argv.begin() + 1, {"-v", "-T"});
    argv.push_back("true");
    auto out = run_capture(argv, {}, std::chrono::milliseconds(30000));
    if (!out) return "?";
    auto pick = [&](const std::string& direction) -> std::string {
        auto at = out->err.find("kex: " + direction + " cipher: ");
        if (at == std::string::npos) return "?";
        at += 5 + direction.size() + 9;
        auto end = out->err.find(" compression", at);
        std::string s = out->err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (auto mac = s.find(" MAC: "); mac != std::string::npos) s.replace(mac, 6, " / ");
        return s;
    };
    return pick("server->client") + "; sent: " + pick("client->server");
}

}  // namespace vornik::bench
