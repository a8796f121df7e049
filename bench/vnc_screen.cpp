// The X side of the desktop benchmark, one program in three roles:
//   gen DISPLAY FPS          a full-screen window whose every pixel changes FPS times a
//                            second (or only when the screen's size changes, FPS 0), a
//                            frame number stamped in the top-left and bottom-right
//                            corners and a marker beside the first that flips on every
//                            key the window gets; it follows a change of the screen's size;
//   stamps DISPLAY SECONDS [X Y]  reads the corner of a viewer's screen (its desktop's
//                            origin at X, Y) as fast as X answers and prints the
//                            distinct stamps seen per second;
//   latency DISPLAY COUNT [X Y]  presses a key on a viewer's display (XTest) COUNT times and
//                            prints each time until the marker flipped on its screen.
// Stamps carry a check nibble so a half-painted corner is never counted.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCell = 16;
constexpr int kBits = 16;           // 12 of the number, 4 of the check
constexpr int kMarkerX = 17 * kCell;

int check_of(unsigned n) { return static_cast<int>(((n & 0xF) + ((n >> 4) & 0xF) + ((n >> 8) & 0xF)) & 0xF) ^ 0x5; }
unsigned stamp_of(unsigned n) { return ((n & 0xFFF) << 4) | static_cast<unsigned>(check_of(n & 0xFFF)); }

// The stamp in the top-left corner with the key marker beside it, and the same number
// in the bottom-right corner: both read the same only once the whole screen is there.
void paint_stamp(XImage* img, unsigned frame, bool marker) {
    unsigned s = stamp_of(frame);
    const int w = img->width, h = img->height;
    for (int b = 0; b < kBits; ++b) {
        bool on = (s >> (kBits - 1 - b)) & 1u;
        for (int y = 0; y < kCell; ++y)
            for (int x = 0; x < kCell; ++x) {
                XPutPixel(img, b * kCell + x, y, on ? 0xFFFFFF : 0x000000);
                XPutPixel(img, w - (kBits - b) * kCell + x, h - kCell + y, on ? 0xFFFFFF : 0x000000);
            }
    }
    for (int y = 0; y < kCell; ++y)
        for (int x = 0; x < kCell; ++x) XPutPixel(img, kMarkerX + x, y, marker ? 0xFFFFFF : 0x000000);
}

XImage* make_image(Display* dpy, int scr, int w, int h) {
    return XCreateImage(dpy, DefaultVisual(dpy, scr), static_cast<unsigned>(DefaultDepth(dpy, scr)), ZPixmap, 0,
                        static_cast<char*>(std::malloc(static_cast<std::size_t>(w) * h * 4)), static_cast<unsigned>(w),
                        static_cast<unsigned>(h), 32, 0);
}

// Bands that slide with the frame: every pixel changes, as a video or a scroll does.
void paint_bands(XImage* img, unsigned frame) {
    auto* px = reinterpret_cast<std::uint32_t*>(img->data);
    const int w = img->width, h = img->height;
    for (int y = 0; y < h; ++y) {
        std::uint32_t row = static_cast<std::uint32_t>((y + frame * 7) & 0xFF);
        for (int x = 0; x < w; ++x) {
            std::uint32_t v = static_cast<std::uint32_t>(((x + frame * 5) >> 3) & 0xFF);
            px[static_cast<std::size_t>(y) * w + x] = (v << 16) | (row << 8) | ((v ^ row) & 0xFF);
        }
    }
}

