/*
 * Reads the directory of an icon or cursor file and decodes single pictures from it. read_ico
 * validates the directory and records each entry as a view into the file, whose bytes must
 * therefore outlive the result. It then asks measure_icon_picture for the real size, which a
 * caller can hand to decode_icon_picture as the expected one. Each picture is PNG if it has that
 * signature, otherwise an icon BMP.
 */
#include "image_codecs/ico.hpp"

#include <fmt/format.h>

#include "image_codecs/bmp.hpp"
#include "image_codecs/png.hpp"

namespace image_codecs {

namespace {
plimbar::unexpected<std::string> fail(std::string text) {
  return plimbar::unexpected(std::move(text));
}
constexpr const char* CUT = "failed to fill whole buffer";
}  // namespace

Result<IcoFile> read_ico(Bytes file) {
  if (file.size() < 6) return fail(CUT);
  const std::uint16_t reserved = le16(file, 0), type = le16(file, 2), count = le16(file, 4);
  if (reserved != 0)
    return fail(
        fmt::format("Invalid reserved field value in ICONDIR (was {}, but must be 0)", reserved));
  // 1 is an icon and 2 a cursor.
  if (type != 1 && type != 2) return fail(fmt::format("Invalid resource type ({})", type));
  if (file.size() < 6 + 16ull * count) return fail(CUT);
  IcoFile ico;
  ico.resource_type = type;
  ico.entries.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    IcoEntry e;
    e.width_byte = file[at];
    e.height_byte = file[at + 1];
    e.color_count = file[at + 2];
    if (file[at + 3] != 0)
      return fail(fmt::format(
          "Invalid reserved field value in ICONDIRENTRY (was {}, but must be 0)", file[at + 3]));
    e.planes = le16(file, at + 4);
    e.bit_count = le16(file, at + 6);
    // Held in 64 bits so that the sum of two 32-bit values cannot wrap past the check.
    const std::uint64_t size = le32(file, at + 8), offset = le32(file, at + 12);
    if (offset + size > file.size()) return fail(CUT);
    e.data = file.subspan(offset, size);
    ico.entries.push_back(e);
  }
  for (auto& e : ico.entries) {
    // A size byte of 0 stands for 256. The picture's own size replaces the directory's when it can
    // be measured.
    e.size = {e.width_byte ? e.width_byte : 256u, e.height_byte ? e.height_byte : 256u};
    if (auto m = measure_icon_picture(e.data)) e.size = *m;
  }
  return ico;
}

std::optional<Size> measure_icon_picture(Bytes data) {
  if (is_png(data)) {
    auto h = read_png_header(data);
    // A PNG depth that decode_icon_picture would refuse is not measured either.
    if (!h || h->bit_depth != 8 || h->width == 0 || h->height == 0 || h->width > 0x7fffffffu ||
        h->height > 0x7fffffffu)
      return std::nullopt;
    return Size{h->width, h->height};
  }
  return measure_icon_bmp(data);
}

Result<Image> decode_icon_picture(Bytes data, Size expected) {
  Result<Image> img;
  if (is_png(data)) {
    auto h = read_png_header(data);
    if (!h) return fail("Malformed PNG data: missing IHDR");
    if (h->bit_depth != 8) return fail(fmt::format("Unsupported PNG bit depth: {}", h->bit_depth));
    if (h->color_type == 3)
      return fail(fmt::format("Unsupported PNG color type: {}", h->color_type));
    // Refuses a wrong size before any pixels are decoded.
    if (h->width != expected.width || h->height != expected.height)
      return fail(fmt::format("Encoded image has wrong dimensions (was {}x{}, but should be {}x{})",
                              h->width, h->height, expected.width, expected.height));
    img = decode_png(data);
    if (!img) return fail("Malformed PNG data: " + img.error());
  } else {
    img = decode_icon_bmp(data);
    if (!img) return img;
  }
  // For BMP data this is the only size check.
  if (img->width != expected.width || img->height != expected.height)
    return fail(fmt::format("Encoded image has wrong dimensions (was {}x{}, but should be {}x{})",
                            img->width, img->height, expected.width, expected.height));
  // The result is reported as 32-bit RGBA whatever the source held.
  img->channels = 4;
  img->bits = 32;
  return img;
}

}  // namespace image_codecs
