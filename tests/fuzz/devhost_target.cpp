// The dev host's HTTP and WebSocket side, a program of its own that the GCC driver
// starts once (the coverage-guided build leaves it out: its code runs in another
// process, where the engine sees none of it).
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/process.hpp"
#include "fuzz/fuzz.hpp"
#include "harness/loopback.hpp"
#include "support/paths.hpp"

using namespace vornik;

// Through a real dev host on loopback. The
// input is one raw request; "@TOKEN@" in it becomes the host's token, so mutations get
// past the token check. An input starting with "WS\n" is one WebSocket text message
// sent after a proper upgrade. The finding is a dev host that dies.
namespace {
struct DevHostPeer {
    std::optional<Child> child;
    int port = 0;
    std::string token;
    DevHostPeer() {
        SpawnOptions o;
        o.err = Stdio::Null;
        o.env["VORNIK_CONFIG_DIR"] = (fuzz::private_home() / "devhost-config").string();
        auto c = Child::spawn({test::program_path("vornik-devhost")}, o);
        if (!c) throw std::runtime_error(c.error().message());
        child.emplace(std::move(*c));
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd p{child->stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("the dev host printed no address");
            char buf[256];
            ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("the dev host ended at start");
            line.append(buf, static_cast<std::size_t>(n));
        }
        const std::string prefix = "VORNIK_DEVHOST http://127.0.0.1:";
        if (!line.starts_with(prefix)) throw std::runtime_error("unexpected banner " + line);
        port = std::atoi(line.c_str() + prefix.size());
        auto t = line.find("?token=");
        token = line.substr(t + 7, line.find('\n') - t - 7);
    }
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Reads whatever comes back until the host closes or goes quiet (bounded).
void drain(int fd) {
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) return;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

VORNIK_FUZZ_TARGET("devhost") {
    static DevHostPeer host;
    fuzz::require(!host.child->try_wait(), "the dev host had ended");
    int fd = test::connect_loopback(host.port, std::chrono::milliseconds(5000));
    fuzz::require(fd >= 0, "the dev host stopped accepting");
    if (input.starts_with("WS\n")) {
        std::string upgrade = fmt::format(
            "GET /ws?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            host.token, host.port);
        send_all(fd, upgrade);
        // One masked text frame (mask 0, so the payload goes as it is).
        std::string payload = replace_all(std::string(input.substr(3)), "@TOKEN@", host.token);
        std::string frame = "\x81";
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else if (payload.size() < 65536) {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xff);
        } else {
            payload.resize(65535);
            frame += static_cast<char>(0x80 | 126);
            frame += "\xff\xff";
        }
        frame.append(4, '\0');
        frame += payload;
        send_all(fd, frame);
    } else {
        send_all(fd, replace_all(std::string(input), "@TOKEN@", host.token));
    }
    ::shutdown(fd, SHUT_WR);
    drain(fd);
    ::close(fd);
    fuzz::require(!host.child->try_wait(), "the dev host ended on this input");
}
