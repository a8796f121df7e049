// A small RFB server (libvncserver) for the VNC desktop tests: it listens on
// 127.0.0.1:PORT with a WIDTHxHEIGHT screen and no password, prints "VORNIK_PEER ready"
// and then does, one line of standard input at a time, what the test asks; every line
// is answered with one line ("ok", or the figure asked for) once it is done:
//   bell | cut HEX | cursor | resize W H | fill X Y W H RRGGBB | copy X Y W H DX DY
//   requests (update requests received so far) | wide (those asking for more than one
//   pixel) | keys (key-down keysyms received)
// It ends when its standard input closes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <rfb/rfb.h>

namespace {

std::vector<std::string> g_keys;
long g_wide_requests = 0;

void on_update_request(rfbClientPtr, rfbFramebufferUpdateRequestMsg* m) {
    if (static_cast<long>(m->w) * m->h > 1) ++g_wide_requests;
}

rfbNewClientAction on_new_client(rfbClientPtr cl) {
    cl->clientFramebufferUpdateRequestHook = on_update_request;
    return RFB_CLIENT_ACCEPT;
}

void on_key(rfbBool down, rfbKeySym key, rfbClientPtr) {
    if (down) g_keys.push_back(std::to_string(key));
}

void quiet_log(const char*, ...) {}

char* new_framebuffer(int w, int h) { return static_cast<char*>(std::calloc(static_cast<std::size_t>(w) * h, 4)); }

void fill(rfbScreenInfoPtr s, int x, int y, int w, int h, unsigned rgb) {
    auto* px = reinterpret_cast<std::uint32_t*>(s->frameBuffer);
    // Red in the lowest byte: the server's format below.
    std::uint32_t v = ((rgb >> 16) & 0xFF) | (((rgb >> 8) & 0xFF) << 8) | ((rgb & 0xFF) << 16);
    for (int row = y; row < y + h && row < s->height; ++row)
        for (int col = x; col < x + w && col < s->width; ++col) px[static_cast<std::size_t>(row) * s->width + col] = v;
    rfbMarkRectAsModified(s, x, y, x + w, y + h);
}

std::string unhex(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

long update_requests(rfbScreenInfoPtr s) {
    long n = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(s);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) n += rfbStatGetMessageCountRcvd(cl, rfbFramebufferUpdateRequest);
    rfbReleaseClientIterator(it);
    return n;
}

std::string run(rfbScreenInfoPtr s, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "bell") {
        rfbSendBell(s);
    } else if (cmd == "cut") {
        std::string hex;
        in >> hex;
        std::string text = unhex(hex);
        rfbSendServerCutText(s, text.data(), static_cast<int>(text.size()));
    } else if (cmd == "cursor") {
        // A 4x4 arrow with its hot spot at (1, 2); white where the mask is set.
        static char shape[] = "xx  xxx xxxxxx  ";
        static char mask[] = "xx  xxx xxxxxx  ";
        rfbCursorPtr c = rfbMakeXCursor(4, 4, shape, mask);
        c->xhot = 1;
        c->yhot = 2;
        c->foreRed = c->foreGreen = c->foreBlue = 0xFFFF;
        rfbSetCursor(s, c);
    } else if (cmd == "resize") {
        int w = 0, h = 0;
        in >> w >> h;
        char* old = s->frameBuffer;
        rfbNewFramebuffer(s, new_framebuffer(w, h), w, h, 8, 3, 4);
        std::free(old);
    } else if (cmd == "fill") {
        int x, y, w, h;
        std::string rgb;
        in >> x >> y >> w >> h >> rgb;
        fill(s, x, y, w, h, static_cast<unsigned>(std::stoul(rgb, nullptr, 16)));
    } else if (cmd == "copy") {
        int x, y, w, h, dx, dy;
        in >> x >> y >> w >> h >> dx >> dy;
        rfbDoCopyRect(s, dx, dy, dx + w, dy + h, dx - x, dy - y);
    } else if (cmd == "requests") {
        return std::to_string(update_requests(s));
    } else if (cmd == "wide") {
        return std::to_string(g_wide_requests);
    } else if (cmd == "keys") {
        std::string out;
        for (const auto& k : g_keys) out += (out.empty() ? "" : ",") + k;
        return out.empty() ? "-" : out;
    } else {
        return "unknown";
    }
    return "ok";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    rfbLog = quiet_log;
    rfbErr = quiet_log;
    int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
    int fake_argc = 1;
    rfbScreenInfoPtr s = rfbGetScreen(&fake_argc, argv, w, h, 8, 3, 4);
    if (!s) return 1;
    s->frameBuffer = new_framebuffer(w, h);
    s->port = std::atoi(argv[1]);
    s->ipv6port = 0;
    s->autoPort = FALSE;
    s->listenInterface = htonl(INADDR_LOOPBACK);
    s->alwaysShared = TRUE;
    s->kbdAddEvent = on_key;
    s->newClientHook = on_new_client;
    s->desktopName = const_cast<char*>("vornik-peer");
    rfbInitServer(s);
    if (s->listenSock == RFB_INVALID_SOCKET) {
        std::fprintf(stderr, "cannot listen on %s\n", argv[1]);
        return 1;
    }
    std::printf("VORNIK_PEER ready\n");
    std::fflush(stdout);
    std::string pending;
    while (true) {
        rfbProcessEvents(s, 5000);
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        char buf[4096];
        auto n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Let what the command queued reach the clients before it is answered.
            std::string answer = run(s, line);
            for (int i = 0; i < 4; ++i) rfbProcessEvents(s, 1000);
            std::printf("%s\n", answer.c_str());
            std::fflush(stdout);
        }
    }
    rfbShutdownServer(s, TRUE);
    rfbScreenCleanup(s);
    return 0;
}
