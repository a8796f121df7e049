#pragma once
// Rectangles of the framebuffer that changed since the last hand-over to the writer.
#include <cstdint>
#include <optional>
#include <vector>

namespace vrdp {

// Inclusive rectangle: right column and bottom row belong to it.
struct Region {
  std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// Width or height of an inclusive span; a reversed span counts as one.
inline std::uint32_t span_length(std::uint16_t first, std::uint16_t last) {
  return last >= first ? std::uint32_t(last - first) + 1 : 1;
}

// Cuts a rectangle given as signed corners (as the graphics layer reports them) to
// a framebuffer of fb_width x fb_height; nothing is left when they do not meet.
std::optional<Region> clip_rect(std::int64_t left, std::int64_t top, std::int64_t right,
                                std::int64_t bottom, std::uint32_t fb_width, std::uint32_t fb_height);

inline std::optional<Region> clip_region(const Region& r, std::uint32_t fb_width, std::uint32_t fb_height) {
  return clip_rect(r.left, r.top, std::max(r.left, r.right), std::max(r.top, r.bottom), fb_width, fb_height);
}

class ChangedRegions {
 public:
  static constexpr std::size_t kCollapseAt = 32;
  void add_region(Region r);
  std::vector<Region> take();
  void clear() { list_.clear(); }
  bool empty() const { return list_.empty(); }
  const std::vector<Region>& entries() const { return list_; }

 private:
  std::vector<Region> list_;
};

bool are_neighbours(const Region& a, const Region& c);

}  // namespace vrdp
