/*
 * Decodes a farbfeld file into 8-bit RGBA, checking the pixel data length before the picture is
 * allocated.
 */
#include <fmt/format.h>

#include <cstring>

#include "image_codecs/simple_formats.hpp"

namespace image_codecs {

// "farbfeld", width and height (big-endian u32), then 16-bit big-endian RGBA samples.
Result<Image> decode_farbfeld(Bytes f) {
  if (f.size() < 16 || std::memcmp(f.data(), "farbfeld", 8) != 0)
    return plimbar::unexpected(std::string("farbfeld header is cut short"));
  const std::uint32_t w = be32(f, 8), h = be32(f, 12);
  if (w == 0 || h == 0)
    return plimbar::unexpected(fmt::format("invalid farbfeld size {}x{}", w, h));
  if (static_cast<std::uint64_t>(w) * h * 8 > f.size() - 16)
    return plimbar::unexpected(std::string("farbfeld pixel data is cut short"));
  auto img = make_image(w, h, 4, 64);
  if (!img) return img;
  const std::size_t n = static_cast<std::size_t>(w) * h * 4;
  // Here n counts samples, not pixels, so input and output share one index: sample i sits at byte
  // 16 + 2i, high byte first, and to8 narrows it.
  for (std::size_t i = 0; i < n; ++i)
    img->rgba[i] = to8(static_cast<std::uint16_t>((f[16 + i * 2] << 8) | f[17 + i * 2]));
  return img;
}

}  // namespace image_codecs
