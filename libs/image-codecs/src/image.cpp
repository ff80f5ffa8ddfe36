#include "image_codecs/image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace image_codecs {

std::optional<std::string> check_allocation(std::uint64_t width, std::uint64_t height,
                                            std::uint64_t bytes_per_pixel) {
  // Checked by division so that no product can wrap.
  const bool fits =
      width == 0 || height == 0 || bytes_per_pixel == 0 ||
      (height <= ALLOCATION_LIMIT / width && width * height <= ALLOCATION_LIMIT / bytes_per_pixel);
  if (fits) return std::nullopt;
  return fmt::format("{}x{} pixels need more than the {} MiB allocation limit", width, height,
                     ALLOCATION_LIMIT >> 20);
}

Result<Image> make_image(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                         std::uint8_t bits) {
  if (width == 0 || height == 0)
    return plimbar::unexpected(fmt::format("empty image ({}x{})", width, height));
  if (auto e = check_allocation(width, height, 4)) return plimbar::unexpected(*e);
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.bits = bits;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  img.rgba.resize(n * 4);
  // Opaque black: one pixel, then the filled part copied onto the rest in doubling steps, so a
  // large picture costs a few block copies rather than a loop over every pixel.
  if (n > 0) {
    std::uint8_t* p = img.rgba.data();
    p[3] = 255;
    for (std::size_t done = 4; done < img.rgba.size(); done *= 2)
      std::memcpy(p + done, p, std::min(done, img.rgba.size() - done));
  }
  return img;
}

}  // namespace image_codecs
