#pragma once
// Library-backed decoders of still pictures, each giving 8-bit RGBA with the channel count and
// bits of the file's colour type. Every one checks the declared size against the allocation
// limit before its pixel buffer is made.
#include <image_codecs/image.hpp>
#include <image_codecs/resample.hpp>

namespace rastelle {

using image_codecs::Bytes;
using image_codecs::Image;
using image_codecs::Result;

// JPEG at the smallest DCT scale whose size is still at least the target `at_least` (whose
// sides are those of the final picture); the caller resamples the rest of the way.
Result<Image> decode_jpeg(Bytes data, image_codecs::Size at_least);
// The size a JPEG header declares.
Result<image_codecs::Size> jpeg_size(Bytes data);
// A still WebP, or the first frame of an animated one on its full canvas.
Result<Image> decode_webp(Bytes data);
Result<Image> decode_exr(Bytes data);
Result<Image> decode_qoi(Bytes data);
Result<Image> decode_hdr(Bytes data);
// TGA has no signature: a header of a known image type is checked first.
bool looks_like_tga(Bytes data);
Result<Image> decode_tga(Bytes data);
Result<Image> decode_tiff(Bytes data);

}  // namespace rastelle
