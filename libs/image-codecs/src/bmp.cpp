/*
 * Turns BMP bytes into top-to-bottom RGBA, both for whole files and for the header-less pictures
 * in icons. Each decoder first validates the header, then works out row strides and the positions
 * of colour table and pixels, checks sizes against the input and the allocation limit, and only
 * then makes the image and fills it. The order matters because the little-endian reads and the
 * pixel loops index the input without checks of their own. Run-length data is the exception: its
 * length is unknown beforehand, so that loop checks bounds as it goes.
 */
#include "image_codecs/bmp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

namespace image_codecs {

namespace {

constexpr std::uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3,
                        BI_ALPHABITFIELDS = 6;

// The unexpected value converts to a Result of any value type, so one helper serves every decoder
// here.
plimbar::unexpected<std::string> fail(std::string text) {
  return plimbar::unexpected(std::move(text));
}

// Reinterprets the 32 bits as two's complement, which is how a negative height, meaning top-down
// rows, comes through.
std::int32_t s32(Bytes b, std::size_t at) {
  return static_cast<std::int32_t>(le32(b, at));
}

// One colour channel of a bit-field pixel, scaled to 8 bits.
struct Field {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  unsigned bits = 0;
  // Derives shift and width from the mask: 0x7e0 gives shift 5 and 6 bits. A zero mask leaves bits
  // at 0, which get() takes as an absent channel; the early return also keeps countr_zero's result
  // of 32 from being used as a shift.
  explicit Field(std::uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = static_cast<unsigned>(std::countr_zero(m));
    bits = static_cast<unsigned>(std::popcount(m >> shift));
    // With at most 16 bits, both 1u << bits and v * 255 in get() stay within 32 bits. A 20-bit
    // field at shift 0 becomes 16 bits at shift 4.
    if (bits > 16) {  // keep the top 16 bits of a wide field
      shift += bits - 16;
      bits = 16;
    }
  }
  std::uint8_t get(std::uint32_t px, std::uint8_t absent) const {
    if (bits == 0) return absent;
    const std::uint32_t max = (1u << bits) - 1;
    const std::uint32_t v = (px >> shift) & max;
    if (bits == 8) return static_cast<std::uint8_t>(v);
    if (bits < 8) {  // repeat the bits downwards: 5-bit 10110 becomes 10110101
      unsigned out = 0;
      for (int have = 0; have < 8; have += static_cast<int>(bits))
        out |= (v << (8 - bits)) >> have;
      return static_cast<std::uint8_t>(out);
    }
    // Fields of 9 to 16 bits are scaled with rounding to nearest: a 10-bit 512 gives (512 * 255 +
    // 511) / 1023 = 128.
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

struct Palette {
  std::array<std::array<std::uint8_t, 3>, 256> rgb{};  // missing entries stay black
};

}  // namespace

// Works in stages: header fields, bit masks, colour table, size checks, then either the run-length
// loop or the plain row loop. pos walks over header, masks and colour table, while the pixels are
// found through the file's own offset field.
Result<Image> decode_bmp(Bytes file) {
  if (file.size() < 18 || file[0] != 'B' || file[1] != 'M') return fail("not a BMP file");
  const std::uint32_t pixel_offset = le32(file, 10);
  const std::uint32_t header_size = le32(file, 14);
  if (header_size != 12 && header_size != 16 && header_size != 40 && header_size != 52 &&
      header_size != 56 && header_size != 64 && header_size != 108 && header_size != 124)
    return fail(fmt::format("unsupported BMP header size {}", header_size));
  if (file.size() < 14ull + header_size) return fail("BMP header is cut short");
  // Held in 64 bits so that negating the lowest 32-bit height cannot overflow.
  std::int64_t width = 0, height = 0;
  unsigned bpp = 0;
  std::uint32_t compression = BI_RGB, colors_used = 0;
  const bool core = header_size == 12;
  if (core) {
    width = le16(file, 18);
    height = le16(file, 20);
    bpp = le16(file, 24);
  } else {
    width = s32(file, 18);
    height = s32(file, 22);
    bpp = le16(file, 28);
    // Shorter headers end before these fields, so the defaults stand: no compression, and a full
    // colour table.
    if (header_size >= 20) compression = le32(file, 30);
    if (header_size >= 36) colors_used = le32(file, 46);
  }
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (width <= 0 || height <= 0) return fail(fmt::format("invalid BMP size {}x{}", width, height));
  if (top_down && (compression == BI_RLE8 || compression == BI_RLE4))
    return fail("top-down BMP cannot be run-length encoded");
  std::size_t pos = 14 + header_size;
  // Bit fields: in the header from 52 bytes on, else after a 40-byte header.
  std::uint32_t masks[4] = {0, 0, 0, 0};
  const bool fields = compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS;
  if (fields) {
    const unsigned count = compression == BI_ALPHABITFIELDS ? 4 : 3;
    if (header_size >= 52) {
      // The bound stops at the header's end: a 52-byte header yields three masks and leaves alpha
      // at 0, while 56 bytes and up yield the fourth too.
      for (unsigned i = 0; i < 4 && 54 + i * 4 + 4 <= 14 + header_size; ++i)
        masks[i] = le32(file, 54 + i * 4);
    } else {
      if (file.size() < pos + count * 4) return fail("BMP bit fields are cut short");
      for (unsigned i = 0; i < count; ++i)
        masks[i] = le32(file, pos + i * 4);
      pos += count * 4;
    }
    if (bpp != 16 && bpp != 32) return fail(fmt::format("bit fields with {} bits per pixel", bpp));
  } else if (compression == BI_RLE8   ? bpp != 8
             : compression == BI_RLE4 ? bpp != 4
                                      : compression != BI_RGB) {
    return fail(
        fmt::format("unsupported BMP compression {} at {} bits per pixel", compression, bpp));
  }
  if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return fail(fmt::format("unsupported BMP bits per pixel {}", bpp));
  Palette pal;
  if (bpp <= 8) {
    const unsigned entry = core ? 3 : 4;
    std::uint64_t count = colors_used ? colors_used : (1u << bpp);
    // Capping the declared count at 1 << bpp keeps i within the 256 palette entries. A table cut
    // off by the end of the file is not an error; the remaining colours stay black.
    count = std::min<std::uint64_t>(count, 1u << bpp);
    for (std::uint64_t i = 0; i < count && pos + entry <= file.size(); ++i, pos += entry)
      pal.rgb[i] = {file[pos + 2], file[pos + 1], file[pos]};
  }
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  if (pixel_offset > file.size()) return fail("BMP pixel data offset is past the end");
  const Bytes data = file.subspan(pixel_offset);
  // Rows are padded to whole 32-bit words: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 = 3
  // words, so 12 bytes.
  const std::uint64_t stride = (static_cast<std::uint64_t>(w) * bpp + 31) / 32 * 4;
  const bool rle = compression == BI_RLE8 || compression == BI_RLE4;
  if (!rle && stride * h > data.size()) return fail("BMP pixel data is cut short");
  if (auto e = check_allocation(w, h, 4)) return fail(*e);

  Field fr, fg, fb, fa;
  bool has_alpha = false;
  if (bpp == 16 || bpp == 32) {
    if (fields) {
      fr = Field(masks[0]), fg = Field(masks[1]), fb = Field(masks[2]), fa = Field(masks[3]);
      has_alpha = masks[3] != 0;
    } else if (bpp == 16) {
      fr = Field(0x7c00), fg = Field(0x3e0), fb = Field(0x1f);
    } else {
      // fa stays empty here, so the fourth byte of a plain 32-bit pixel is ignored and the result
      // is opaque.
      fr = Field(0xff0000), fg = Field(0xff00), fb = Field(0xff);
    }
  }
  auto img = make_image(w, h, has_alpha ? 4 : 3, has_alpha ? 32 : 24);
  if (!img) return img;
  // Maps a file row to its place in the output: with h = 10 and bottom-up rows, file row 0 lands
  // in output row 9.
  auto row_ptr = [&](std::uint32_t y) {  // y counts file rows
    const std::uint32_t out_y = top_down ? y : h - 1 - y;
    return img->rgba.data() + static_cast<std::size_t>(out_y) * w * 4;
  };
  if (rle) {
    // Pixels that the runs skip stay transparent (black with alpha 0).
    std::fill(img->rgba.begin(), img->rgba.end(), std::uint8_t{0});
    std::uint32_t x = 0, y = 0;
    std::size_t p = 0;
    // Writes one palette pixel and advances x even when nothing is drawn, so runs or deltas that
    // leave the picture are dropped without touching memory outside the buffer.
    auto put = [&](std::uint8_t index) {
      if (x < w && y < h) {
        std::uint8_t* o = row_ptr(y) + static_cast<std::size_t>(x) * 4;
        o[0] = pal.rgb[index][0], o[1] = pal.rgb[index][1], o[2] = pal.rgb[index][2], o[3] = 255;
      }
      ++x;
    };
    const bool four = compression == BI_RLE4;
    // Data that ends early, without an end marker, is accepted and leaves the picture as far as it
    // was drawn.
    while (p + 1 < data.size() && y < h) {
      const std::uint8_t n = data[p], v = data[p + 1];
      p += 2;
      if (n > 0) {
        // In RLE4 the two nibbles of v alternate, high one first: n = 5 with v = 0x12 draws 1, 2,
        // 1, 2, 1.
        for (unsigned i = 0; i < n && x < w; ++i)
          put(four ? ((i & 1) ? (v & 15) : (v >> 4)) : v);
        continue;
      }
      if (v == 0) {  // end of line
        x = 0;
        ++y;
      } else if (v == 1) {  // end of picture
        break;
      } else if (v == 2) {  // delta
        if (p + 1 >= data.size()) break;
        // The delta moves right and further along in file rows; a y at or past h ends the loop.
        x += data[p];
        y += data[p + 1];
        p += 2;
      } else {  // absolute run of v pixels, padded to 16 bits
        const std::size_t bytes = four ? (v + 1u) / 2 : v;
        if (p + bytes > data.size()) break;
        for (unsigned i = 0; i < v; ++i)
          put(four ? ((i & 1) ? (data[p + i / 2] & 15) : (data[p + i / 2] >> 4)) : data[p + i]);
        // Skips the padding byte after an odd byte count: 5 RLE4 pixels take 3 bytes, and p moves
        // by 4.
        p += (bytes + 1) & ~static_cast<std::size_t>(1);
      }
    }
    return img;
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* s = data.data() + stride * y;
    std::uint8_t* o = row_ptr(y);
    for (std::uint32_t x = 0; x < w; ++x, o += 4) {
      switch (bpp) {
        case 1:
        case 2:
        case 4:
        case 8: {
          const std::uint64_t bit = static_cast<std::uint64_t>(x) * bpp;
          // Pixels are packed from the high bit down. At 4 bits, x = 1 starts at bit 4, so the
          // shift is 0 and the low nibble is taken. Alpha keeps the 255 that make_image set.
          const unsigned idx = (s[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
          o[0] = pal.rgb[idx][0], o[1] = pal.rgb[idx][1], o[2] = pal.rgb[idx][2];
          break;
        }
        case 24:
          o[0] = s[x * 3 + 2], o[1] = s[x * 3 + 1], o[2] = s[x * 3];
          break;
        default: {
          const std::uint32_t px =
              bpp == 16 ? le16(Bytes(s, stride), x * 2) : le32(Bytes(s, stride), x * 4);
          o[0] = fr.get(px, 0), o[1] = fg.get(px, 0), o[2] = fb.get(px, 0);
          o[3] = fa.get(px, 255);
        }
      }
    }
  }
  return img;
}

// Gives no size for a header that decode_icon_bmp would refuse on these same fields, but does not
// look at the bit depth or at whether the pixels are present.
std::optional<Size> measure_icon_bmp(Bytes data) {
  if (data.size() < 40 || le32(data, 0) != 40) return std::nullopt;
  const std::int32_t w = s32(data, 4), h = s32(data, 8);
  if (w < 1 || h < 2 || h % 2 != 0) return std::nullopt;
  return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h / 2)};
}

// The layout is fixed: 40-byte header, full colour table of 1 << bpp entries whatever the header's
// colour count says, colour rows, then mask rows below 32 bits. Negative heights are refused, so
// rows always run bottom-up.
Result<Image> decode_icon_bmp(Bytes data) {
  if (data.size() < 40) return fail("failed to fill whole buffer");
  if (le32(data, 0) != 40)
    return fail(fmt::format("Invalid BMP header size (was {}, must be {})", le32(data, 0), 40));
  const std::int32_t sw = s32(data, 4), sh = s32(data, 8);
  if (sw < 1)
    return fail(fmt::format("Invalid BMP width (was {}, but must be at least {})", sw, 1));
  if (sh < 2)
    return fail(fmt::format("Invalid BMP height (was {}, but must be at least {})", sh, 2));
  if (sh % 2 != 0)
    return fail(
        fmt::format("Invalid height field in BMP header (was {}, but must be divisible by 2)", sh));
  const unsigned bpp = le16(data, 14);
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return fail(fmt::format("Unsupported BMP bits-per-pixel ({})", bpp));
  // The height field counts colour and mask rows together, hence the half.
  const auto w = static_cast<std::uint32_t>(sw), h = static_cast<std::uint32_t>(sh / 2);
  const std::uint64_t colors = bpp <= 8 ? (1u << bpp) : 0;
  const std::uint64_t xor_stride = (static_cast<std::uint64_t>(w) * bpp + 31) / 32 * 4;
  const std::uint64_t and_stride = bpp < 32 ? (static_cast<std::uint64_t>(w) + 31) / 32 * 4 : 0;
  // For 16x16 at 4 bits the table takes 64 bytes, so colour rows start at 104; 16 rows of 8 bytes
  // put the mask at 232, and 16 rows of 4 bytes end it at 296.
  const std::uint64_t xor_at = 40 + colors * 4;
  const std::uint64_t and_at = xor_at + xor_stride * h;
  // Everything the header declares must be present before a pixel buffer is made.
  if (and_at + and_stride * h > data.size()) return fail("failed to fill whole buffer");
  if (auto e = check_allocation(w, h, 4)) return fail(*e);
  auto img = make_image(w, h, 4, 32);
  if (!img) return img;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* s = data.data() + xor_at + xor_stride * y;
    const std::uint8_t* m = data.data() + and_at + and_stride * y;
    std::uint8_t* o = img->rgba.data() + static_cast<std::size_t>(h - 1 - y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, o += 4) {
      if (bpp <= 8) {
        const std::uint64_t bit = static_cast<std::uint64_t>(x) * bpp;
        const unsigned idx = (s[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        const std::uint8_t* c = data.data() + 40 + idx * 4;
        o[0] = c[2], o[1] = c[1], o[2] = c[0];
      } else if (bpp == 16) {
        const unsigned v = s[x * 2] | (s[x * 2 + 1] << 8);
        // Rounds to nearest instead of repeating bits as Field::get does, so the two can differ by
        // one: a 5-bit 3 gives 25 here and 24 there.
        o[0] = static_cast<std::uint8_t>((((v >> 10) & 31) * 255 + 15) / 31);
        o[1] = static_cast<std::uint8_t>((((v >> 5) & 31) * 255 + 15) / 31);
        o[2] = static_cast<std::uint8_t>(((v & 31) * 255 + 15) / 31);
      } else if (bpp == 24) {
        o[0] = s[x * 3 + 2], o[1] = s[x * 3 + 1], o[2] = s[x * 3];
      } else {
        o[0] = s[x * 4 + 2], o[1] = s[x * 4 + 1], o[2] = s[x * 4], o[3] = s[x * 4 + 3];
      }
      // A set mask bit makes the pixel transparent but keeps its colour. 32-bit pictures carry
      // their own alpha, so their mask is neither required nor read.
      if (bpp < 32 && ((m[x / 8] >> (7 - x % 8)) & 1)) o[3] = 0;
    }
  }
  return img;
}

}  // namespace image_codecs
