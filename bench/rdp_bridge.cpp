// vornik-rdp against xfreerdp on the same xrdp server, in the same run: a generator
// repaints the whole 1280x800 screen 30 times a second with its frame number stamped
// in the top-left corner. For each client: time to the first full frame, distinct
// stamps per second, bytes per stamp (the bridge) and the bridge's peak RSS.
// Built with -DVORNIK_BUILD_BENCH=ON; nothing here asserts a speed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "result.hpp"

using namespace rdptest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int W = 1280, H = 800, kStamp = 32;
const auto kRun = vornik::bench::quick() ? 5s : 10s;  // scripts/bench --quick: 5 s

// The stamp survives JPEG: 16 levels in each of three channels.
void stamp_colour(int n, std::uint8_t rgb[3]) {
  rgb[0] = std::uint8_t((n & 15) * 16 + 8);
  rgb[1] = std::uint8_t(((n >> 4) & 15) * 16 + 8);
  rgb[2] = std::uint8_t(((n >> 8) & 15) * 16 + 8);
}
int stamp_of(const std::uint8_t* rgb) { return (rgb[0] / 16) | ((rgb[1] / 16) << 4) | ((rgb[2] / 16) << 8); }

// Repaints the whole screen 30 times a second until stopped.
void generate(const std::string& display, std::atomic<bool>& stop, std::atomic<int>& painted) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  Visual* v = DefaultVisual(d, DefaultScreen(d));
  std::vector<char> pixels(std::size_t(W) * H * 4);
  XImage* img = XCreateImage(d, v, 24, ZPixmap, 0, pixels.data(), W, H, 32, 0);
  auto next = Clock::now();
  for (int n = 1; !stop; ++n) {
    std::uint8_t s[3];
    stamp_colour(n, s);
    for (int y = 0; y < H; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(pixels.data() + std::size_t(y) * W * 4);
      for (int x = 0; x < W; ++x) {
        if (x < kStamp && y < kStamp) row[x] = (std::uint32_t(s[0]) << 16) | (std::uint32_t(s[1]) << 8) | s[2];
        else row[x] = std::uint32_t(((x + n * 7) ^ (y * 3)) & 0xFF) * 0x010101u ^ std::uint32_t(n * 0x0903);
      }
    }
    XPutImage(d, root, gc, img, 0, 0, 0, 0, W, H);
    XSync(d, False);
    painted = n;
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
  img->data = nullptr;
  XDestroyImage(img);
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

long peak_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Result {
  double first_full_ms = -1;
  double stamps_per_s = 0;
  double bytes_per_stamp = 0;
  long peak_kib = -1;
};

// The bridge through a token-checking relay; stamps read from its own output.
Result run_bridge(std::uint16_t server_port, const std::string& profile) {
  Result r;
  TempDir home;
  const std::string token = random_token();
  Relay relay(token, server_port);
  std::mutex m;
  std::set<int> stamps;
  std::vector<bool> covered(std::size_t(W) * H, false);
  std::size_t covered_count = 0;
  Clock::time_point start, first_full{};
  tjhandle dec = tjInitDecompress();
  std::vector<std::uint8_t> rgb;
  auto hook = [&](const Frame& f, const std::uint8_t* p) {
    if (f.kind != 2 && f.kind != 3) return;
    std::lock_guard lock(m);
    if (first_full == Clock::time_point{}) {
      for (int y = f.y; y < f.y + f.h && y < H; ++y)
        for (int x = f.x; x < f.x + f.w && x < W; ++x)
          if (!covered[std::size_t(y) * W + x]) covered[std::size_t(y) * W + x] = true, ++covered_count;
      if (covered_count == std::size_t(W) * H) first_full = Clock::now();
    }
    if (f.x > 8 || f.y > 8 || f.x + f.w <= 8 || f.y + f.h <= 8) return;
    const std::size_t at = (std::size_t(8 - f.y) * f.w + (8 - f.x));
    if (f.kind == 2) {
      stamps.insert(stamp_of(p + at * 4));
    } else {
      rgb.resize(std::size_t(f.w) * f.h * 3);
      if (tjDecompress2(dec, p, f.payload, rgb.data(), f.w, 0, f.h, TJPF_RGB, 0) == 0)
        stamps.insert(stamp_of(rgb.data() + at * 3));
    }
  };
  start = Clock::now();
  Bridge bridge({"--port", std::to_string(relay.port()), "--user", "u", "--width", std::to_string(W), "--height",
                 std::to_string(H), "--network-profile", profile},
                home.path, hook);
  bridge.write("pw\n" + token + "\n");
  bridge.wait_for([&](auto&, auto&) {
    std::lock_guard lock(m);
    return first_full != Clock::time_point{};
  });
  std::size_t stamps_before, bytes_before;
  {
    std::lock_guard lock(m);
    stamps_before = stamps.size();
  }
  bytes_before = bridge.bytes();
  const auto t0 = Clock::now();
  long peak = -1;
  while (Clock::now() - t0 < kRun) {
    peak = std::max(peak, peak_rss_kib(bridge.pid()));
    std::this_thread::sleep_for(100ms);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::size_t seen;
  {
    std::lock_guard lock(m);
    seen = stamps.size() - stamps_before;
    if (first_full != Clock::time_point{})
      r.first_full_ms = std::chrono::duration<double, std::milli>(first_full - start).count();
  }
  const auto bytes = bridge.bytes() - bytes_before;
  bridge.write("q\n");
  bridge.wait_exit();
  tjDestroy(dec);
  r.stamps_per_s = double(seen) / secs;
  r.bytes_per_stamp = seen ? double(bytes) / double(seen) : 0;
  r.peak_kib = peak;
  return r;
}

// xfreerdp straight to the server, drawing on its own Xvfb; stamps read there.
Result run_xfreerdp(std::uint16_t server_port, const TempDir& dir) {
  Result r;
  XDisplay client;
  if (!start_xvfb(client, dir, W, H)) return r;
  Display* d = XOpenDisplay(client.name().c_str());
  if (!d) return r;
  Child viewer;
  const auto start = Clock::now();
  spawn(viewer,
        {"xfreerdp", "/v:127.0.0.1:" + std::to_string(server_port), "/u:u", "/p:pw", "/cert:ignore",
         "/size:" + std::to_string(W) + "x" + std::to_string(H), "/bpp:32", "/network:lan", "-decorations"},
        dir.path + "/xfreerdp.log", {"DISPLAY=" + client.name(), "HOME=" + dir.path});
  Window root = DefaultRootWindow(d);
  auto read_stamp = [&](int x, int y, int& out) {
    XImage* img = XGetImage(d, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return false;
    const unsigned long px = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    const std::uint8_t rgb[3] = {std::uint8_t(px >> 16), std::uint8_t(px >> 8), std::uint8_t(px)};
    out = stamp_of(rgb);
    return px != 0;
  };
  // The first full frame: the far corner is painted.
  int s;
  while (Clock::now() - start < kWait) {
    if (read_stamp(W - 2, H - 2, s)) break;
    std::this_thread::sleep_for(2ms);
  }
  r.first_full_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::set<int> stamps;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < kRun) {
    if (read_stamp(8, 8, s)) stamps.insert(s);
    std::this_thread::sleep_for(2ms);
  }
  r.stamps_per_s = double(stamps.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
  viewer.stop();
  XCloseDisplay(d);
  return r;
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  return s;
}

}  // namespace

int main() {
  TempDir dir;
  XDisplay screen;
  RdpServer server;
  if (!start_xvnc(screen, dir, W, H) || !start_xrdp(server, dir, screen)) {
    std::fprintf(stderr, "no xrdp server\n");
    vornik::bench::skip("xrdp on Xvnc did not start here");
    return 0;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> painted{0};
  std::thread gen(generate, screen.name(), std::ref(stop), std::ref(painted));
  std::printf("load before: %s\n", loadavg().c_str());
  const Result ref = run_xfreerdp(server.port, dir);
  const Result lan = run_bridge(server.port, "lan");
  const Result vpn = run_bridge(server.port, "vpn");
  std::printf("load after:  %s\n", loadavg().c_str());
  stop = true;
  gen.join();
  std::printf("generator: %d frames painted\n", painted.load());
  std::printf("%-10s %16s %14s %16s %14s\n", "client", "first full, ms", "stamps/s", "bytes/stamp", "peak RSS, MiB");
  auto row = [](const char* name, const Result& r) {
    std::printf("%-10s %16.0f %14.1f %16.0f %14.1f\n", name, r.first_full_ms, r.stamps_per_s, r.bytes_per_stamp,
                r.peak_kib / 1024.0);
  };
  row("xfreerdp", ref);
  row("bridge lan", lan);
  row("bridge vpn", vpn);
  if (ref.stamps_per_s > 0)
    std::printf("ratio stamps/s against xfreerdp: lan %.2f, vpn %.2f\n", lan.stamps_per_s / ref.stamps_per_s,
                vpn.stamps_per_s / ref.stamps_per_s);
  std::printf("RSS bound (2 framebuffers + 64 MiB): %.1f MiB\n", (2.0 * W * H * 4) / (1024 * 1024) + 64);
  for (auto [key, r] : {std::pair{"stamps-lan", &lan}, std::pair{"stamps-vpn", &vpn}})
    vornik::bench::emit({.key = key,
                         .what = std::string("distinct frames a second of a 30 fps full-screen flood, vornik-rdp (") +
                                 (r == &lan ? "lan" : "vpn") + ") vs xfreerdp",
                         .unit = "frames/s",
                         .ours = r->stamps_per_s,
                         .reference = ref.stamps_per_s,
                         .ratios = {ref.stamps_per_s > 0 ? r->stamps_per_s / ref.stamps_per_s : NAN},
                         .ratio = "ours / xfreerdp"});
  vornik::bench::emit({.key = "first-frame",
                       .what = "time to the first full frame, vornik-rdp (lan) vs xfreerdp",
                       .unit = "ms",
                       .ours = lan.first_full_ms,
                       .reference = ref.first_full_ms,
                       .ratios = {ref.first_full_ms > 0 ? lan.first_full_ms / ref.first_full_ms : NAN},
                       .ratio = "ours / xfreerdp"});
  vornik::bench::emit({.key = "rss", .what = "vornik-rdp's peak RSS (lan)", .unit = "MiB", .ours = lan.peak_kib / 1024.0});
  return 0;
}
