#include "frames.hpp"

#include <cerrno>
#include <cstring>
#include <sys/uio.h>

namespace vrdp {

static void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put_header(std::uint8_t* out, std::uint8_t kind, std::uint16_t x, std::uint16_t y,
                std::uint16_t w, std::uint16_t h) {
  out[0] = kind;
  put16(out + 1, x);
  put16(out + 3, y);
  put16(out + 5, w);
  put16(out + 7, h);
}

Body make_frame_message(std::uint8_t kind, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                        std::uint16_t h, std::span<const std::uint8_t> payload) {
  Body body(kHeaderSize + payload.size());
  put_header(body.data(), kind, x, y, w, h);
  if (!payload.empty()) std::memcpy(body.data() + kHeaderSize, payload.data(), payload.size());
  return body;
}

Body make_closed(std::string_view text) {
  return make_frame_message(kClosed, 0, 0, 0, 0,
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

bool FdSink::write_all(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  iovec iov[2] = {{const_cast<std::uint8_t*>(a.data()), a.size()},
                  {const_cast<std::uint8_t*>(b.data()), b.size()}};
  int first = 0;
  while (first < 2) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    ssize_t n = ::writev(fd_, iov + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      iov[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool write_frame(FrameSink& sink, std::span<const std::uint8_t> body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return sink.write_all(prefix, body);
}

void write_closed_direct(FrameSink& sink, std::string_view text) {
  (void)write_frame(sink, make_closed(text));
}

bool parse_frames(std::span<const std::uint8_t> s, std::vector<Body>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i < 4) return false;
    const std::size_t n = (std::size_t(s[i]) << 24) | (std::size_t(s[i + 1]) << 16) |
                          (std::size_t(s[i + 2]) << 8) | std::size_t(s[i + 3]);
    i += 4;
    if (n < kHeaderSize || n > kMaxBody || s.size() - i < n) return false;
    out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  return true;
}

Header read_header(std::span<const std::uint8_t> b) {
  auto g = [&](int o) { return static_cast<std::uint16_t>((b[o] << 8) | b[o + 1]); };
  return Header{b[0], g(1), g(3), g(5), g(7)};
}

}  // namespace vrdp
