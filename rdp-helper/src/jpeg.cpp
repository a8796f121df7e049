#include "jpeg.hpp"

#include <turbojpeg.h>

namespace vrdp {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}
JpegEncoder::~JpegEncoder() {
  if (handle_) tjDestroy(handle_);
}

bool JpegEncoder::encode(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                         int quality, std::vector<std::uint8_t>& out) {
  if (!handle_ || width == 0 || height == 0) return false;
  if (rgba.size() < std::size_t(width) * height * 4) return false;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(handle_, rgba.data(), static_cast<int>(width), static_cast<int>(width * 4),
                       static_cast<int>(height), TJPF_RGBX, &jpeg, &size, TJSAMP_420, quality, 0);
  if (rc != 0) {
    if (jpeg) tjFree(jpeg);
    return false;
  }
  out.insert(out.end(), jpeg, jpeg + size);
  tjFree(jpeg);
  return true;
}

}  // namespace vrdp
