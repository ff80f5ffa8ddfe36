/*
 * Pins the sizing and scaling rules of the image codecs with hand-computed tables. The first three
 * tests cover arithmetic on widths and heights alone, from a pixel budget to a longest side to a
 * surrounding box. The next three feed tiny pixel buffers to the two resamplers and check colour,
 * alpha and rounding. The last one checks the size limit that guards allocations.
 */
#include <gtest/gtest.h>

#include "image_codecs/resample.hpp"

using namespace image_codecs;

TEST(FitPixelBudget, Table) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t budget;
    Size want;
  };
  // Both sides are multiplied by s = √(budget / (w·h)) and rounded down: 4000 × 0.81650 = 3265.99
  // gives 3265. For 1 × 20,000,000 the clamped width is not made up for in the height, so the
  // result stays above the budget.
  const Case cases[] = {
      {4000, 2000, 8'000'000, {4000, 2000}},  // exactly the budget
      {4000, 3000, 8'000'000, {3265, 2449}},  // s = √(2/3)
      {6000, 4000, 8'000'000, {3464, 2309}},
      {40000, 100, 8'000'000, {40000, 100}},      // 4 Mpx: within the budget
      {1, 20'000'000, 8'000'000, {1, 12649110}},  // the width cannot drop below 1
      {2000, 1000, 1'000'000, {1414, 707}},       // an animation frame
      {3, 1, 1, {1, 1}},                          // sides below 2 become 1
      {0, 0, 8'000'000, {0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_pixel_budget(c.w, c.h, c.budget), c.want) << c.w << "x" << c.h;
}

TEST(StillTarget, BudgetThenLongestSide) {
  struct Case {
    std::uint32_t w, h;
    Size want;
  };
  // The second step rounds to nearest, unlike the budget step: 100 × 32768 / 40000 = 81.92 gives
  // 82.
  const Case cases[] = {
      {4000, 2000, {4000, 2000}}, {4000, 3000, {3265, 2449}}, {6000, 4000, {3464, 2309}},
      {40000, 100, {32768, 82}},  {100, 40000, {82, 32768}},  {1, 20'000'000, {1, 32768}},
      {32768, 200, {32768, 200}}, {32769, 1, {32768, 1}},     {1, 1, {1, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(still_target(c.w, c.h, 8'000'000), c.want) << c.w << "x" << c.h;
}

TEST(FitInside, KeepsAspectAndRoundsHalfAway) {
  EXPECT_EQ(fit_inside(4000, 3000, 3265, 2449), (Size{3265, 2449}));
  EXPECT_EQ(fit_inside(3, 1, 2, 2), (Size{2, 1}));  // 0.667 rounds to 1
  // The short side would be 0.01 and is held at 1.
  EXPECT_EQ(fit_inside(1000, 1, 10, 10), (Size{10, 1}));
}

TEST(ResizeTriangle, KeepsAFlatColourAndStraightAlpha) {
  std::vector<std::uint8_t> px(100 * 60 * 4);
  for (std::size_t i = 0; i < px.size(); i += 4)
    px[i] = 200, px[i + 1] = 10, px[i + 2] = 90, px[i + 3] = 128;
  auto out = resize_triangle(px.data(), 100, 60, 33, 7);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 33u * 7 * 4);
  for (std::size_t i = 0; i < out->size(); i += 4) {
    // Colours left multiplied by alpha would show here as about 100 instead of 200.
    EXPECT_NEAR((*out)[i], 200, 1);
    EXPECT_NEAR((*out)[i + 1], 10, 1);
    EXPECT_NEAR((*out)[i + 2], 90, 1);
    EXPECT_NEAR((*out)[i + 3], 128, 1);
  }
}

TEST(ResizeTriangle, TransparentPixelsDoNotBleedTheirColour) {
  // Left half opaque white, right half transparent red: the blend stays white.
  std::vector<std::uint8_t> px(4 * 1 * 4, 0);
  for (int x = 0; x < 2; ++x)
    px[x * 4] = px[x * 4 + 1] = px[x * 4 + 2] = px[x * 4 + 3] = 255;
  for (int x = 2; x < 4; ++x)
    px[x * 4] = 255;
  auto out = resize_triangle(px.data(), 4, 1, 2, 1);
  ASSERT_TRUE(out);
  // Red is 255 in both halves, so only green and blue can reveal a bleed.
  EXPECT_EQ((*out)[1], 255);
  EXPECT_EQ((*out)[2], 255);
}

TEST(ResampleLevel, BoxMeansTable) {
  // 4 × 2 RGB source: each 2 × 2 box averages to its own value.
  const std::vector<std::uint8_t> src = {10, 20, 30, 12, 22, 32, 100, 100, 100, 101, 101, 101,  //
                                         14, 24, 34, 16, 26, 36, 102, 102, 102, 103, 103, 103};
  auto out = resample_level(src.data(), 12, 3, 4, 2, 2, 1);
  // The second box is (100 + 101 + 102 + 103) / 4 = 101.5, which rounds up to 102.
  const std::vector<std::uint8_t> want = {13, 23, 33, 255, 102, 102, 102, 255};
  EXPECT_EQ(out, want);
  // Same size: a copy with alpha added; enlarging repeats pixels.
  auto same = resample_level(src.data(), 12, 3, 4, 2, 4, 2);
  EXPECT_EQ(same[4], 12);
  EXPECT_EQ(same[7], 255);
  auto up = resample_level(src.data(), 12, 3, 4, 2, 8, 4);
  EXPECT_EQ(up[0], 10);
  EXPECT_EQ(up[4], 10);
  // 4-byte sources average alpha like the colours ((0 + 255 + 1) / 2 rounds to 128).
  const std::vector<std::uint8_t> rgba = {0, 0, 0, 0, 255, 255, 255, 255};
  // Colours are not weighted by alpha; weighting would give 255, as the only opaque pixel is
  // white.
  EXPECT_EQ(resample_level(rgba.data(), 8, 4, 2, 1, 1, 1),
            (std::vector<std::uint8_t>{128, 128, 128, 128}));
}

TEST(AllocationLimit, ChecksWithoutWrapping) {
  // A true result means refusal, so EXPECT_FALSE marks the sizes that are accepted.
  EXPECT_FALSE(check_allocation(8192, 16384, 4));  // exactly 512 MiB
  EXPECT_TRUE(check_allocation(8192, 16385, 4));
  EXPECT_TRUE(check_allocation(100000, 100000, 4));
  // The product is near 2^68 and does not fit in 64 bits.
  EXPECT_TRUE(check_allocation(0xffffffffull, 0xffffffffull, 16));
  EXPECT_FALSE(make_image(0, 5, 4, 32));
}