// FPS 0 is a still screen: one frame at start and one more each time the screen's size
// changes. Either way a new size is followed at once: the window takes the new size, and
// "resized WxH N" on stdout names the first frame drawn at it.
int generate(Display* dpy, int fps) {
    int scr = DefaultScreen(dpy);
    int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
    Window root = RootWindow(dpy, scr);
    XSelectInput(dpy, root, StructureNotifyMask);
    Window win = XCreateSimpleWindow(dpy, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0, 0);
    XSelectInput(dpy, win, KeyPressMask | ExposureMask);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XImage* img = make_image(dpy, scr, w, h);
    std::printf("ready %dx%d\n", w, h);
    std::fflush(stdout);
    bool marker = false;
    const bool still = fps <= 0;
    auto period = std::chrono::microseconds(1'000'000 / std::max(fps, 1));
    auto next = Clock::now();
    unsigned frame = 0;
    // Key presses flip the marker; a new root size replaces the image (`resized`), and
    // an exposed still screen is drawn again (`redraw`).
    bool resized = false, redraw = false;
    auto events = [&](bool& flipped) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == KeyPress) {
                marker = !marker;
                flipped = true;
            } else if (e.type == ConfigureNotify && e.xconfigure.window == root &&
                       (e.xconfigure.width != w || e.xconfigure.height != h)) {
                w = e.xconfigure.width;
                h = e.xconfigure.height;
                XDestroyImage(img);
                img = make_image(dpy, scr, w, h);
                XResizeWindow(dpy, win, static_cast<unsigned>(w), static_cast<unsigned>(h));
                resized = true;
            } else if (e.type == Expose && still) {
                redraw = true;
            }
        }
    };
    for (;; ++frame) {
        bool flipped = false;
        events(flipped);
        paint_bands(img, frame);
        if (resized) {
            std::printf("resized %dx%d %u\n", w, h, frame);
            std::fflush(stdout);
        }
        resized = redraw = false;
        paint_stamp(img, frame, marker);
        XPutImage(dpy, win, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFlush(dpy);
        next += period;
        // Between frames a key flips the marker at once, so latency is not a frame's wait.
        while (still || Clock::now() < next) {
            flipped = false;
            events(flipped);
            if (resized || redraw) {
                next = Clock::now();
                break;
            }
            if (flipped) {
                paint_stamp(img, frame, marker);
                XPutImage(dpy, win, gc, img, 0, 0, 0, 0, static_cast<unsigned>(kMarkerX + kCell), static_cast<unsigned>(kCell));
                XFlush(dpy);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
}

struct Corner {
    bool valid;
    unsigned number;
    bool marker;
};

int g_x0 = 0, g_y0 = 0;  // where the viewer shows the remote origin

Corner read_corner(Display* dpy) {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), g_x0, g_y0, kMarkerX + kCell, kCell, AllPlanes, ZPixmap);
    if (!img) return {false, 0, false};
    auto lit = [&](int x) {
        unsigned long p = XGetPixel(img, x, kCell / 2);
        return ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) > 3 * 128;
    };
    unsigned s = 0;
    for (int b = 0; b < kBits; ++b) s = (s << 1) | (lit(b * kCell + kCell / 2) ? 1u : 0u);
    bool marker = lit(kMarkerX + kCell / 2);
    XDestroyImage(img);
    unsigned n = s >> 4;
    return {static_cast<int>(s & 0xF) == check_of(n), n, marker};
}

int count_stamps(Display* dpy, double seconds) {
    std::set<unsigned> seen;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    long reads = 0;
    while (Clock::now() < end) {
        auto c = read_corner(dpy);
        ++reads;
        if (c.valid) seen.insert(c.number);
    }
    std::printf("{\"distinct\":%zu,\"seconds\":%.1f,\"perSecond\":%.2f,\"reads\":%ld}\n", seen.size(), seconds, seen.size() / seconds,
                reads);
    return 0;
}

int key_latency(Display* dpy, int count) {
    XTestFakeMotionEvent(dpy, -1, g_x0 + 400, g_y0 + 300, 0);
    XSync(dpy, False);
    // A viewer takes keys only with the focus, which no window manager hands it here.
    Window root_ret, child = None;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    if (child != None) XSetInputFocus(dpy, child, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    KeyCode code = XKeysymToKeycode(dpy, XK_a);
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        Corner before{};
        for (int t = 0; t < 2000 && !(before = read_corner(dpy)).valid; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto t0 = Clock::now();
        XTestFakeKeyEvent(dpy, code, True, 0);
        XTestFakeKeyEvent(dpy, code, False, 0);
        XFlush(dpy);
        bool seen = false;
        while (Clock::now() - t0 < std::chrono::seconds(5)) {
            auto c = read_corner(dpy);
            if (c.valid && c.marker != before.marker) {
                seen = true;
                break;
            }
        }
        if (seen) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    std::sort(ms.begin(), ms.end());
    double median = ms.empty() ? -1 : ms[ms.size() / 2];
    double p90 = ms.empty() ? -1 : ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    std::printf("{\"keys\":%d,\"seen\":%zu,\"medianMs\":%.1f,\"p90Ms\":%.1f}\n", count, ms.size(), median, p90);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s gen|stamps|latency DISPLAY N\n", argv[0]);
        return 2;
    }
    std::string role = argv[1];
    Display* dpy = XOpenDisplay(argv[2]);
    if (!dpy) {
        std::fprintf(stderr, "cannot open display %s\n", argv[2]);
        return 1;
    }
    if (argc >= 6) {
        g_x0 = std::atoi(argv[4]);
        g_y0 = std::atoi(argv[5]);
    }
    if (role == "gen") return generate(dpy, std::atoi(argv[3]));
    if (role == "stamps") return count_stamps(dpy, std::atof(argv[3]));
    if (role == "latency") return key_latency(dpy, std::atoi(argv[3]));
    return 2;
}
