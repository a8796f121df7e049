#include "regions.hpp"

#include <algorithm>

namespace vrdp {

std::optional<Region> clip_rect(std::int64_t left, std::int64_t top, std::int64_t right,
                                std::int64_t bottom, std::uint32_t fb_width, std::uint32_t fb_height) {
  if (fb_width == 0 || fb_height == 0) return std::nullopt;
  left = std::max<std::int64_t>(left, 0);
  top = std::max<std::int64_t>(top, 0);
  right = std::min<std::int64_t>(right, std::int64_t(fb_width) - 1);
  bottom = std::min<std::int64_t>(bottom, std::int64_t(fb_height) - 1);
  if (left > right || top > bottom) return std::nullopt;
  // A framebuffer never exceeds 16-bit sides, so the clipped corners fit.
  return Region{static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(top),
                static_cast<std::uint16_t>(right), static_cast<std::uint16_t>(bottom)};
}

bool are_neighbours(const Region& a, const Region& c) {
  const std::uint32_t al = a.left, at = a.top, ar = a.right, ab = a.bottom;
  const std::uint32_t cl = c.left, ct = c.top, cr = c.right, cb = c.bottom;
  return al <= cr + 1 && cl <= ar + 1 && at <= cb + 1 && ct <= ab + 1;
}

static Region unite(const Region& a, const Region& b) {
  return Region{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

void ChangedRegions::add_region(Region r) {
  std::size_t i = 0;
  while (i < list_.size()) {
    if (are_neighbours(r, list_[i])) {
      r = unite(r, list_[i]);
      list_[i] = list_.back();
      list_.pop_back();
      i = 0;
    } else {
      ++i;
    }
  }
  list_.push_back(r);
  if (list_.size() >= kCollapseAt) {
    Region all = list_.front();
    for (const Region& e : list_) all = unite(all, e);
    list_.clear();
    list_.push_back(all);
  }
}

std::vector<Region> ChangedRegions::take() {
  std::vector<Region> out;
  out.reserve(kCollapseAt);
  out.swap(list_);
  return out;
}

}  // namespace vrdp
