#include "writer.hpp"

#include <cstring>

#include "jpeg.hpp"

namespace vrdp {

void WriterChannel::send(WriterMessage m) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(m));
  }
  cv_.notify_one();
}

bool WriterChannel::receive(WriterMessage& out) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void WriterChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

static constexpr std::uint32_t kJpegMinPixels = 65536;
static constexpr std::uint64_t kJpegBandPixels = 131072;

// One band: rows [row, row + rows) of the region.
static bool write_band(const RegionPixels& rp, std::uint32_t width, std::uint32_t row, std::uint32_t rows,
                       FrameSink& sink, bool allow_jpeg, int quality, JpegEncoder& encoder) {
  const std::size_t row_bytes = std::size_t(width) * 4;
  const std::size_t offset = row_bytes * row;
  std::span<const std::uint8_t> pixels;
  if (offset < rp.pixels.size())
    pixels = std::span(rp.pixels).subspan(offset, std::min(row_bytes * rows, rp.pixels.size() - offset));
  const auto x = rp.region.left;
  const auto y = static_cast<std::uint16_t>(rp.region.top + row);
  const auto w = static_cast<std::uint16_t>(width);
  const auto h = static_cast<std::uint16_t>(rows);
  if (allow_jpeg && std::uint64_t(width) * rows >= kJpegMinPixels) {
    Body body(kHeaderSize);
    put_header(body.data(), kJpeg, x, y, w, h);
    body.reserve(kHeaderSize + std::size_t(width) * rows);
    if (encoder.encode(pixels, width, rows, quality, body)) return write_frame(sink, body);
  }
  Body body(kHeaderSize + pixels.size());
  put_header(body.data(), kRaw, x, y, w, h);
  if (!pixels.empty()) std::memcpy(body.data() + kHeaderSize, pixels.data(), pixels.size());
  return write_frame(sink, body);
}

bool write_screen_updates(std::vector<RegionPixels>& batch, FrameSink& sink, bool allow_jpeg,
                          int jpeg_quality, JpegEncoder& encoder) {
  for (RegionPixels& rp : batch) {
    const std::uint32_t width = span_length(rp.region.left, rp.region.right);
    const std::uint32_t height = span_length(rp.region.top, rp.region.bottom);
    // A body over 64 MiB would end the desktop on the reading side, so a larger
    // region goes out as bands of whole rows that each fit.
    const std::uint32_t band_rows = std::max<std::uint32_t>(1, std::uint32_t(kMaxRawPixels / width));
    const std::uint64_t area = std::uint64_t(width) * height;
    if (allow_jpeg && area >= 2 * kJpegBandPixels) {
      // Pictures of a large region go out as bands of even height, so the window
      // decodes them side by side rather than one large picture after another.
      const auto bands = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(height, std::max<std::uint64_t>((area + kJpegBandPixels - 1) / kJpegBandPixels,
                                                                  (height + band_rows - 1) / band_rows)));
      for (std::uint32_t i = 0; i < bands; ++i) {
        const auto row = static_cast<std::uint32_t>(std::uint64_t(i) * height / bands);
        const auto end = static_cast<std::uint32_t>(std::uint64_t(i + 1) * height / bands);
        if (!write_band(rp, width, row, end - row, sink, allow_jpeg, jpeg_quality, encoder)) return false;
      }
    } else {
      for (std::uint32_t row = 0; row < height; row += band_rows) {
        const std::uint32_t rows = std::min(band_rows, height - row);
        if (!write_band(rp, width, row, rows, sink, allow_jpeg, jpeg_quality, encoder)) return false;
      }
    }
    std::vector<std::uint8_t>().swap(rp.pixels);
  }
  return true;
}

void run_writer(WriterChannel& ch, std::atomic<bool>& writer_busy, FrameSink& sink, bool allow_jpeg,
                int jpeg_quality, const std::function<void()>& on_write_failure) {
  JpegEncoder encoder;
  WriterMessage m;
  while (ch.receive(m)) {
    if (auto* raw = std::get_if<RawItem>(&m)) {
      bool ok = write_frame(sink, raw->body);
      m = RawItem{};
      if (!ok) {
        on_write_failure();
        return;
      }
    } else {
      auto& frames = std::get<FramesItem>(m);
      bool ok = write_screen_updates(frames.regions, sink, allow_jpeg, jpeg_quality, encoder);
      m = RawItem{};
      writer_busy.store(false, std::memory_order_release);
      if (!ok) {
        on_write_failure();
        return;
      }
    }
  }
}

}  // namespace vrdp
