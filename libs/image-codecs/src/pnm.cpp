/*
 * Decodes the Netpbm formats P1 to P7, text and binary, into 8-bit RGBA. Both header styles fill
 * the same width, height, depth and maximum, so one loop can serve all kinds. Cursor reads the
 * headers and the text samples; binary samples are read by offset, relying on the length check
 * made before the picture is allocated.
 */
#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "image_codecs/simple_formats.hpp"

namespace image_codecs {

namespace {

plimbar::unexpected<std::string> fail(std::string text) {
  return plimbar::unexpected(std::move(text));
}

struct Cursor {
  Bytes b;
  std::size_t p = 0;
  void skip_space() {
    while (p < b.size()) {
      // A comment runs to the end of its line; the line break itself is consumed by the next pass.
      if (b[p] == '#') {
        while (p < b.size() && b[p] != '\n' && b[p] != '\r')
          ++p;
      } else if (b[p] == ' ' || b[p] == '\t' || b[p] == '\n' || b[p] == '\r' || b[p] == '\v' ||
                 b[p] == '\f') {
        ++p;
      } else {
        break;
      }
    }
  }
  std::optional<std::uint64_t> number() {
    skip_space();
    if (p >= b.size() || b[p] < '0' || b[p] > '9') return std::nullopt;
    std::uint64_t v = 0;
    while (p < b.size() && b[p] >= '0' && b[p] <= '9') {
      v = v * 10 + (b[p] - '0');
      // Testing after each digit keeps v within 32 bits, so the next multiplication cannot wrap.
      if (v > 0xffffffffull) return std::nullopt;
      ++p;
    }
    return v;
  }
  // Ends at any byte up to the space character. An empty result means the input ended or a control
  // byte stands in the way.
  std::string_view token() {
    skip_space();
    const std::size_t s = p;
    while (p < b.size() && b[p] > ' ')
      ++p;
    return {reinterpret_cast<const char*>(b.data()) + s, p - s};
  }
};

}  // namespace

Result<Image> decode_pnm(Bytes f) {
  if (f.size() < 2 || f[0] != 'P' || f[1] < '1' || f[1] > '7') return fail("not a PNM file");
  const int kind = f[1] - '0';
  Cursor c{f, 2};
  std::uint64_t w = 0, h = 0, depth = 1, maxval = 1;
  bool bitmap = kind == 1 || kind == 4;
  bool has_alpha = false;
  if (kind == 7) {
    bool seen[4] = {};
    for (;;) {
      const auto key = c.token();
      if (key.empty()) return fail("PAM header is cut short");
      if (key == "ENDHDR") break;
      // Its value is a word, so it must be taken before the number() call below.
      if (key == "TUPLTYPE") {
        const auto t = c.token();
        has_alpha = t.ends_with("_ALPHA");
        bitmap = t.starts_with("BLACKANDWHITE");
        continue;
      }
      const auto v = c.number();
      if (!v) return fail(fmt::format("invalid PAM header value for {}", key));
      if (key == "WIDTH")
        w = *v, seen[0] = true;
      else if (key == "HEIGHT")
        h = *v, seen[1] = true;
      else if (key == "DEPTH")
        depth = *v, seen[2] = true;
      else if (key == "MAXVAL")
        maxval = *v, seen[3] = true;
      else
        return fail(fmt::format("unknown PAM header field {}", key));
    }
    if (!seen[0] || !seen[1] || !seen[2] || !seen[3]) return fail("PAM header lacks a field");
    if (depth < 1 || depth > 4) return fail(fmt::format("unsupported PAM depth {}", depth));
    // An even depth implies an alpha sample even if the tuple type does not say so.
    if (!has_alpha) has_alpha = depth == 2 || depth == 4;
    // The rest of the line after ENDHDR.
    while (c.p < f.size() && f[c.p] != '\n')
      ++c.p;
    // Steps over the line break, or past the end if there was none; the clamp below allows for
    // that.
    ++c.p;
  } else {
    auto vw = c.number(), vh = c.number();
    if (!vw || !vh) return fail("invalid PNM size");
    w = *vw, h = *vh;
    if (!bitmap) {
      auto m = c.number();
      if (!m) return fail("invalid PNM maximum value");
      maxval = *m;
    }
    depth = (kind == 3 || kind == 6) ? 3 : 1;
    ++c.p;  // the single whitespace byte before binary data
  }
  if (w == 0 || h == 0 || w > 0xffffffffull || h > 0xffffffffull)
    return fail(fmt::format("invalid PNM size {}x{}", w, h));
  if (maxval == 0 || maxval > 65535)
    return fail(fmt::format("invalid PNM maximum value {}", maxval));
  const bool ascii = kind <= 3;
  const bool wide = maxval > 255;
  const std::uint64_t samples = w * h * depth;
  // Clamped so that the subtraction cannot wrap when the header ends the file.
  const std::uint64_t at = std::min<std::uint64_t>(c.p, f.size());
  const std::uint64_t left = f.size() - at;
  // The samples must be there before the picture is made: binary ones exactly, text ones at
  // one byte each at least.
  std::uint64_t need = 0;
  // P4 rows are padded to whole bytes: a width of 10 takes 2 bytes per row.
  if (ascii)
    need = samples;
  else if (kind == 4)
    need = (w + 7) / 8 * h;
  else
    need = samples * (wide ? 2 : 1);
  if (need > left) return fail("PNM pixel data is cut short");
  const unsigned colour = depth >= 3 ? 3 : 1;
  const auto channels = static_cast<std::uint8_t>(colour + (has_alpha ? 1 : 0));
  auto img = make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), channels,
                        static_cast<std::uint8_t>(channels * (wide ? 16 : 8)));
  if (!img) return img;
  c.p = at;
  auto scale = [&](std::uint64_t v) {
    // Without the clamp, a text sample above the maximum could overflow the 16-bit cast. With a
    // maximum of 15, a 7 becomes (458745 + 7) / 15 = 30583.
    if (v > maxval) v = maxval;
    // Through a 16-bit sample, so that 16-bit files round like every other 16-bit source.
    return to8(static_cast<std::uint16_t>((v * 65535 + maxval / 2) / maxval));
  };
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::size_t bin = at;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t s[4] = {0, 0, 0, 255};
    for (unsigned d = 0; d < depth; ++d) {
      std::uint64_t v = 0;
      // P1 digits may stand without spaces, so they are read one character at a time; number()
      // would take 101 as a single value.
      if (kind == 1) {
        c.skip_space();
        if (c.p >= f.size() || (f[c.p] != '0' && f[c.p] != '1'))
          return fail("PBM data is cut short");
        v = f[c.p++] == '1';
      } else if (ascii) {
        auto num = c.number();
        if (!num) return fail("PNM data is cut short");
        v = *num;
      } else if (kind == 4) {
        // Rows start on a byte boundary, so the position is computed from x and y. At width 10,
        // pixel 13 is x 3, y 1: byte 2 of the data, bit 4.
        const std::size_t x = i % w, y = i / w;
        v = (f[at + y * ((w + 7) / 8) + x / 8] >> (7 - x % 8)) & 1;
      } else if (wide) {
        v = (f[bin] << 8) | f[bin + 1];
        bin += 2;
      } else {
        v = f[bin++];
      }
      // Bitmaps skip scale, and in PAM this covers the alpha sample too: nonzero is opaque.
      if (kind == 1 || kind == 4)
        s[d] = v ? 0 : 255;  // 1 is black
      else if (bitmap)
        s[d] = v ? 255 : 0;  // PAM black-and-white: 1 is white
      else
        s[d] = scale(v);
    }
    std::uint8_t* o = img->rgba.data() + i * 4;
    // Without an alpha sample, o[3] keeps the 255 set by make_image. Grey pictures carry alpha as
    // their second sample.
    if (colour == 3) {
      o[0] = s[0], o[1] = s[1], o[2] = s[2];
      if (has_alpha) o[3] = s[3];
    } else {
      o[0] = o[1] = o[2] = s[0];
      if (has_alpha) o[3] = s[1];
    }
  }
  return img;
}

}  // namespace image_codecs
