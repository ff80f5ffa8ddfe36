/*
 * Decodes a DDS file into 8-bit RGBA pixels. decode_dds checks the 128-byte header, then takes one
 * of two paths: compressed pixels are read as 4x4 blocks whose palette comes from block_colours,
 * while plain pixels are cut apart by the header's channel masks with field. Both paths compare
 * the bytes needed with the bytes present before calling make_image. Data after the first picture
 * is ignored.
 */
#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "image_codecs/simple_formats.hpp"

namespace image_codecs {

namespace {

plimbar::unexpected<std::string> fail(std::string text) {
  return plimbar::unexpected(std::move(text));
}

constexpr std::uint32_t DDPF_ALPHAPIXELS = 0x1, DDPF_ALPHA = 0x2, DDPF_FOURCC = 0x4,
                        DDPF_RGB = 0x40, DDPF_LUMINANCE = 0x20000;

// The first character lands in the lowest byte, which matches a le32 read of the same four
// characters in the file.
std::uint32_t fourcc(const char* s) {
  return static_cast<std::uint32_t>(s[0]) | (static_cast<std::uint32_t>(s[1]) << 8) |
         (static_cast<std::uint32_t>(s[2]) << 16) | (static_cast<std::uint32_t>(s[3]) << 24);
}

std::uint8_t field(std::uint32_t px, std::uint32_t mask, std::uint8_t absent) {
  // A zero mask must leave here: it has no lowest set bit, and max would be 0 in the division
  // below.
  if (mask == 0) return absent;
  const unsigned shift = static_cast<unsigned>(std::countr_zero(mask));
  const std::uint64_t max = static_cast<std::uint64_t>(mask) >> shift;
  const std::uint64_t v = (px & mask) >> shift;
  // Rescales to 0..255 with rounding. Mask 0x7E0 gives shift 5 and max 63, so a stored 32 becomes
  // (8160 + 31) / 63 = 130.
  return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

// The four colours of a BC1 block; `opaque_only` (BC2, BC3) always uses the 4-colour mode.
void block_colours(const std::uint8_t* b, bool opaque_only, std::uint8_t out[4][4]) {
  const unsigned c0 = b[0] | (b[1] << 8), c1 = b[2] | (b[3] << 8);
  auto expand = [](unsigned c, std::uint8_t* o) {
    const unsigned r = (c >> 11) & 31, g = (c >> 5) & 63, bl = c & 31;
    // Repeating the top bits in the low ones lets full scale reach 255: 31 gives 248 | 7, where a
    // bare shift would stop at 248.
    o[0] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
    o[1] = static_cast<std::uint8_t>((g << 2) | (g >> 4));
    o[2] = static_cast<std::uint8_t>((bl << 3) | (bl >> 2));
    o[3] = 255;
  };
  expand(c0, out[0]);
  expand(c1, out[1]);
  for (int i = 0; i < 3; ++i) {
    // The order of the two packed endpoints selects the mode. Without the 4-colour mode, entry 2
    // is the midpoint and entry 3 is transparent black.
    if (c0 > c1 || opaque_only) {
      out[2][i] = static_cast<std::uint8_t>((2 * out[0][i] + out[1][i]) / 3);
      out[3][i] = static_cast<std::uint8_t>((out[0][i] + 2 * out[1][i]) / 3);
    } else {
      out[2][i] = static_cast<std::uint8_t>((out[0][i] + out[1][i]) / 2);
      out[3][i] = 0;
    }
  }
  out[2][3] = 255;
  out[3][3] = (c0 > c1 || opaque_only) ? 255 : 0;
}

}  // namespace

Result<Image> decode_dds(Bytes f) {
  // The length test comes first because the reads below use fixed offsets up to byte 107.
  if (f.size() < 128 || std::memcmp(f.data(), "DDS ", 4) != 0)
    return fail("DDS header is cut short");
  if (le32(f, 4) != 124) return fail(fmt::format("invalid DDS header size {}", le32(f, 4)));
  const std::uint32_t h = le32(f, 12), w = le32(f, 16);
  const std::uint32_t pf_flags = le32(f, 80), cc = le32(f, 84), bpp = le32(f, 88);
  const std::uint32_t rm = le32(f, 92), gm = le32(f, 96), bm = le32(f, 100), am = le32(f, 104);
  if (w == 0 || h == 0) return fail(fmt::format("invalid DDS size {}x{}", w, h));
  std::size_t at = 128;
  if ((pf_flags & DDPF_FOURCC) && cc == fourcc("DX10"))
    return fail("DX10 DDS files are not supported");
  const Bytes data = f.subspan(at);
  if (pf_flags & DDPF_FOURCC) {
    unsigned kind = 0;
    if (cc == fourcc("DXT1"))
      kind = 1;
    else if (cc == fourcc("DXT2") || cc == fourcc("DXT3"))
      kind = 2;
    else if (cc == fourcc("DXT4") || cc == fourcc("DXT5"))
      kind = 3;
    else {
      char name[5] = {static_cast<char>(cc), static_cast<char>(cc >> 8),
                      static_cast<char>(cc >> 16), static_cast<char>(cc >> 24), 0};
      return fail(fmt::format("unsupported DDS compression '{}'", name));
    }
    // Partial blocks count as whole ones, so a width of 5 needs 2 blocks. Widening first keeps w +
    // 3 from wrapping.
    const std::uint64_t bw = (static_cast<std::uint64_t>(w) + 3) / 4,
                        bh = (static_cast<std::uint64_t>(h) + 3) / 4;
    const unsigned block = kind == 1 ? 8 : 16;
    if (bw * bh * block > data.size()) return fail("DDS pixel data is cut short");
    auto img = make_image(w, h, 4, 32);
    if (!img) return img;
    const std::uint8_t* p = data.data();
    for (std::uint64_t by = 0; by < bh; ++by) {
      for (std::uint64_t bx = 0; bx < bw; ++bx, p += block) {
        std::uint8_t alpha[16];
        const std::uint8_t* cb = p;
        if (kind == 2) {
          // Sixteen 4-bit alphas, low nibble first; times 17 maps 15 to 255.
          for (int i = 0; i < 16; ++i)
            alpha[i] = static_cast<std::uint8_t>(((p[i / 2] >> ((i & 1) * 4)) & 15) * 17);
          cb = p + 8;
        } else if (kind == 3) {
          std::uint8_t a[8];
          a[0] = p[0], a[1] = p[1];
          // Endpoints in falling order give six steps between them; otherwise there are four steps
          // plus fixed 0 and 255. For 0 and 255 in that order, entry 2 is 255 / 5 = 51.
          for (int i = 2; i < 8; ++i) {
            if (a[0] > a[1])
              a[i] = static_cast<std::uint8_t>(((8 - i) * a[0] + (i - 1) * a[1]) / 7);
            else if (i < 6)
              a[i] = static_cast<std::uint8_t>(((6 - i) * a[0] + (i - 1) * a[1]) / 5);
            else
              a[i] = i == 6 ? 0 : 255;
          }
          // Sixteen 3-bit indices fill the six bytes after the endpoints, lowest bits first, so
          // pixel 5 uses bits 15 to 17 and may straddle bytes.
          std::uint64_t bits = 0;
          for (int i = 0; i < 6; ++i)
            bits |= static_cast<std::uint64_t>(p[2 + i]) << (8 * i);
          for (int i = 0; i < 16; ++i)
            alpha[i] = a[(bits >> (3 * i)) & 7];
          cb = p + 8;
        }
        std::uint8_t colours[4][4];
        block_colours(cb, kind != 1, colours);
        const std::uint32_t idx = le32(Bytes(cb, 8), 4);
        for (int i = 0; i < 16; ++i) {
          const std::uint64_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
          // Blocks at the right and bottom edges can overhang the picture; writing their surplus
          // pixels would hit the next row or run past the buffer.
          if (x >= w || y >= h) continue;
          std::uint8_t* o = img->rgba.data() + (y * w + x) * 4;
          std::memcpy(o, colours[(idx >> (2 * i)) & 3], 4);
          // BC1 keeps the alpha of its palette entry, which carries the transparent case.
          if (kind != 1) o[3] = alpha[i];
        }
      }
    }
    return img;
  }
  if (!(pf_flags & (DDPF_RGB | DDPF_LUMINANCE | DDPF_ALPHA)))
    return fail(fmt::format("unsupported DDS pixel format (flags {:#x})", pf_flags));
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return fail(fmt::format("unsupported DDS bit count {}", bpp));
  const std::uint64_t bytes = bpp / 8;
  if (static_cast<std::uint64_t>(w) * h * bytes > data.size())
    return fail("DDS pixel data is cut short");
  // A flag alone is not enough: with a zero alpha mask the picture counts as opaque.
  const bool alpha = (pf_flags & (DDPF_ALPHAPIXELS | DDPF_ALPHA)) && am != 0;
  const bool grey = (pf_flags & DDPF_LUMINANCE) != 0;
  auto img = make_image(w, h, static_cast<std::uint8_t>((grey ? 1 : 3) + (alpha ? 1 : 0)),
                        static_cast<std::uint8_t>(((grey ? 1 : 3) + (alpha ? 1 : 0)) * 8));
  if (!img) return img;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t px = 0;
    // Pixels are little-endian and tightly packed; the bit count check above keeps the shift below
    // 32.
    for (unsigned b = 0; b < bytes; ++b)
      px |= static_cast<std::uint32_t>(data[i * bytes + b]) << (8 * b);
    std::uint8_t* o = img->rgba.data() + i * 4;
    if (pf_flags & DDPF_ALPHA && !(pf_flags & (DDPF_RGB | DDPF_LUMINANCE))) {
      o[0] = o[1] = o[2] = 0;
    } else if (grey) {
      o[0] = o[1] = o[2] = field(px, rm, 0);
    } else {
      o[0] = field(px, rm, 0), o[1] = field(px, gm, 0), o[2] = field(px, bm, 0);
    }
    o[3] = alpha ? field(px, am, 255) : 255;
  }
  return img;
}

}  // namespace image_codecs
