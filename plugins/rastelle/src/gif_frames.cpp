/*
 * Reads GIF data in two independent ways. One walks the block structure and counts the frames
 * without unpacking pixels; the other decodes through giflib and draws each frame onto one RGBA
 * canvas that lives across frames. A copy of the full canvas goes to the caller's sink, which may
 * shrink it, before it is stored. Delay, transparency and disposal come from the extension ahead
 * of an image and hold for that image alone.
 */
#include "gif_frames.hpp"

#include <fmt/format.h>
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace rastelle {

using image_codecs::Bytes;
using image_codecs::Image;
using image_codecs::Result;

namespace {

plimbar::unexpected<std::string> fail(std::string text) {
  return plimbar::unexpected(std::move(text));
}

// Steps over data sub-blocks from `p`; returns the position after the terminator, or npos.
std::size_t skip_sub_blocks(Bytes d, std::size_t p) {
  while (p < d.size()) {
    // A sub-block is a length byte and that many data bytes, and length 0 ends the chain. For 02
    // aa bb 00 from position 0, the position goes to 3 and then 4, which is returned. A length
    // that points past the end leads to npos.
    const std::size_t n = d[p];
    ++p;
    if (n == 0) return p;
    p += n;
  }
  return std::string::npos;
}

// giflib keeps a pointer to this object, so it must outlive the GIF handle. decode_gif declares it
// first for that reason.
struct Reader {
  Bytes data;
  std::size_t pos = 0;
};

int read_fn(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<Reader*>(gif->UserData);
  // Near the end fewer bytes than asked for are copied, and giflib takes the short count as a read
  // error. The position never passes the size, so the subtraction cannot wrap.
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), r->data.size() - r->pos);
  std::memcpy(out, r->data.data() + r->pos, k);
  r->pos += k;
  return static_cast<int>(k);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    // The close result is dropped, as the decoding result is already settled by then.
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

std::string gif_text(int code) {
  // GifErrorString returns null for codes it does not know, and a string must not be built from
  // null.
  const char* s = GifErrorString(code);
  return s ? s : fmt::format("giflib error {}", code);
}

}  // namespace

unsigned count_gif_frames(Bytes d, unsigned limit) {
  // The signature takes 6 bytes and the logical screen descriptor 7.
  if (d.size() < 13) return 0;
  std::size_t p = 13;
  // The top bit announces a global colour table of 3 bytes for each of 2^(n+1) colours, n being
  // the low three bits. With n = 7 that is 3 * 256 = 768 bytes to skip.
  if (d[10] & 0x80) p += 3u * (2u << (d[10] & 7));
  unsigned frames = 0;
  while (p < d.size() && frames < limit) {
    const std::uint8_t kind = d[p];
    if (kind == 0x3b) break;
    if (kind == 0x21) {
      if (p + 2 > d.size()) break;
      // An extension is its introducer, a label byte and a chain of sub-blocks, whatever the label
      // says.
      p = skip_sub_blocks(d, p + 2);
    } else if (kind == 0x2c) {
      // The image descriptor is 10 bytes long including its separator, and its last byte holds the
      // flags for a local colour table.
      if (p + 10 > d.size()) break;
      const std::uint8_t packed = d[p + 9];
      p += 10;
      if (packed & 0x80) p += 3u * (2u << (packed & 7));
      ++p;  // LZW minimum code size
      if (p > d.size()) break;
      p = skip_sub_blocks(d, p);
      // A frame whose data breaks off before the terminator is not counted.
      if (p == std::string::npos) break;
      ++frames;
    } else {
      break;
    }
    if (p == std::string::npos) break;
  }
  return frames;
}

