// A stand-in for vornik-rdp that misbehaves on purpose, one way per mode
// (VORNIK_FAKE_BRIDGE_MODE). It records its arguments, its first two input lines and
// every later input line in VORNIK_FAKE_BRIDGE_FILE, one write per line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

int g_record = -1;

void record(const std::string& line) {
    if (g_record >= 0) (void)!::write(g_record, line.data(), line.size());
}

bool read_line(std::string& out) {
    out.clear();
    char c;
    while (true) {
        ssize_t n = ::read(0, &c, 1);
        if (n <= 0) return !out.empty();
        out.push_back(c);
        if (c == '\n') return true;
    }
}

bool write_all(int fd, const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// One length-prefixed message of `kind` with a 9-byte header and `payload`.
std::vector<std::uint8_t> message(std::uint8_t kind, std::uint16_t w, std::uint16_t h, const std::string& payload = {}) {
    std::vector<std::uint8_t> b;
    put_u32(b, static_cast<std::uint32_t>(9 + payload.size()));
    b.push_back(kind);
    for (std::uint16_t v : {std::uint16_t(0), std::uint16_t(0), w, h}) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

void send_message(const std::vector<std::uint8_t>& m) { write_all(1, m.data(), m.size()); }

int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

// Input lines until "q" or the end; every line recorded as it comes.
void echo_input() {
    std::string line;
    while (read_line(line)) {
        record("in " + line);
        if (line == "q\n") return;
    }
    record("eof\n");
}

// Reads what the relay sends until it ends; the first byte is recorded.
void drain(int fd) {
    std::thread([fd] {
        char buf[4096];
        bool first = true;
        while (::recv(fd, buf, sizeof buf, 0) > 0)
            if (std::exchange(first, false)) record("server-byte\n");
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const char* mode_env = std::getenv("VORNIK_FAKE_BRIDGE_MODE");
    const std::string mode = mode_env ? mode_env : "echo";
    if (const char* f = std::getenv("VORNIK_FAKE_BRIDGE_FILE")) g_record = ::open(f, O_WRONLY | O_CREAT | O_APPEND, 0600);
    int port = 0;
    std::string args;
    for (int i = 1; i < argc; ++i) {
        args += std::string(i > 1 ? " " : "") + "[" + argv[i] + "]";
        if (std::string(argv[i]) == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
    }
    record("args " + args + "\n");
    std::string password, token;
    read_line(password);
    read_line(token);
    record("password " + password);
    record("token " + token);
    if (!token.empty() && token.back() == '\n') token.pop_back();

    if (mode == "silent") {  // never connects
        echo_input();
        return 0;
    }
    int fd = dial(port);
    if (fd < 0) return 3;
    if (mode == "wrong-token") {
        std::string wrong(64, 'a');
        write_all(fd, wrong.data(), wrong.size());
        echo_input();
        return 0;
    }
    if (mode == "short") {  // 63 bytes, then nothing
        write_all(fd, token.data(), 63);
        echo_input();
        return 0;
    }
    // The token and the first RDP bytes in one segment.
    std::string first = token + (mode == "relay" ? std::string("RDP-FIRST-BYTES") : std::string());
    write_all(fd, first.data(), first.size());
    drain(fd);

    if (mode == "echo" || mode == "relay") {
        send_message(message(1, 1024, 768));
        echo_input();
        return 0;
    }
    if (mode == "big") {
        // The largest message the pump takes, then one byte more.
        std::vector<std::uint8_t> b;
        const std::uint32_t largest = 64u * 1024 * 1024;
        put_u32(b, largest);
        b.push_back(2);
        b.resize(4 + largest, 0);
        send_message(b);
        std::vector<std::uint8_t> over;
        put_u32(over, largest + 1);
        send_message(over);
        echo_input();
        return 0;
    }
    if (mode == "cut") {  // a body that ends half way
        std::vector<std::uint8_t> b;
        put_u32(b, 100);
        b.resize(4 + 50, 7);
        send_message(b);
        return 0;
    }
    if (mode == "closed") {
        send_message(message(9, 0, 0, "сервер отказал"));
        return 0;
    }
    if (mode == "closed-late") {  // as the real bridge leaves: its connection first, then the goodbye
        ::shutdown(fd, SHUT_RDWR);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        send_message(message(9, 0, 0, "сервер отказал"));
        return 0;
    }
    if (mode == "deaf") {  // ignores "q"
        send_message(message(1, 800, 600));
        std::string line;
        while (read_line(line)) record("in " + line);
        while (true) ::pause();
    }
    if (mode == "stderr") {
        const char bad[] = "\xff\xfe плохая строка\n";
        write_all(2, bad, sizeof bad - 1);
        std::string chunk(1023, 'x');
        chunk.push_back('\n');
        for (int i = 0; i < 1024; ++i) write_all(2, chunk.data(), chunk.size());
        write_all(2, "последняя строка\n", std::strlen("последняя строка\n"));
        send_message(message(1, 640, 480));  // reached only when standard error was read
        echo_input();
        return 0;
    }
    return 4;
}
