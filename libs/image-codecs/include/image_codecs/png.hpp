#pragma once
// PNG through libpng: the header read without decoding, and full decoding to 8-bit RGBA.
#include <algorithm>

#include "image_codecs/image.hpp"

namespace image_codecs {

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 0;
  std::uint8_t color_type = 0;
};

inline bool is_png(Bytes b) {
  static constexpr std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  return b.size() >= 8 && std::equal(sig, sig + 8, b.begin());
}

// The IHDR fields, when the signature and a complete IHDR chunk are there.
std::optional<PngHeader> read_png_header(Bytes data);

// Decodes any PNG to 8-bit RGBA (16-bit samples rounded, palettes and transparency expanded);
// channels and bits name the colour type of the file. The allocation limit is checked against
// the header before decoding; errors carry libpng's text.
Result<Image> decode_png(Bytes data);

}  // namespace image_codecs
