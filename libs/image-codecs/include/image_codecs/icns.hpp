#pragma once
// Apple icon families: the element list as spans of the input, the icon types this reader knows
// with their sizes and masks, and decoding one type to RGBA (1-bit, 4- and 8-bit palettes,
// run-length packed RGB and ARGB, PNG; JPEG 2000 through a decoder the caller gives).
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "image_codecs/image.hpp"
#include "image_codecs/resample.hpp"

namespace image_codecs {

struct IcnsElement {
  std::array<char, 4> type{};
  Bytes data;  // without the 8-byte element header; a span of the input
  std::string_view type_name() const { return {type.data(), 4}; }
};

struct IcnsFamily {
  std::vector<IcnsElement> elements;
};

enum class IcnsStorage {
  OneBit,
  OneBitWithMask,
  Palette4,
  Palette8,
  PackedRgb,
  Mask8,
  Embedded,
  ArgbOrEmbedded
};

struct IcnsType {
  std::string_view code;
  Size size;
  IcnsStorage storage;
  std::string_view needs;  // the mask type this type is shown with, empty for none
  bool is_mask() const {
    return storage == IcnsStorage::OneBitWithMask || storage == IcnsStorage::Mask8;
  }
};

inline bool is_icns(Bytes b) {
  return b.size() >= 4 && b[0] == 'i' && b[1] == 'c' && b[2] == 'n' && b[3] == 's';
}

Result<IcnsFamily> read_icns(Bytes file);

// The known type with that code, or nullptr.
const IcnsType* find_icns_type(std::string_view code);

// The types shown as pictures, in element order: known, not masks, with their mask present.
std::vector<const IcnsType*> offered_icns_types(const IcnsFamily& family);

// Decodes a JPEG 2000 stream whose picture must be `expected` in size (checked before the
// pixels are decoded).
using Jpeg2000Decoder = std::function<Result<Image>(Bytes data, Size expected)>;

// Decodes the first element of the given type with its mask.
Result<Image> decode_icns_type(const IcnsFamily& family, const IcnsType& type,
                               const Jpeg2000Decoder& jpeg2000);

}  // namespace image_codecs
