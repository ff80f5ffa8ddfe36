/*
 * Picks target picture sizes and scales pixels to them. still_target gets a box from
 * fit_pixel_budget, clips it to MAX_SIDE and has fit_inside restore the aspect ratio. resize_image
 * calls resize_triangle, which builds one Taps table per axis with make_taps, then filters across
 * and down with colours weighted by alpha. resample_level stands apart: it averages whole blocks
 * of 3- or 4-byte pixels in integer arithmetic, without alpha weighting, and returns 4-byte
 * pixels.
 */
#include "image_codecs/resample.hpp"

#include <algorithm>
#include <cmath>

namespace image_codecs {

namespace {

// Truncates and saturates, because casting a double outside the 32-bit range is undefined. The
// test is written as !(v > 0) so that NaN also gives 0.
std::uint32_t drop_fraction(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Rounds to nearest but never returns 0, so a very thin picture keeps a side: 0.3 gives 1.
std::uint32_t round_side(double v) {
  if (!(v > 0)) return 1;
  if (v >= 4294967295.0) return 4294967295u;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v)));
}

}  // namespace

// Both sides shrink by the square root of budget over pixels, so the area shrinks by the ratio
// itself: 4000 × 3000 with a budget of 3,000,000 gives s = 0.5 and 2000 × 1500. Fractions are
// dropped, since rounding up could exceed the budget. An empty picture has 0 pixels and returns
// unchanged, so the division never sees 0.
Size fit_pixel_budget(std::uint32_t width, std::uint32_t height, std::uint64_t budget) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (pixels <= budget) return {width, height};
  const double s = std::sqrt(static_cast<double>(budget) / static_cast<double>(pixels));
  std::uint32_t w = drop_fraction(width * s);
  std::uint32_t h = drop_fraction(height * s);
  if (w < 2) w = 1;
  if (h < 2) h = 1;
  return {w, h};
}

// The smaller of the two ratios decides: 400 × 300 in a 200 × 200 box takes 0.5, not 0.667, and
// gives 200 × 150. A box larger than the picture enlarges it.
Size fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                std::uint32_t box_h) {
  if (width == 0 || height == 0) return {width, height};
  const double r =
      std::min(static_cast<double>(box_w) / width, static_cast<double>(box_h) / height);
  return {round_side(width * r), round_side(height * r)};
}

Size still_target(std::uint32_t width, std::uint32_t height, std::uint64_t budget) {
  Size box = fit_pixel_budget(width, height, budget);
  // A picture already within both limits keeps its exact size and skips the second fit with its
  // rounding.
  if (box == Size{width, height} && width <= MAX_SIDE && height <= MAX_SIDE) return box;
  box.width = std::min(box.width, MAX_SIDE);
  box.height = std::min(box.height, MAX_SIDE);
  Size out = fit_inside(width, height, box.width, box.height);
  // Rounding may put a side one pixel past the box; the box wins.
  out.width = std::min(out.width, box.width);
  out.height = std::min(out.height, box.height);
  return out;
}

namespace {

// Which source samples make one output sample, and how much each weighs.
struct Taps {
  // Output sample i reads source samples first[i] to first[i] + count[i] - 1, with weights
  // starting at weights[offset[i]].
  std::vector<std::uint32_t> first;  // per output sample
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;  // into weights
  std::vector<float> weights;
  // Largest count; resize_triangle sizes its row ring by it.
  std::uint32_t widest = 0;
};

// A tent of radius 1 source pixel when enlarging, widened by the reduction when shrinking so
// every source pixel contributes; samples past the edges repeat the edge.
Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  // Both sizes must be at least 1: src - 1 is unsigned and would wrap at 0. resize_triangle checks
  // this first.
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  const double radius = std::max(1.0, scale);
  t.first.resize(dst), t.count.resize(dst), t.offset.resize(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    // The half-pixel shifts line up pixel centres. For src 4 and dst 2, scale and radius are 2,
    // and output 0 is centred on 0.5, midway between samples 0 and 1.
    const double centre = (i + 0.5) * scale - 0.5;
    // lo and hi are the integers strictly inside centre ± radius, as the tent is 0 at its ends. In
    // the 4 to 2 example they are -1 and 2.
    const auto lo = static_cast<std::int64_t>(std::floor(centre - radius)) + 1;
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + radius)) - 1;
    const std::int64_t a = std::clamp<std::int64_t>(lo, 0, src - 1);
    const std::int64_t b = std::clamp<std::int64_t>(hi, 0, src - 1);
    t.first[i] = static_cast<std::uint32_t>(a);
    t.count[i] = static_cast<std::uint32_t>(b - a + 1);
    t.offset[i] = static_cast<std::uint32_t>(t.weights.size());
    const std::size_t base = t.weights.size();
    t.weights.resize(base + t.count[i], 0.0f);
    double sum = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double w = std::max(0.0, 1.0 - std::abs(static_cast<double>(j) - centre) / radius);
      const std::int64_t k = std::clamp<std::int64_t>(j, 0, src - 1);
      // Samples past an edge add their weight to the edge sample, hence += here. In the example,
      // weights .25, .75, .75, .25 fold into 1, .75, .25, and dividing by their sum of 2 gives .5,
      // .375, .125.
      t.weights[base + static_cast<std::size_t>(k - a)] += static_cast<float>(w);
      sum += w;
    }
    if (sum <= 0) {
      t.weights[base] = 1.0f;
      sum = 1.0;
    }
    for (std::uint32_t k = 0; k < t.count[i]; ++k)
      t.weights[base + k] = static_cast<float>(t.weights[base + k] / sum);
    t.widest = std::max(t.widest, t.count[i]);
  }
  return t;
}

}  // namespace

