#pragma once
// Picture sizes under a pixel budget, and the two resamplers: a triangle filter for raster
// previews and a box filter for picture levels.
#include <cstdint>
#include <utility>
#include <vector>

#include "image_codecs/image.hpp"

namespace image_codecs {

// The longest side a picture container may carry.
inline constexpr std::uint32_t MAX_SIDE = 32768;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// (w, h) unchanged when w × h fits the budget; otherwise both scaled by √(budget / (w × h)),
// fractions dropped, each result below 2 taken as 1.
Size fit_pixel_budget(std::uint32_t width, std::uint32_t height, std::uint64_t budget);

// The largest size of the picture's aspect ratio inside box_w × box_h: r = min(box_w / w,
// box_h / h), sides rounded half away from zero, each at least 1.
Size fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                std::uint32_t box_h);

// Still-picture target: the pixel budget, then at most MAX_SIDE per side, keeping the aspect
// ratio; the picture's own size when both already hold.
Size still_target(std::uint32_t width, std::uint32_t height, std::uint64_t budget);

// Resamples 8-bit RGBA (straight alpha) to exactly new_w × new_h with a triangle filter of
// support 1 (widened by the reduction when shrinking); alpha weights the colours. Written here:
// stb_image_resize 0.97 stops the process on an internal assertion for some reductions.
Result<std::vector<std::uint8_t>> resize_triangle(const std::uint8_t* rgba, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t new_w,
                                                  std::uint32_t new_h);
// The same on a whole picture, in place; the channel count and bits stay.
Result<void> resize_image(Image& img, std::uint32_t new_w, std::uint32_t new_h);

// Box filter from sw × sh pixels of 3 or 4 bytes each (rows `stride` bytes apart) to dw × dh
// RGBA: each output pixel is the rounded mean of the source box it covers; 3-byte sources
// give alpha 255.
std::vector<std::uint8_t> resample_level(const std::uint8_t* src, std::size_t stride,
                                         unsigned bytes_per_pixel, std::uint32_t sw,
                                         std::uint32_t sh, std::uint32_t dw, std::uint32_t dh);

}  // namespace image_codecs
