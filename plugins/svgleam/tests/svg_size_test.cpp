// The parts of svgleam that need no renderer: bitmap sizes, the fit to the output segment,
// the size of drawings without absolute sides, the pixel conversion and bounded inflating.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "font_database.hpp"
#include "svg_render.hpp"
#include "svgz.hpp"

namespace {

using svgleam::BitmapSize;
using svgleam::SvgLength;

constexpr std::uint64_t MIB32 = 33'554'432;

TEST(SvgBitmapSize, FollowsTheDrawingUpTo4096OnTheLongerSide) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double w, h;
    BitmapSize want;
  } cases[] = {
      {100.9, 50.2, {100, 50}},    // fractions dropped
      {0.5, 0.5, {1, 1}},          // at least one pixel
      {0, 0, {1, 1}},              //
      {-20, nan, {1, 1}},          // negative and NaN count as 0
      {4096, 4096, {4096, 4096}},  // at the cap: not scaled
      {8192, 1024, {4096, 512}},   // longer side exactly 4096
      {5000, 3, {4096, 2}},        // 3 × 0.8192 = 2.46 rounds to 2
      {4097, 1, {4096, 1}},        //
      {1, 4097, {1, 4096}},        //
      {6000, 1, {4096, 1}},        // 0.68 would round to 1 anyway
      {1e30, 1e30, {4096, 4096}},  // too large: taken as 4294967295
      {8192, 0.2, {4096, 1}},      // the short side starts from 1
      {12288, 2, {4096, 1}},       // 0.67 rounds to 1
      {10000, 15, {4096, 6}},      // 6.14
      {4000.7, 3000.9, {4000, 3000}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(svgleam::svg_bitmap_size(c.w, c.h), c.want) << c.w << " x " << c.h;
}

TEST(FitToCapacity, ScalesDownUntilTheOneBitmapContainerFits) {
  struct Case {
    BitmapSize size;
    std::uint64_t capacity;
    BitmapSize want;
  } cases[] = {
      {{4096, 4096}, MIB32, {2896, 2896}},                    // 31 + 4·2896² = 33,547,295
      {{4096, 4096}, 31 + 4ull * 4096 * 4096, {4096, 4096}},  // exactly fits
      {{4096, 512}, MIB32, {4096, 512}},                      // fits as it is
      {{4096, 2048}, MIB32, {4095, 2047}},                    // 31 bytes over: both sides give
      {{4096, 4096}, 35, {1, 1}},                             // one pixel is all there is
      {{4096, 1}, 31 + 4 * 100, {100, 1}},                    //
      {{3000, 3000}, MIB32, {2896, 2896}},                    //
  };
  for (const auto& c : cases) {
    const auto got = svgleam::fit_to_capacity(c.size, c.capacity);
    EXPECT_EQ(got, c.want) << c.size.width << " x " << c.size.height << " in " << c.capacity;
  }
  // Whatever the shape, the result fits and keeps the shape within a pixel.
  for (std::uint32_t w : {4096u, 4000u, 1u, 3333u})
    for (std::uint32_t h : {4096u, 7u, 2900u}) {
      const auto got = svgleam::fit_to_capacity({w, h}, MIB32);
      EXPECT_LE(31 + 4ull * got.width * got.height, MIB32);
      EXPECT_NEAR(double(got.width) / got.height, double(w) / h,
                  double(w) / h * (1.0 / got.height + 1.0 / got.width) + 1e-9);
    }
}

TEST(FallbackSize, ViewBoxDecidesWhatTheSidesLeaveOpen) {
  const SvgLength none{};
  const SvgLength pct{1.0, false, 0};
  const SvgLength px200{200, true, 200};
  const SvgLength px50{50, true, 50};
  struct Case {
    SvgLength w, h;
    bool box;
    double bw, bh;
    double want_w, want_h;
  } cases[] = {
      {none, none, false, 0, 0, 100, 100},  // nothing stated
      {pct, pct, false, 0, 0, 100, 100},    // percentages need a viewport there is not
      {pct, pct, true, 300, 150, 300, 150},
      {px200, pct, true, 300, 150, 200, 100},  // aspect of the viewBox
      {pct, px50, true, 300, 150, 100, 50},
      {px200, pct, false, 0, 0, 200, 100},
      {pct, pct, true, 0, 150, 100, 100},  // an empty viewBox counts as none
  };
  for (const auto& c : cases) {
    const auto [w, h] = svgleam::fallback_size(c.w, c.h, c.box, c.bw, c.bh);
    EXPECT_DOUBLE_EQ(w, c.want_w);
    EXPECT_DOUBLE_EQ(h, c.want_h);
  }
}

TEST(Unpremultiply, GivesStraightRgbaAndMovesThePixels) {
  // Premultiplied ARGB words: opaque, half-transparent, fully transparent, faint.
  const std::uint32_t words[] = {0xFF102030u, 0x80400000u, 0x00000000u, 0x01010101u};
  std::vector<std::uint8_t> buffer(1 + sizeof words, 0xEE);
  std::memcpy(buffer.data() + 1, words, sizeof words);
  svgleam::unpremultiply_to_rgba(buffer.data() + 1, 4, 1);
  const std::vector<std::uint8_t> want = {
      0x10, 0x20, 0x30, 0xFF,  // unchanged
      0x80, 0x00, 0x00, 0x80,  // 0x40 × 255 / 0x80, rounded
      0x00, 0x00, 0x00, 0x00,  //
      0xFF, 0xFF, 0xFF, 0x01,  //
  };
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 16), want);
}

std::vector<std::uint8_t> gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&z, text.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(GunzipBounded, InflatesWithinTheLimitAndRefusesBeyondIt) {
  const std::string text(100'000, 'x');
  const auto packed = gzip(text);
  ASSERT_TRUE(svgleam::is_gzip(packed));

  auto whole = svgleam::gunzip_bounded(packed);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(std::string(whole->begin(), whole->end()), text);

  auto exact = svgleam::gunzip_bounded(packed, text.size());
  EXPECT_TRUE(exact);
  auto over = svgleam::gunzip_bounded(packed, text.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "gzip: inflated data exceeds the 0 MiB limit");

  // Cut anywhere, or damaged: zlib's reason, never a partial result.
  for (std::size_t cut : {std::size_t{2}, std::size_t{10}, packed.size() / 2, packed.size() - 1}) {
    auto r = svgleam::gunzip_bounded(std::span(packed).first(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(r.error().starts_with("gzip: ")) << r.error();
  }
  auto damaged = packed;
  damaged[3] = 0xFF;  // reserved header flags
  EXPECT_FALSE(svgleam::gunzip_bounded(damaged));
  EXPECT_FALSE(svgleam::is_gzip(std::vector<std::uint8_t>{0x1F}));
}

TEST(EmbeddedFont, IsATrueTypeFileCarriedInTheProgram) {
  const auto font = svgleam::embedded_font();
  ASSERT_GT(font.size(), 100'000u);
  const std::uint8_t sfnt[] = {0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(font.data(), sfnt, 4), 0);
}

}  // namespace
