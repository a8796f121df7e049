// Frame layout, the writer thread and the screen-update encoding.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <thread>

#include "frames.hpp"
#include "jpeg.hpp"
#include "writer.hpp"

using namespace vrdp;

namespace {

// Collects frames; can be told to fail from the n-th write on.
struct MemorySink : FrameSink {
  std::vector<std::uint8_t> bytes;
  int writes = 0;
  int fail_from = -1;
  bool write_all(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) override {
    if (fail_from >= 0 && writes >= fail_from) return false;
    ++writes;
    bytes.insert(bytes.end(), a.begin(), a.end());
    bytes.insert(bytes.end(), b.begin(), b.end());
    return true;
  }
  std::vector<Body> frames() const {
    std::vector<Body> out;
    EXPECT_TRUE(parse_frames(bytes, out));
    return out;
  }
};

RegionPixels region(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b, std::uint8_t seed = 1) {
  RegionPixels rp{{l, t, r, b}, {}};
  const std::size_t n = std::size_t(r - l + 1) * (b - t + 1) * 4;
  rp.pixels.resize(n);
  for (std::size_t i = 0; i < n; ++i) rp.pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return rp;
}

TEST(Frames, Layout) {
  MemorySink sink;
  write_closed_direct(sink, "");
  write_frame(sink, make_resize(0x0500, 0x0320));
  write_frame(sink, make_frame_message(kRaw, 1, 2, 1, 1, std::vector<std::uint8_t>{9, 8, 7, 255}));
  write_closed_direct(sink, "сбой");
  const std::vector<std::uint8_t> head = {0, 0, 0, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 9, 1, 0, 0, 0, 0, 5, 0, 3, 0x20,
                                          0, 0, 0, 13, 2, 0, 1, 0, 2, 0, 1, 0, 1, 9, 8, 7, 255};
  ASSERT_GE(sink.bytes.size(), head.size());
  EXPECT_EQ(std::vector<std::uint8_t>(sink.bytes.begin(), sink.bytes.begin() + head.size()), head);
  auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(std::string(frames[3].begin() + 9, frames[3].end()), "сбой");

  std::vector<Body> out;
  const std::vector<std::uint8_t> cut = {0, 0, 0, 10, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(parse_frames(cut, out));
}

std::vector<std::uint8_t> decode_jpeg(std::span<const std::uint8_t> jpeg, int& w, int& h) {
  tjhandle d = tjInitDecompress();
  int sub, cs;
  EXPECT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs), 0);
  EXPECT_EQ(sub, TJSAMP_420);
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  EXPECT_EQ(tjDecompress2(d, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(d);
  return rgb;
}

TEST(Encoding, JpegOnlyForLargeRegionsOnVpn) {
  JpegEncoder enc;
  struct Case {
    RegionPixels rp;
    bool allow_jpeg;
    std::uint8_t kind;
  };
  std::vector<Case> cases;
  cases.push_back({region(0, 0, 255, 255), true, kJpeg});
  cases.push_back({region(10, 20, 10 + 254, 20 + 256), true, kRaw});
  cases.push_back({region(0, 0, 639, 399), false, kRaw});
  cases.push_back({region(0, 0, 0, 0), true, kRaw});
  for (auto& c : cases) {
    MemorySink sink;
    const auto pixels = c.rp.pixels;
    const Region r = c.rp.region;
    std::vector<RegionPixels> batch;
    batch.push_back(std::move(c.rp));
    ASSERT_TRUE(write_screen_updates(batch, sink, c.allow_jpeg, 72, enc));
    auto frames = sink.frames();
    ASSERT_EQ(frames.size(), 1u);
    auto h = read_header(frames[0]);
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(h.x, r.left);
    EXPECT_EQ(h.y, r.top);
    EXPECT_EQ(h.w, r.right - r.left + 1);
    EXPECT_EQ(h.h, r.bottom - r.top + 1);
    std::span<const std::uint8_t> payload(frames[0].data() + 9, frames[0].size() - 9);
    if (c.kind == kRaw) {
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), pixels.begin(), pixels.end()));
    } else {
      int w, hh;
      decode_jpeg(payload, w, hh);
      EXPECT_EQ(w, 256);
      EXPECT_EQ(hh, 256);
    }
  }
}

// A whole screen goes out as JPEG bands of even height that cover it exactly, each a
// picture of its own band.
TEST(Encoding, LargeRegionsGoOutAsJpegBands) {
  JpegEncoder enc;
  std::vector<RegionPixels> batch;
  batch.push_back(region(0, 0, 1279, 799));
  MemorySink sink;
  ASSERT_TRUE(write_screen_updates(batch, sink, true, 72, enc));
  auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 8u);
  std::uint32_t next_row = 0;
  for (const auto& f : frames) {
    auto h = read_header(f);
    EXPECT_EQ(h.kind, kJpeg);
    EXPECT_EQ(h.x, 0);
    EXPECT_EQ(h.y, next_row);
    EXPECT_EQ(h.w, 1280);
    EXPECT_EQ(h.h, 100);
    int w, hh;
    decode_jpeg(std::span(f).subspan(9), w, hh);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(hh, 100);
    next_row += h.h;
  }
  EXPECT_EQ(next_row, 800u);
}

