// Level planning and the box filter.
#include "levels.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace heiclens {
namespace {

// The negated test also sends NaN to 1, and the upper clamp keeps the cast in range, since
// converting a larger double would be undefined. 2.5 gives 3, 0.4 gives 1.
std::uint32_t round_side(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!(r >= 2)) return 1;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// Source span [begin, end) covered by output index i of n over a source of s.
struct Span {
  std::uint32_t begin, end;
};
// Neighbouring spans meet without gaps when shrinking: 10 pixels over 3 outputs give [0,3), [3,6)
// and [6,10). When enlarging, the inner max keeps a span one pixel wide, so 2 over 4 gives pixels
// 0, 0, 1, 1. Both n and s must be at least 1.
Span cover(std::uint32_t i, std::uint32_t n, std::uint32_t s) {
  const auto begin = static_cast<std::uint32_t>(std::uint64_t{s} * i / n);
  const auto next = static_cast<std::uint32_t>(std::uint64_t{s} * (i + 1) / n);
  return {begin, std::min(s, std::max(begin + 1, next))};
}

}  // namespace

// For 4000×3000, 4000 is dropped at 12,000,000 pixels, then 2000, 1000 and 500 are kept and
// returned in rising order. Zero sides count as 1.
std::vector<std::uint32_t> plan_levels(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t M = std::max(std::max(width, height), 1u);
  const std::uint32_t m = std::max(std::min(width, height), 1u);
  const double ratio = static_cast<double>(m) / M;
  std::vector<std::uint32_t> kept;
  auto consider = [&](std::uint32_t L) {
    const double short_side = std::max(1.0, std::round(ratio * L));
    if (L <= MAX_LEVEL_SIDE && short_side * L <= static_cast<double>(PIXEL_BUDGET))
      kept.push_back(L);
  };
  std::uint32_t L = M;
  consider(L);
  // A long edge of 512 is halved once more to 256, while 511 stays a single level.
  while (L >= 512 || (L >= 2 && kept.empty())) {
    L /= 2;
    consider(L);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// 4000×3000 at 500 scales by 0.125 to 500×375; at the same scale a side of 3 comes to 0.375 and is
// raised to 1.
Size scale_to_long_edge(std::uint32_t width, std::uint32_t height, std::uint32_t long_edge) {
  const double longest = std::max(std::max(width, height), 1u);
  const double d = long_edge / longest;
  return {round_side(width * d), round_side(height * d)};
}

// A zero factor counts as fitting, so callers that need a real picture must refuse empty sizes
// themselves.
std::optional<std::string> check_allocation(std::uint64_t width, std::uint64_t height,
                                            std::uint64_t bytes_per_pixel) {
  // Divisions, so that no product can wrap.
  const bool fits =
      width == 0 || height == 0 || bytes_per_pixel == 0 ||
      (height <= ALLOCATION_LIMIT / width && width * height <= ALLOCATION_LIMIT / bytes_per_pixel);
  if (fits) return std::nullopt;
  return fmt::format("{}x{} pixels need more than the {} MiB allocation limit", width, height,
                     ALLOCATION_LIMIT >> 20);
}

void resample_level_into(const std::uint8_t* src, std::size_t stride, unsigned bpp,
                         std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst, std::uint32_t dw,
                         std::uint32_t dh) {
  // Column spans are the same for every output row, so they are worked out once.
  std::vector<Span> columns(dw);
  for (std::uint32_t x = 0; x < dw; ++x)
    columns[x] = cover(x, dw, sw);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const Span rows = cover(y, dh, sh);
    for (std::uint32_t x = 0; x < dw; ++x, dst += 4) {
      const Span cols = columns[x];
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t sy = rows.begin; sy < rows.end; ++sy) {
        // Rows are found through `stride`, which steps over any padding at their ends.
        const std::uint8_t* p = src + sy * stride + std::size_t{cols.begin} * bpp;
        for (std::uint32_t sx = cols.begin; sx < cols.end; ++sx, p += bpp) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          sum[3] += bpp == 4 ? p[3] : 255;
        }
      }
      // At least 1 for a non-empty source, because cover() then gives no empty span, so the
      // division below is defined.
      const std::uint64_t n = std::uint64_t{rows.end - rows.begin} * (cols.end - cols.begin);
      // Adding half the divisor rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4 =
      // 3, and 9 gives 2.
      for (int c = 0; c < 4; ++c)
        dst[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
}

std::vector<std::uint8_t> resample_level(const std::uint8_t* src, std::size_t stride, unsigned bpp,
                                         std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                                         std::uint32_t dh) {
  // The size is widened before multiplying, so large levels do not wrap at 32 bits.
  std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
  resample_level_into(src, stride, bpp, sw, sh, out.data(), dw, dh);
  return out;
}

}  // namespace heiclens
