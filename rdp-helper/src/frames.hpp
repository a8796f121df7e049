#pragma once
// Screen messages on standard output: a 4-byte big-endian length, then a body of a
// 9-byte header (kind, x, y, width, height, all big-endian) and a payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vrdp {

// kServerKey: the server's key fingerprint as the payload, x = 1 when it was refused for
// not being the one given with --server-key (nothing of the login was sent then).
enum FrameKind : std::uint8_t { kResize = 1, kRaw = 2, kJpeg = 3, kClosed = 9, kServerKey = 10 };

inline constexpr std::size_t kHeaderSize = 9;
// The reading side refuses longer bodies.
inline constexpr std::size_t kMaxBody = 64u * 1024 * 1024;
// The largest raw region that fits one body.
inline constexpr std::size_t kMaxRawPixels = (kMaxBody - kHeaderSize) / 4;

using Body = std::vector<std::uint8_t>;

void put_header(std::uint8_t* out, std::uint8_t kind, std::uint16_t x, std::uint16_t y,
                std::uint16_t w, std::uint16_t h);
Body make_frame_message(std::uint8_t kind, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                        std::uint16_t h, std::span<const std::uint8_t> payload = {});
inline Body make_resize(std::uint16_t w, std::uint16_t h) { return make_frame_message(kResize, 0, 0, w, h); }
Body make_closed(std::string_view text);

// Where frames go. `write_all` writes every byte or reports failure.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool write_all(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) = 0;
};

// Writes every byte to a descriptor, retrying short writes; nothing is buffered.
class FdSink final : public FrameSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write_all(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) override;

 private:
  int fd_;
};

bool write_frame(FrameSink& sink, std::span<const std::uint8_t> body);

// Only before the writer thread exists: write errors are ignored.
void write_closed_direct(FrameSink& sink, std::string_view text);

// Splits a byte stream into frame bodies; returns false when it does not end on a
// frame boundary or a length is impossible. Used by the tests and the benchmark.
bool parse_frames(std::span<const std::uint8_t> stream, std::vector<Body>& out);

struct Header {
  std::uint8_t kind;
  std::uint16_t x, y, w, h;
};
Header read_header(std::span<const std::uint8_t> body);

}  // namespace vrdp