Result<std::vector<GifFrame>> decode_gif(Bytes data, unsigned limit,
                                         const std::function<Result<void>(Image&)>& sink) {
  Reader reader{data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, read_fn, &err));
  if (!gif) return fail("gif: " + gif_text(err));
  const auto sw = static_cast<std::uint32_t>(std::max(0, gif->SWidth));
  const auto sh = static_cast<std::uint32_t>(std::max(0, gif->SHeight));
  // The screen, the copy kept for "restore previous" and the frame handed on.
  if (auto e = image_codecs::check_allocation(sw, sh, 12)) return fail("gif: " + *e);
  if (sw == 0 || sh == 0) return fail("gif: empty logical screen");
  auto canvas = image_codecs::make_image(sw, sh, 4, 32);
  if (!canvas) return fail("gif: " + canvas.error());
  std::fill(canvas->rgba.begin(), canvas->rgba.end(), 0);
  std::vector<std::uint8_t> saved;
  std::vector<GifFrame> frames;
  GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
  std::vector<GifPixelType> line;
  auto frame_error = [&](int code) { return fail("gif frames: " + gif_text(code)); };
  while (frames.size() < limit) {
    GifRecordType type;
    // This tolerance covers a failure to read the next record. Once an extension or image has
    // begun, an error fails the whole decode, even with earlier frames at hand.
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      // A file cut after some frames shows those frames.
      if (!frames.empty()) break;
      return frame_error(gif->Error);
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return frame_error(gif->Error);
      // The first byte is the length of the sub-block, and the control fields need four bytes
      // after it.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4)
        DGifExtensionToGCB(ext[0], ext + 1, &gcb);
      // The remaining sub-blocks must be read to the terminator, where giflib sets the pointer to
      // null; otherwise the next record would start in the middle of this one.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return frame_error(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return frame_error(gif->Error);
    const GifImageDesc& desc = gif->Image;
    // A frame's own colour table takes precedence over the global one. Both may be absent, and
    // then its pixels are drawn black.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (desc.Width <= 0 || desc.Height <= 0) return fail("gif frames: empty frame");
    const int fx = desc.Left, fy = desc.Top, fw = desc.Width, fh = desc.Height;
    // The copy has to be taken before the frame is drawn, since it is what the disposal step puts
    // back.
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved = canvas->rgba;
    line.resize(static_cast<std::size_t>(fw));
    // Interlaced frames deliver rows in four passes.
    static constexpr int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    // For a height of 10 the rows arrive as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    for (int pass = 0; pass < passes; ++pass) {
      for (int row = desc.Interlace ? start[pass] : 0; row < fh;
           row += desc.Interlace ? step[pass] : 1) {
        // Rows outside the screen are read too, because the compressed data can only be consumed
        // in sequence. They are skipped after this.
        if (DGifGetLine(gif.get(), line.data(), fw) == GIF_ERROR) return frame_error(gif->Error);
        const std::int64_t y = static_cast<std::int64_t>(fy) + row;
        if (y < 0 || y >= sh) continue;
        std::uint8_t* out = canvas->rgba.data() + static_cast<std::size_t>(y) * sw * 4;
        for (int col = 0; col < fw; ++col) {
          const std::int64_t x = static_cast<std::int64_t>(fx) + col;
          if (x < 0 || x >= sw) continue;
          const int idx = line[static_cast<std::size_t>(col)];
          // A transparent pixel leaves what earlier frames drew. Without a transparent colour the
          // value is -1, which no index equals.
          if (idx == gcb.TransparentColor) continue;
          std::uint8_t* o = out + x * 4;
          if (map && idx < map->ColorCount) {
            o[0] = map->Colors[idx].Red, o[1] = map->Colors[idx].Green,
            o[2] = map->Colors[idx].Blue;
          } else {
            o[0] = o[1] = o[2] = 0;
          }
          o[3] = 255;
        }
      }
    }
    GifFrame frame;
    // The delay in hundredths of a second, in milliseconds; quicker than 20 ms shows at 20.
    frame.delay_ms = std::max<std::uint32_t>(static_cast<std::uint32_t>(gcb.DelayTime) * 10, 20);
    if (frame.delay_ms < 21) frame.delay_ms = 20;
    frame.picture.width = sw;
    frame.picture.height = sh;
    frame.picture.channels = 4;
    frame.picture.bits = 32;
    // The canvas is copied and not moved, as the next frame is drawn on top of it at full size.
    frame.picture.rgba = canvas->rgba;
    if (auto r = sink(frame.picture); !r) return fail("gif frames: " + r.error());
    frames.push_back(std::move(frame));
    // Disposal prepares the screen for the next frame.
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
      // Just the frame's own rectangle is cleared to transparent, clipped to the screen because a
      // frame may reach beyond it.
      for (std::int64_t y = std::max(0, fy); y < std::min<std::int64_t>(sh, fy + fh); ++y)
        for (std::int64_t x = std::max(0, fx); x < std::min<std::int64_t>(sw, fx + fw); ++x)
          std::memset(canvas->rgba.data() + (static_cast<std::size_t>(y) * sw + x) * 4, 0, 4);
    } else if (gcb.DisposalMode == DISPOSE_PREVIOUS && !saved.empty()) {
      canvas->rgba = saved;
    }
    // Without this reset a frame that has no control extension would inherit the delay and
    // transparency of the one before.
    gcb = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
  }
  if (frames.empty()) return fail("gif: no frames decoded");
  return frames;
}

}  // namespace rastelle
