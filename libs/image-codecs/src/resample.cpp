#include "image_codecs/resample.hpp"

#include <stb/stb_image_resize.h>

#include <algorithm>
#include <cmath>

namespace image_codecs {

namespace {

std::uint32_t drop_fraction(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t round_side(double v) {
  if (!(v > 0)) return 1;
  if (v >= 4294967295.0) return 4294967295u;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v)));
}

}  // namespace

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

Size fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                std::uint32_t box_h) {
  if (width == 0 || height == 0) return {width, height};
  const double r =
      std::min(static_cast<double>(box_w) / width, static_cast<double>(box_h) / height);
  return {round_side(width * r), round_side(height * r)};
}

Size still_target(std::uint32_t width, std::uint32_t height, std::uint64_t budget) {
  Size box = fit_pixel_budget(width, height, budget);
  if (box == Size{width, height} && width <= MAX_SIDE && height <= MAX_SIDE) return box;
  box.width = std::min(box.width, MAX_SIDE);
  box.height = std::min(box.height, MAX_SIDE);
  Size out = fit_inside(width, height, box.width, box.height);
  // Rounding may put a side one pixel past the box; the box wins.
  out.width = std::min(out.width, box.width);
  out.height = std::min(out.height, box.height);
  return out;
}

Result<std::vector<std::uint8_t>> resize_triangle(const std::uint8_t* rgba, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t new_w,
                                                  std::uint32_t new_h) {
  if (auto e = check_allocation(new_w, new_h, 4)) return plimbar::unexpected(*e);
  if (width > 0x7fffffffu || height > 0x7fffffffu || new_w > 0x7fffffffu || new_h > 0x7fffffffu ||
      width == 0 || height == 0 || new_w == 0 || new_h == 0)
    return plimbar::unexpected(std::string("resize: size out of range"));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(new_w) * new_h * 4);
  const int ok = stbir_resize_uint8_generic(
      rgba, static_cast<int>(width), static_cast<int>(height), 0, out.data(),
      static_cast<int>(new_w), static_cast<int>(new_h), 0, 4, 3, 0, STBIR_EDGE_CLAMP,
      STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return plimbar::unexpected(std::string("resize failed"));
  return out;
}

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
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
  if (sw == 0 || sh == 0) return out;
  // Column spans are the same for every row: compute them once.
  std::vector<std::uint32_t> x0(dw), x1(dw);
  for (std::uint32_t x = 0; x < dw; ++x) {
    const std::uint64_t a = static_cast<std::uint64_t>(sw) * x / dw;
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
