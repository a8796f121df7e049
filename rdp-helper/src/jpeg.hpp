#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vrdp {

// Baseline JPEG with 4:2:0 chroma straight from the four-byte pixels (the fourth byte
// is skipped by the encoder, so no three-byte copy is made).
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  // Appends the JPEG file to `out`; false on any encoder error.
  bool encode(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, int quality,
              std::vector<std::uint8_t>& out);

 private:
  void* handle_;
};

}  // namespace vrdp
