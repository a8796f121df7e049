#include "desktop/vnc_pictures.hpp"

#include <algorithm>

#include "desktop/frames.hpp"
#include "desktop/vnc.hpp"

namespace vornik::desktop {

namespace {

// The decoders leave the padding at zero, which a canvas would take for transparent.
void rgba_from_bgrx(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dst) {
    for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 0xFF;
    }
}

}  // namespace

std::uint16_t vnc_u16(int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 65535)); }

bool vnc_screen_fits(int width, int height) {
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0));
    return pixels <= kMaxScreenPixels;
}

std::optional<std::vector<std::uint8_t>> vnc_update_message(const std::uint8_t* screen, int width, int height, int x,
                                                            int y, int w, int h, std::vector<std::uint8_t>& scratch) {
    // Widened: the sum of a corner and a size is compared, never computed, in int.
    if (!screen || w <= 0 || h <= 0 || x < 0 || y < 0 || std::int64_t{x} + w > width || std::int64_t{y} + h > height)
        return std::nullopt;
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    scratch.resize(pixels * 4);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    for (int row = 0; row < h; ++row)
        rgba_from_bgrx(screen + (static_cast<std::size_t>(y + row) * stride) + static_cast<std::size_t>(x) * 4,
                       static_cast<std::size_t>(w), scratch.data() + static_cast<std::size_t>(row) * w * 4);
    return build_frame_message(FrameKind::Raw, vnc_u16(x), vnc_u16(y), vnc_u16(w), vnc_u16(h), scratch);
}

std::vector<std::uint8_t> vnc_copy_message(int sx, int sy, int w, int h, int dx, int dy) {
    const std::uint8_t src[4] = {static_cast<std::uint8_t>(sx >> 8), static_cast<std::uint8_t>(sx),
                                 static_cast<std::uint8_t>(sy >> 8), static_cast<std::uint8_t>(sy)};
    return build_frame_message(FrameKind::Copy, vnc_u16(dx), vnc_u16(dy), vnc_u16(w), vnc_u16(h), src);
}

std::vector<std::uint8_t> vnc_jpeg_message(const std::uint8_t* picture, int length, int x, int y, int w, int h) {
    return build_frame_message(FrameKind::Jpeg, vnc_u16(x), vnc_u16(y), vnc_u16(w), vnc_u16(h),
                               std::span<const std::uint8_t>(picture, static_cast<std::size_t>(std::max(length, 0))));
}

std::optional<std::vector<std::uint8_t>> vnc_cursor_message(const std::uint8_t* source, const std::uint8_t* mask,
                                                            int xhot, int yhot, int w, int h, int bytes_per_pixel) {
    if (w <= 0 || h <= 0 || bytes_per_pixel != 4 || !source) return std::nullopt;
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<std::uint8_t> px(pixels * 4);
    rgba_from_bgrx(source, pixels, px.data());
    if (mask)
        for (std::size_t i = 0; i < pixels; ++i) px[i * 4 + 3] = mask[i] ? 0xFF : 0;
    return build_frame_message(FrameKind::Cursor, vnc_u16(xhot), vnc_u16(yhot), vnc_u16(w), vnc_u16(h), px);
}

}  // namespace vornik::desktop
