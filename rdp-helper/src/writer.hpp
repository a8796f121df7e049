#pragma once
// The writer thread: the only writer of standard output once it runs. It takes built
// messages and batches of changed regions from one unbounded channel, in order.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

#include "frames.hpp"
#include "regions.hpp"

namespace vrdp {

struct RegionPixels {
  Region region;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, 4 bytes a pixel (R, G, B, A)
};

struct RawItem {
  Body body;
};
struct FramesItem {
  std::vector<RegionPixels> regions;  // never empty
};
using WriterMessage = std::variant<RawItem, FramesItem>;

class WriterChannel {
 public:
  void send(WriterMessage m);
  // Blocks; false once every sender has gone and nothing is left.
  bool receive(WriterMessage& out);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<WriterMessage> queue_;
  bool closed_ = false;
};

inline void queue_message(WriterChannel& ch, Body body) { ch.send(RawItem{std::move(body)}); }

class JpegEncoder;

// Encodes and writes one batch, one frame a region (a region too large for one raw
// frame goes out as horizontal bands). Returns false at the first failed write.
bool write_screen_updates(std::vector<RegionPixels>& batch, FrameSink& sink, bool allow_jpeg,
                          int jpeg_quality, JpegEncoder& encoder);

// The thread body. `on_write_failure` ends the process in the program; tests pass
// their own.
void run_writer(WriterChannel& ch, std::atomic<bool>& writer_busy, FrameSink& sink, bool allow_jpeg,
                int jpeg_quality, const std::function<void()>& on_write_failure);

}  // namespace vrdp
