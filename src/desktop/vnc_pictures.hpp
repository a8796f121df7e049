// The messages a VNC desktop's picture callbacks build from what libvncclient hands
// them: changed rectangles of its copy of the screen, copies, JPEG rectangles and the
// cursor. Its pixels arrive blue, green, red, padding; the window wants red, green,
// blue and an opaque fourth byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vornik::desktop {

// A coordinate or a size as a message carries it: clamped to 0..65535.
std::uint16_t vnc_u16(int v);

// Whether a screen of `width` by `height` pixels is one we agree to hold.
bool vnc_screen_fits(int width, int height);

// The Raw message of a changed rectangle of `screen` (`width` by `height` pixels of four
// bytes, or none); nothing when the rectangle is empty or not wholly on the screen.
// `scratch` keeps its room between calls.
std::optional<std::vector<std::uint8_t>> vnc_update_message(const std::uint8_t* screen, int width, int height, int x,
                                                            int y, int w, int h, std::vector<std::uint8_t>& scratch);

// The Copy message: where the window copies to, with the source corner as its payload.
std::vector<std::uint8_t> vnc_copy_message(int sx, int sy, int w, int h, int dx, int dy);

// The Jpeg message of a compressed rectangle (a negative length is none).
std::vector<std::uint8_t> vnc_jpeg_message(const std::uint8_t* picture, int length, int x, int y, int w, int h);

// The Cursor message of a shape of `w` by `h` pixels of `bytes_per_pixel` bytes at
// `source`, with one mask byte per pixel at `mask` (or none: opaque); nothing unless
// the shape is four bytes a pixel and not empty.
std::optional<std::vector<std::uint8_t>> vnc_cursor_message(const std::uint8_t* source, const std::uint8_t* mask,
                                                            int xhot, int yhot, int w, int h, int bytes_per_pixel);

}  // namespace vornik::desktop