TEST(Encoding, JpegColoursComeFromTheFirstThreeBytes) {
  JpegEncoder enc;
  for (std::uint8_t alpha : {0, 255}) {
    RegionPixels rp{{0, 0, 255, 255}, std::vector<std::uint8_t>(256 * 256 * 4)};
    for (std::size_t i = 0; i < 256 * 256; ++i) {
      rp.pixels[i * 4] = 200;
      rp.pixels[i * 4 + 1] = 40;
      rp.pixels[i * 4 + 2] = 90;
      rp.pixels[i * 4 + 3] = alpha;
    }
    std::vector<RegionPixels> batch;
    batch.push_back(std::move(rp));
    MemorySink sink;
    ASSERT_TRUE(write_screen_updates(batch, sink, true, 72, enc));
    auto frames = sink.frames();
    int w, h;
    auto rgb = decode_jpeg(std::span(frames[0]).subspan(9), w, h);
    EXPECT_NEAR(rgb[0], 200, 4);
    EXPECT_NEAR(rgb[1], 40, 4);
    EXPECT_NEAR(rgb[2], 90, 4);
  }
}

// A raw body over 64 MiB would end the desktop on the reading side, so a region of
// more pixels goes out in bands of whole rows that each fit, covering it exactly.
TEST(Encoding, RegionOver64MiBIsSplitIntoBands) {
  JpegEncoder enc;
  const std::uint16_t W = 5120, H = 3360;
  RegionPixels rp{{0, 0, W - 1, H - 1}, std::vector<std::uint8_t>(std::size_t(W) * H * 4)};
  for (std::size_t row = 0; row < H; ++row) rp.pixels[row * W * 4] = static_cast<std::uint8_t>(row);
  std::vector<RegionPixels> batch;
  batch.push_back(std::move(rp));
  MemorySink sink;
  sink.bytes.reserve(std::size_t(W) * H * 4 + 64);
  ASSERT_TRUE(write_screen_updates(batch, sink, false, 72, enc));
  auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 2u);
  std::uint32_t next_row = 0;
  for (const auto& f : frames) {
    EXPECT_LE(f.size(), kMaxBody);
    auto h = read_header(f);
    EXPECT_EQ(h.kind, kRaw);
    EXPECT_EQ(h.x, 0);
    EXPECT_EQ(h.w, W);
    EXPECT_EQ(h.y, next_row);
    EXPECT_EQ(f.size(), 9 + std::size_t(h.w) * h.h * 4);
    EXPECT_EQ(f[9], static_cast<std::uint8_t>(h.y));
    next_row += h.h;
  }
  EXPECT_EQ(next_row, H);

  // Exactly the largest body that fits stays whole.
  RegionPixels edge{{0, 0, 0, 0}, {}};
  const std::uint32_t cols = 4093;  // 4093 * 4099 = 16,777,207 pixels
  edge.region = {0, 0, std::uint16_t(cols - 1), 4099 - 1};
  edge.pixels.resize(std::size_t(cols) * 4099 * 4);
  batch.clear();
  batch.push_back(std::move(edge));
  MemorySink sink2;
  ASSERT_TRUE(write_screen_updates(batch, sink2, false, 72, enc));
  EXPECT_EQ(sink2.frames().size(), 1u);
}

TEST(Encoding, FirstFailedWriteStopsTheBatch) {
  JpegEncoder enc;
  std::vector<RegionPixels> batch;
  batch.push_back(region(0, 0, 1, 1));
  batch.push_back(region(5, 5, 6, 6));
  batch.push_back(region(9, 9, 9, 9));
  MemorySink sink;
  sink.fail_from = 1;
  EXPECT_FALSE(write_screen_updates(batch, sink, false, 72, enc));
  EXPECT_EQ(sink.writes, 1);
}

TEST(Writer, WritesInQueueOrderClearsBusyAndDrainsBeforeEnding) {
  WriterChannel ch;
  std::atomic<bool> busy{true};
  MemorySink sink;
  bool failed = false;
  std::vector<RegionPixels> regions;
  regions.push_back(region(0, 0, 3, 3));
  regions.push_back(region(8, 8, 9, 9));
  ch.send(FramesItem{std::move(regions)});
  queue_message(ch, make_resize(800, 600));
  queue_message(ch, make_closed("конец"));
  ch.close();
  std::thread t([&] { run_writer(ch, busy, sink, false, 72, [&] { failed = true; }); });
  t.join();
  EXPECT_FALSE(failed);
  EXPECT_FALSE(busy);
  auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0][0], kRaw);
  EXPECT_EQ(frames[1][0], kRaw);
  EXPECT_EQ(frames[2][0], kResize);
  EXPECT_EQ(frames[3][0], kClosed);
}

TEST(Writer, WriteFailureEndsTheWriterAndLosesTheRest) {
  WriterChannel ch;
  std::atomic<bool> busy{true};
  MemorySink sink;
  sink.fail_from = 0;
  int failures = 0;
  std::vector<RegionPixels> regions;
  regions.push_back(region(0, 0, 3, 3));
  ch.send(FramesItem{std::move(regions)});
  queue_message(ch, make_resize(800, 600));
  ch.close();
  run_writer(ch, busy, sink, false, 72, [&] { ++failures; });
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(busy);
  EXPECT_TRUE(sink.bytes.empty());
}

}  // namespace
