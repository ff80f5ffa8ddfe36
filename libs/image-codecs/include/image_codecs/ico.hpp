#pragma once
// Windows icon and cursor files: the directory, each picture as a span of the input, the size a
// picture declares, and decoding one picture (BMP or PNG) to RGBA.
#include <vector>

#include "image_codecs/image.hpp"
#include "image_codecs/resample.hpp"

namespace image_codecs {

struct IcoEntry {
  std::uint8_t width_byte = 0;   // 0 means 256
  std::uint8_t height_byte = 0;  // 0 means 256
  std::uint8_t color_count = 0;
  std::uint16_t planes = 0;     // cursors: hot spot x
  std::uint16_t bit_count = 0;  // cursors: hot spot y
  Bytes data;                   // the picture, a span of the input
  Size size;                    // measured from the picture, else the directory's
};

struct IcoFile {
  std::uint16_t resource_type = 1;  // 1 icon, 2 cursor
  std::vector<IcoEntry> entries;
};

inline bool is_ico(Bytes b) {
  return b.size() >= 4 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || b[2] == 2) && b[3] == 0;
}

// Reads the header, the directory and every entry's data span; measures each picture.
Result<IcoFile> read_ico(Bytes file);

// The size a picture declares: a PNG's header (8-bit samples only) or an icon BMP's.
std::optional<Size> measure_icon_picture(Bytes data);

// Decodes one picture to RGBA; its decoded size must equal `expected`.
Result<Image> decode_icon_picture(Bytes data, Size expected);

}  // namespace image_codecs
