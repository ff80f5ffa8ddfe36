/*
 * Splits an icns file into its elements and turns a chosen one into an RGBA picture. read_icns
 * builds the family, offered_icns_types lists the types in it that have the mask they need, and
 * decode_icns_type decodes one of them by its storage kind. The TYPES table drives all of this,
 * giving size, storage and mask partner for each code. Elements are views into the input bytes, so
 * those bytes must outlive the family.
 */
#include "image_codecs/icns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "image_codecs/png.hpp"

namespace image_codecs {

namespace {

plimbar::unexpected<std::string> fail(std::string text) {
  return plimbar::unexpected(std::move(text));
}

using S = IcnsStorage;
// Each row holds the code, the size in pixels, the storage kind and the code of the element that
// supplies the mask, empty if none is needed. The size also fixes the expected length of raw data,
// and embedded pictures must match it. The 1-bit sizes have widths that are multiples of 8, so the
// bit loops below need no row padding. Several codes may share a size, so a size does not identify
// a type.
constexpr IcnsType TYPES[] = {
    {"ICON", {32, 32}, S::OneBit, ""},         {"ICN#", {32, 32}, S::OneBitWithMask, ""},
    {"icm#", {16, 12}, S::OneBitWithMask, ""}, {"icm4", {16, 12}, S::Palette4, "icm#"},
    {"icm8", {16, 12}, S::Palette8, "icm#"},   {"ics#", {16, 16}, S::OneBitWithMask, ""},
    {"ics4", {16, 16}, S::Palette4, "ics#"},   {"ics8", {16, 16}, S::Palette8, "ics#"},
    {"is32", {16, 16}, S::PackedRgb, "s8mk"},  {"s8mk", {16, 16}, S::Mask8, ""},
    {"icl4", {32, 32}, S::Palette4, "ICN#"},   {"icl8", {32, 32}, S::Palette8, "ICN#"},
    {"il32", {32, 32}, S::PackedRgb, "l8mk"},  {"l8mk", {32, 32}, S::Mask8, ""},
    {"ich#", {48, 48}, S::OneBitWithMask, ""}, {"ich4", {48, 48}, S::Palette4, "ich#"},
    {"ich8", {48, 48}, S::Palette8, "ich#"},   {"ih32", {48, 48}, S::PackedRgb, "h8mk"},
    {"h8mk", {48, 48}, S::Mask8, ""},          {"it32", {128, 128}, S::PackedRgb, "t8mk"},
    {"t8mk", {128, 128}, S::Mask8, ""},        {"icp4", {16, 16}, S::Embedded, ""},
    {"ic11", {32, 32}, S::Embedded, ""},       {"icp5", {32, 32}, S::Embedded, ""},
    {"ic12", {64, 64}, S::Embedded, ""},       {"icp6", {64, 64}, S::Embedded, ""},
    {"ic07", {128, 128}, S::Embedded, ""},     {"ic13", {256, 256}, S::Embedded, ""},
    {"ic08", {256, 256}, S::Embedded, ""},     {"ic14", {512, 512}, S::Embedded, ""},
    {"ic09", {512, 512}, S::Embedded, ""},     {"ic10", {1024, 1024}, S::Embedded, ""},
    {"ic04", {16, 16}, S::ArgbOrEmbedded, ""}, {"ic05", {32, 32}, S::ArgbOrEmbedded, ""},
    {"icsb", {18, 18}, S::ArgbOrEmbedded, ""}, {"icsB", {36, 36}, S::Embedded, ""},
    {"sb24", {24, 24}, S::Embedded, ""},       {"SB24", {48, 48}, S::Embedded, ""},
};

// The 16-colour system palette of the 4-bit icons.
constexpr std::uint32_t PALETTE4[16] = {0xFFFFFF, 0xFCF305, 0xFF6402, 0xDD0806, 0xF20884, 0x4600A5,
                                        0x0000D4, 0x02ABEA, 0x1FB714, 0x006411, 0x562C05, 0x90713A,
                                        0xC0C0C0, 0x808080, 0x404040, 0x000000};

// The 256-colour system palette of the 8-bit icons: a 6×6×6 cube from white down, then ramps of
// red, green, blue and grey without the cube's levels, then black.
std::array<std::uint32_t, 256> palette8() {
  std::array<std::uint32_t, 256> p{};
  static constexpr std::uint32_t cube[6] = {0xFF, 0xCC, 0x99, 0x66, 0x33, 0x00};
  static constexpr std::uint32_t ramp[10] = {0xEE, 0xDD, 0xBB, 0xAA, 0x88,
                                             0x77, 0x55, 0x44, 0x22, 0x11};
  std::size_t i = 0;
  // Red changes slowest and blue fastest, so entry 1 is 0xFFFFCC. The limit of 215 drops the last
  // combination, black, which belongs at entry 255; the four ramps of ten then fill entries 215 to
  // 254.
  for (auto r : cube)
    for (auto g : cube)
      for (auto b : cube)
        if (i < 215) p[i++] = (r << 16) | (g << 8) | b;
  for (auto v : ramp)
    p[i++] = v << 16;
  for (auto v : ramp)
    p[i++] = v << 8;
  for (auto v : ramp)
    p[i++] = v;
  for (auto v : ramp)
    p[i++] = (v << 16) | (v << 8) | v;
  p[255] = 0;
  return p;
}

// With duplicate codes the first element wins. The pointer refers into f.elements and is valid
// only while that vector is left unchanged.
const IcnsElement* find_element(const IcnsFamily& f, std::string_view code) {
  for (const auto& e : f.elements)
    if (e.type_name() == code) return &e;
  return nullptr;
}

// Unpacks `channels` planes of w × h bytes: a byte n below 0x80 copies n + 1 bytes, above it
// repeats the next byte n − 125 times.
Result<std::vector<std::uint8_t>> unpack_rle(Bytes in, std::size_t plane, unsigned channels) {
  std::vector<std::uint8_t> out(plane * channels);
  std::size_t p = 0;
  for (unsigned c = 0; c < channels; ++c) {
    // The output count restarts for each plane while the input position runs on, so planes follow
    // each other without a marker. A run that would cross the end of a plane is an error, and
    // input left over after the last plane is ignored.
    std::size_t n = 0;
    std::uint8_t* o = out.data() + plane * c;
    while (n < plane) {
      if (p >= in.size()) return fail("invalid RLE-compressed data");
      const unsigned b = in[p++];
      if (b < 0x80) {
        const std::size_t count = b + 1;
        // Both ends are tested before the copy: the first bound guards the read, the second the
        // write.
        if (p + count > in.size() || n + count > plane) return fail("invalid RLE-compressed data");
        std::memcpy(o + n, in.data() + p, count);
        p += count;
        n += count;
      } else {
        // The shortest repeat is 3, for 0x80, and the longest is 130, for 0xFF.
        const std::size_t count = b - 125;
        if (p >= in.size() || n + count > plane) return fail("invalid RLE-compressed data");
        std::memset(o + n, in[p++], count);
        n += count;
      }
    }
  }
  return out;
}

// make_image fills the picture with opaque black, so storage without a mask can leave alpha alone.
Result<Image> blank(Size s) {
  return make_image(s.width, s.height, 4, 32);
}

// Alpha from the second half of a 1-bit image-and-mask element.
Result<void> apply_one_bit_mask(Image& img, const IcnsFamily& f, const IcnsType& type) {
  const IcnsElement* m = find_element(f, type.needs);
  if (!m) return fail(fmt::format("the icon family does not contain a '{}' element", type.needs));
  // Bytes in one bit plane. A 32x32 type has 128, and its mask element must hold 256: the picture
  // plane first, then the mask plane.
  const std::size_t plane = static_cast<std::size_t>(type.size.width) * type.size.height / 8;
  if (m->data.size() != plane * 2)
    return fail(fmt::format("wrong mask data payload length ({} instead of {})", m->data.size(),
                            plane * 2));
  const std::size_t n = static_cast<std::size_t>(type.size.width) * type.size.height;
  // The highest bit is the leftmost pixel, so pixel 10 is bit 5 of byte 1. Only alpha is written,
  // which leaves the colours set by the caller intact.
  for (std::size_t i = 0; i < n; ++i)
    img.rgba[i * 4 + 3] = ((m->data[plane + i / 8] >> (7 - i % 8)) & 1) ? 255 : 0;
  return {};
}

// The leading bytes of the data decide the format, tried in the order JPEG 2000, PNG, ARGB. The
// storage kind matters only for ARGB, which is accepted for ArgbOrEmbedded alone.
Result<Image> decode_embedded(const IcnsElement& e, const IcnsType& type,
                              const Jpeg2000Decoder& jpeg2000) {
  static constexpr std::uint8_t jp2[12] = {0,    0,    0,    0x0c, 0x6a, 0x50,
                                           0x20, 0x20, 0x0d, 0x0a, 0x87, 0x0a};
  const Size want = type.size;
  if (e.data.size() >= 12 && std::equal(jp2, jp2 + 12, e.data.begin())) {
    // The JPEG 2000 decoder is supplied by the caller and may be empty; such elements then fail
    // with a message of their own.
    if (!jpeg2000) return fail("jpeg2000 images are not supported");
    auto img = jpeg2000(e.data, want);
    if (!img) return img;
    // The size is known here only from the decoded result, so this check has to follow the
    // decoding, unlike the PNG one below.
    if (img->width != want.width || img->height != want.height)
      return fail(fmt::format("decoded JPEG 2000 has wrong dimensions ({}x{} instead of {}x{})",
                              img->width, img->height, want.width, want.height));
    return img;
  }
  if (is_png(e.data)) {
    auto h = read_png_header(e.data);
    if (!h) return fail("PNG header is missing");
    // Checked against the type's size before anything is decoded.
    if (h->width != want.width || h->height != want.height)
      return fail(fmt::format("decoded PNG has wrong dimensions ({}x{} instead of {}x{})", h->width,
                              h->height, want.width, want.height));
    return decode_png(e.data);
  }
  if (type.storage == S::ArgbOrEmbedded && e.data.size() >= 4 &&
      std::memcmp(e.data.data(), "ARGB", 4) == 0) {
    const std::size_t plane = static_cast<std::size_t>(want.width) * want.height;
    // After the four-character tag come four packed planes in the order alpha, red, green, blue.
    // The loop below therefore takes alpha from the first plane and the colours from the next
    // three.
    auto planes = unpack_rle(e.data.subspan(4), plane, 4);
    if (!planes) return fail(planes.error());
    auto img = blank(want);
    if (!img) return img;
    for (std::size_t i = 0; i < plane; ++i) {
      img->rgba[i * 4 + 0] = (*planes)[plane + i];
      img->rgba[i * 4 + 1] = (*planes)[plane * 2 + i];
      img->rgba[i * 4 + 2] = (*planes)[plane * 3 + i];
      img->rgba[i * 4 + 3] = (*planes)[i];
    }
    return img;
  }
  if (type.storage == S::ArgbOrEmbedded)
    return fail("element to be decoded contains neither ARGB nor JPEG 2000 nor PNG data");
  return fail("element to be decoded contains neither JPEG 2000 nor PNG data");
}

}  // namespace

Result<IcnsFamily> read_icns(Bytes file) {
  if (file.size() < 8) return fail("failed to fill whole buffer");
  if (!is_icns(file)) return fail("not an icns file (wrong magic literal)");
  // The stated length includes the 8-byte header and decides where the walk ends. Bytes beyond it
  // are ignored, and a value of 8 or less gives an empty family rather than an error.
  const std::uint64_t total = be32(file, 4);
  IcnsFamily family;
  std::uint64_t pos = 8;
  while (pos < total) {
    // The element header must be complete before its length is read. Bounds are tested against the
    // real file size, since the stated total may be larger.
    if (pos + 8 > file.size()) return fail("failed to fill whole buffer");
    const std::uint32_t len = be32(file, pos + 4);
    // The length counts the element's own 8-byte header, so 264 means 256 data bytes. A smaller
    // value would make len - 8 wrap, and 0 would keep the loop from advancing.
    if (len < 8) return fail("invalid element length");
    if (pos + len > file.size()) return fail("failed to fill whole buffer");
    IcnsElement e;
    std::memcpy(e.type.data(), file.data() + pos, 4);
    e.data = file.subspan(pos + 8, len - 8);
    family.elements.push_back(e);
    pos += len;
  }
  return family;
}

// Codes are compared exactly, including case: icsb and icsB are different types. The result points
// into the static table, so it stays valid and must not be freed; an unknown code gives null.
const IcnsType* find_icns_type(std::string_view code) {
  for (const auto& t : TYPES)
    if (t.code == code) return &t;
  return nullptr;
}

// Keeps file order, and a code that occurs twice is listed twice. Only the presence of the mask
// element is tested, not its length, so decoding an offered type can still fail.
std::vector<const IcnsType*> offered_icns_types(const IcnsFamily& family) {
  std::vector<const IcnsType*> out;
  for (const auto& e : family.elements) {
    const IcnsType* t = find_icns_type(e.type_name());
    if (!t || t->is_mask()) continue;
    if (!t->needs.empty() && !find_element(family, t->needs)) continue;
    out.push_back(t);
  }
  return out;
}

Result<Image> decode_icns_type(const IcnsFamily& family, const IcnsType& type,
                               const Jpeg2000Decoder& jpeg2000) {
  const IcnsElement* e = find_element(family, type.code);
  if (!e) return fail(fmt::format("the icon family does not contain a '{}' element", type.code));
  const std::size_t n = static_cast<std::size_t>(type.size.width) * type.size.height;
  const Bytes d = e->data;
  switch (type.storage) {
    case S::Embedded:
    case S::ArgbOrEmbedded:
      return decode_embedded(*e, type, jpeg2000);
    case S::OneBit:
    case S::OneBitWithMask: {
      // One bit per pixel, doubled when the mask is in the same element: 128 or 256 bytes at
      // 32x32. The exact match lets the loop index without further checks.
      const std::size_t want = type.storage == S::OneBit ? n / 8 : n / 4;
      if (d.size() != want)
        return fail(fmt::format("wrong data payload length ({} instead of {})", d.size(), want));
      auto img = blank(type.size);
      if (!img) return img;
      for (std::size_t i = 0; i < n; ++i) {
        // A set picture bit is black, while a set mask bit is opaque. The mask plane starts at
        // byte n / 8.
        const std::uint8_t v = ((d[i / 8] >> (7 - i % 8)) & 1) ? 0 : 255;
        img->rgba[i * 4] = img->rgba[i * 4 + 1] = img->rgba[i * 4 + 2] = v;
        if (type.storage == S::OneBitWithMask)
          img->rgba[i * 4 + 3] = ((d[n / 8 + i / 8] >> (7 - i % 8)) & 1) ? 255 : 0;
      }
      return img;
    }
    case S::Palette4:
    case S::Palette8: {
      const bool four = type.storage == S::Palette4;
      const std::size_t want = four ? n / 2 : n;
      if (d.size() != want)
        return fail(fmt::format("wrong data payload length ({} instead of {})", d.size(), want));
      // Built on the first use and shared by later calls; the language makes this initialisation
      // thread-safe.
      static const auto pal8 = palette8();
      auto img = blank(type.size);
      if (!img) return img;
      for (std::size_t i = 0; i < n; ++i) {
        // With 4-bit data the high nibble is the left pixel: byte 0x1F gives entry 1, then entry
        // 15.
        const std::uint32_t c =
            four ? PALETTE4[(i & 1) ? (d[i / 2] & 15) : (d[i / 2] >> 4)] : pal8[d[i]];
        img->rgba[i * 4] = static_cast<std::uint8_t>(c >> 16);
        img->rgba[i * 4 + 1] = static_cast<std::uint8_t>(c >> 8);
        img->rgba[i * 4 + 2] = static_cast<std::uint8_t>(c);
      }
      // A missing or wrongly sized mask fails the whole picture instead of leaving it opaque.
      if (auto r = apply_one_bit_mask(*img, family, type); !r) return fail(r.error());
      return img;
    }
    case S::PackedRgb: {
      Bytes body = d;
      // The 128-pixel type starts with four zero bytes.
      if (type.code == "it32" && body.size() >= 4 && be32(body, 0) == 0) body = body.subspan(4);
      std::vector<std::uint8_t> planes;
      // Only the exact length marks unpacked data; any other length goes to the RLE reader. Both
      // branches leave three separate planes, so the code after them needs no distinction.
      if (body.size() == n * 4) {  // unpacked: one unused byte, then red, green, blue
        planes.resize(n * 3);
        for (std::size_t i = 0; i < n; ++i)
          for (int c = 0; c < 3; ++c)
            planes[n * c + i] = body[i * 4 + 1 + c];
      } else {
        auto unpacked = unpack_rle(body, n, 3);
        if (!unpacked) return fail(unpacked.error());
        planes = std::move(*unpacked);
      }
      const IcnsElement* m = find_element(family, type.needs);
      if (!m)
        return fail(fmt::format("the icon family does not contain a '{}' element", type.needs));
      // This mask has one byte per pixel, used directly as alpha.
      if (m->data.size() != n)
        return fail(
            fmt::format("wrong mask data payload length ({} instead of {})", m->data.size(), n));
      auto img = blank(type.size);
      if (!img) return img;
      for (std::size_t i = 0; i < n; ++i) {
        img->rgba[i * 4] = planes[i];
        img->rgba[i * 4 + 1] = planes[n + i];
        img->rgba[i * 4 + 2] = planes[n * 2 + i];
        img->rgba[i * 4 + 3] = m->data[i];
      }
      return img;
    }
    case S::Mask8:
      return fail(fmt::format("icon type {} is a mask", type.code));
  }
  // Each case above returns, so this is reached only by a storage value that has no case.
  return fail("unknown icon type");
}

}  // namespace image_codecs
