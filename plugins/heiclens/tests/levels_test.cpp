// Level planning, level sizes, the allocation limit and the box filter.
#include "levels.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using heiclens::Size;

// Checks the level arithmetic against values worked out by hand, without libheif or picture files.
// The planner yields only long edges, so a helper passes each through the scaling function with
// the original size, and the planning tests compare whole pictures. The remaining tests call
// scaling, the allocation limit and the box filter directly, on inputs small enough to recompute
// on paper.
std::vector<Size> level_sizes(std::uint32_t w, std::uint32_t h) {
  std::vector<Size> out;
  for (std::uint32_t L : heiclens::plan_levels(w, h))
    out.push_back(heiclens::scale_to_long_edge(w, h, L));
  return out;
}

// Long edges halve with the fraction dropped: 513 gives 256, and 625 gives 312. The short edge is
// scaled from the original and rounded, so 513 x 100 at 256 is 49.9, hence 50. A long edge of 512
// is still halved once, while 511 stands alone.
TEST(PlanLevels, HalvingsThatFitTheBudgetDownToTheFirstBelow512) {
  struct Case {
    std::uint32_t w, h;
    std::vector<Size> want;  // smallest first
  } cases[] = {
      // The full 12 Mpx is over 8,000,000 pixels: three halvings are offered.
      {4032, 3024, {{504, 378}, {1008, 756}, {2016, 1512}}},
      {3024, 4032, {{378, 504}, {756, 1008}, {1512, 2016}}},
      // Exactly 8,000,000 pixels fits.
      {4000, 2000, {{500, 250}, {1000, 500}, {2000, 1000}, {4000, 2000}}},
      {300, 200, {{300, 200}}},
      {513, 100, {{256, 50}, {513, 100}}},
      {512, 512, {{256, 256}, {512, 512}}},
      {511, 1, {{511, 1}}},
      {1, 1, {{1, 1}}},
      {0, 0, {{1, 1}}},
      // Nothing above 32768 on a side: 40000 × 200 starts at 20000 × 100.
      {40000,
       200,
       {{312, 2}, {625, 3}, {1250, 6}, {2500, 13}, {5000, 25}, {10000, 50}, {20000, 100}}},
      {32768,
       16,
       {{256, 1}, {512, 1}, {1024, 1}, {2048, 1}, {4096, 2}, {8192, 4}, {16384, 8}, {32768, 16}}},
      // A tall strip keeps its orientation.
      {100, 70000, {{1, 273}, {1, 546}, {2, 1093}, {3, 2187}, {6, 4375}, {13, 8750}, {25, 17500}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(level_sizes(c.w, c.h), c.want) << c.w << " x " << c.h;
}

TEST(PlanLevels, NeverEmptySmallestFirstAndWithinTheLimits) {
  for (std::uint32_t w : {1u, 7u, 511u, 512u, 3000u, 8000u, 40000u, 65535u, 100000u})
    for (std::uint32_t h : {1u, 9u, 600u, 4000u, 30000u}) {
      const auto levels = heiclens::plan_levels(w, h);
      // Must stop the test here, since front() on an empty vector is undefined.
      ASSERT_FALSE(levels.empty());
      EXPECT_LT(levels.front(), 512u);
      for (std::size_t i = 1; i < levels.size(); ++i)
        EXPECT_LT(levels[i - 1], levels[i]);
      for (const Size s : level_sizes(w, h)) {
        EXPECT_LE(s.width, heiclens::MAX_LEVEL_SIDE);
        EXPECT_LE(s.height, heiclens::MAX_LEVEL_SIDE);
        // Rounding the short side up adds at most half a pixel along a long side of up to 32768,
        // about 16384 pixels; the extra 40000 leaves room for that.
        EXPECT_LE(std::uint64_t{s.width} * s.height, heiclens::PIXEL_BUDGET + 40000)
            << w << " x " << h;
      }
    }
}

// The short edge is h * L / w for a wide picture: 3 * 2 / 4 = 1.5 becomes 2. A zero side still
// yields one pixel, and 0 x 0 yields 1 x 1 whatever long edge is asked for.
TEST(ScaleToLongEdge, RoundsHalvesAwayFromZeroAndKeepsOnePixel) {
  struct Case {
    std::uint32_t w, h, L;
    Size want;
  } cases[] = {
      {4032, 3024, 2016, {2016, 1512}},
      {5, 3, 2, {2, 1}},        // 1.2 → 1
      {4, 3, 2, {2, 2}},        // 1.5 → 2
      {300, 1, 150, {150, 1}},  // 0.5 → 1 (below 2 is 1)
      {0, 0, 7, {1, 1}},
      {7, 0, 7, {7, 1}},
      {40000, 200, 312, {312, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(heiclens::scale_to_long_edge(c.w, c.h, c.L), c.want)
        << c.w << "x" << c.h << "@" << c.L;
}

TEST(CheckAllocation, RefusesMoreThan512MiB) {
  // An empty result means the size is allowed. 8192 * 16384 * 4 is 536,870,912 bytes, so the limit
  // itself passes and one more row is refused.
  EXPECT_FALSE(heiclens::check_allocation(8192, 16384, 4));  // exactly 512 MiB
  EXPECT_EQ(heiclens::check_allocation(8192, 16385, 4),
            "8192x16385 pixels need more than the 512 MiB allocation limit");
  EXPECT_TRUE(heiclens::check_allocation(20000, 20000, 4));
  // The product is 2^66, which would wrap to 0 in 64 bits and pass as a tiny picture.
  EXPECT_TRUE(heiclens::check_allocation(1ull << 32, 1ull << 32, 4));  // no wrap-around
  // A zero side needs no bytes, however long the other side is.
  EXPECT_FALSE(heiclens::check_allocation(0, 1ull << 40, 4));
}

// The arguments after the pixels are bytes per row, channels, source size and target size. In the
// left box red sums to 0 + 1 + 1 + 1 = 3; in the right one to 10 + 10 + 10 + 14 = 44, giving 11.
// Alpha is averaged like the colours.
TEST(ResampleLevel, AveragesEachBoxWithRounding) {
  // 4 × 2 RGBA to 2 × 1: each output pixel averages a 2 × 2 box.
  const std::vector<std::uint8_t> src = {
      0, 0, 0, 0, 1, 0, 0, 0, 10, 20, 30, 40, 10, 20, 30, 40,  //
      1, 0, 0, 0, 1, 0, 0, 0, 10, 20, 30, 40, 14, 24, 34, 44,  //
  };
  EXPECT_EQ(heiclens::resample_level(src.data(), 16, 4, 4, 2, 2, 1),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 11, 21, 31, 41}));  // 3/4 rounds to 1
  // Same size: the pixels as they are.
  EXPECT_EQ(heiclens::resample_level(src.data(), 16, 4, 4, 2, 4, 2), src);
}

// A row holds 9 bytes of pixels but advances by 12, so stepping by width times channels would read
// padding as colour.
TEST(ResampleLevel, RgbSourcesWithPaddedRowsGetOpaqueAlpha) {
  // 3 × 2 RGB with rows padded to 12 bytes (0xEE never read).
  const std::vector<std::uint8_t> src = {
      10, 20, 30, 40, 50, 60, 70, 80, 90, 0xEE, 0xEE, 0xEE,  //
      11, 21, 31, 41, 51, 61, 71, 81, 91, 0xEE, 0xEE, 0xEE,  //
  };
  EXPECT_EQ(heiclens::resample_level(src.data(), 12, 3, 3, 2, 3, 2),
            (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255,  //
                                       11, 21, 31, 255, 41, 51, 61, 255, 71, 81, 91, 255}));
  // 3 columns to 2: columns [0, 1) and [1, 3); rows [0, 2).
  EXPECT_EQ(heiclens::resample_level(src.data(), 12, 3, 3, 2, 2, 1),
            (std::vector<std::uint8_t>{11, 21, 31, 255, 56, 66, 76, 255}));
}

}  // namespace
