#pragma once
// Formats decoded here without a library: DDS (uncompressed and BC1–BC3, first surface only),
// the PNM family P1–P7 and farbfeld.
#include "image_codecs/image.hpp"

namespace image_codecs {

Result<Image> decode_dds(Bytes file);
Result<Image> decode_pnm(Bytes file);
Result<Image> decode_farbfeld(Bytes file);

}  // namespace image_codecs
