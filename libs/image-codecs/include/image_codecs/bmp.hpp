#pragma once
// Windows bitmaps: whole BMP files (1 to 32 bits per pixel, RLE4/RLE8, bit fields, top-down or
// bottom-up rows) and the header-less pictures stored inside ICO and CUR files.
#include "image_codecs/image.hpp"
#include "image_codecs/resample.hpp"

namespace image_codecs {

// A whole BMP file beginning with "BM".
Result<Image> decode_bmp(Bytes file);

// The size an icon's BMP picture declares: width and half the height field, when the header
// is a 40-byte header with width ≥ 1 and an even height field ≥ 2.
std::optional<Size> measure_icon_bmp(Bytes data);

// Decodes an icon's BMP picture (header, colour table, XOR rows, AND mask rows), checking that
// the data holds everything the header declares before any pixel buffer is made.
Result<Image> decode_icon_bmp(Bytes data);

}  // namespace image_codecs