Result<std::vector<std::uint8_t>> resize_triangle(const std::uint8_t* rgba, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t new_w,
                                                  std::uint32_t new_h) {
  if (width == 0 || height == 0 || new_w == 0 || new_h == 0)
    return plimbar::unexpected(std::string("resize: empty picture"));
  if (auto e = check_allocation(new_w, new_h, 4)) return plimbar::unexpected(*e);
  const Taps tx = make_taps(width, new_w), ty = make_taps(height, new_h);
  // Rows resampled across, kept in a ring as long as the rows below still need them; colours
  // are weighted by alpha so transparent pixels lend no colour.
  const std::uint32_t ring_rows = ty.widest;
  std::vector<float> ring(static_cast<std::size_t>(ring_rows) * new_w * 4);
  // -1 marks an empty slot; no row number equals it, since the comparison is made in 64 bits.
  std::vector<std::int64_t> ring_src(ring_rows, -1);
  // Returns source row `row` resampled to new_w, computing it only if its slot holds another row.
  // The rows of one output row are consecutive and at most ring_rows many, so they never share a
  // slot.
  auto across = [&](std::uint32_t row) -> const float* {
    const std::uint32_t slot = row % ring_rows;
    float* out = ring.data() + static_cast<std::size_t>(slot) * new_w * 4;
    if (ring_src[slot] == row) return out;
    ring_src[slot] = row;
    const std::uint8_t* src = rgba + static_cast<std::size_t>(row) * width * 4;
    for (std::uint32_t x = 0; x < new_w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = tx.weights.data() + tx.offset[x];
      const std::uint8_t* p = src + static_cast<std::size_t>(tx.first[x]) * 4;
      for (std::uint32_t k = 0; k < tx.count[x]; ++k, p += 4) {
        const float wa = w[k] * p[3];
        acc[0] += wa * p[0];
        acc[1] += wa * p[1];
        acc[2] += wa * p[2];
        acc[3] += wa;
      }
      std::copy(acc, acc + 4, out + x * 4);
    }
    return out;
  };
  std::vector<std::uint8_t> out(static_cast<std::size_t>(new_w) * new_h * 4);
  std::vector<float> acc(static_cast<std::size_t>(new_w) * 4);
  for (std::uint32_t y = 0; y < new_h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ty.weights.data() + ty.offset[y];
    for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
      const float* r = across(ty.first[y] + k);
      for (std::size_t i = 0; i < acc.size(); ++i)
        acc[i] += w[k] * r[i];
    }
    std::uint8_t* o = out.data() + static_cast<std::size_t>(y) * new_w * 4;
    for (std::uint32_t x = 0; x < new_w; ++x) {
      const float a = acc[x * 4 + 3];
      for (int c = 0; c < 3; ++c) {
        // Dividing by the summed alpha undoes the weighting. Opaque red and a transparent pixel at
        // half weight each give alpha 127.5, stored as 128, and red stays 255. With no alpha at
        // all the colour becomes black.
        const float v = a > 0 ? acc[x * 4 + c] / a : 0.0f;
        o[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
      o[x * 4 + 3] = static_cast<std::uint8_t>(std::clamp(a + 0.5f, 0.0f, 255.0f));
    }
  }
  return out;
}

// The image changes only after the resize has succeeded, so on an error it keeps its old pixels
// and size.
Result<void> resize_image(Image& img, std::uint32_t new_w, std::uint32_t new_h) {
  if (img.width == new_w && img.height == new_h) return {};
  auto out = resize_triangle(img.rgba.data(), img.width, img.height, new_w, new_h);
  if (!out) return plimbar::unexpected(out.error());
  img.rgba = std::move(*out);
  img.width = new_w;
  img.height = new_h;
  return {};
}

std::vector<std::uint8_t> resample_level(const std::uint8_t* src, std::size_t stride,
                                         unsigned bytes_per_pixel, std::uint32_t sw,
                                         std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
  // Zero-filled, so an empty source yields transparent black.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
  if (sw == 0 || sh == 0) return out;
  // Column spans are the same for every row: compute them once.
  std::vector<std::uint32_t> x0(dw), x1(dw);
  for (std::uint32_t x = 0; x < dw; ++x) {
    const std::uint64_t a = static_cast<std::uint64_t>(sw) * x / dw;
    // Spans tile the source: 5 columns into 2 give 0–1 and 2–4. When enlarging, a and b can be
    // equal, and a + 1 keeps one column in the span, so count is never 0.
    const std::uint64_t b = static_cast<std::uint64_t>(sw) * (x + 1) / dw;
    x0[x] = static_cast<std::uint32_t>(a);
    x1[x] = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(a + 1, b), sw));
  }
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint64_t a = static_cast<std::uint64_t>(sh) * y / dh;
    const std::uint64_t b = static_cast<std::uint64_t>(sh) * (y + 1) / dh;
    const std::uint32_t y0 = static_cast<std::uint32_t>(a);
    const std::uint32_t y1 =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(a + 1, b), sh));
    std::uint8_t* o = out.data() + static_cast<std::size_t>(y) * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x, o += 4) {
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t yy = y0; yy < y1; ++yy) {
        const std::uint8_t* p =
            src + yy * stride + static_cast<std::size_t>(x0[x]) * bytes_per_pixel;
        for (std::uint32_t xx = x0[x]; xx < x1[x]; ++xx, p += bytes_per_pixel) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          // Three-byte pixels have no alpha byte and count as opaque.
          sum[3] += bytes_per_pixel == 4 ? p[3] : 255;
        }
      }
      const std::uint64_t count = static_cast<std::uint64_t>(y1 - y0) * (x1[x] - x0[x]);
      for (int c = 0; c < 4; ++c)
        o[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
    }
  }
  return out;
}

}  // namespace image_codecs
