#include "image_codecs/png.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>

namespace image_codecs {

namespace {

struct ReadState {
  Bytes data;
  std::size_t pos = 0;
  char message[256] = {};
};

void on_error(png_structp png, png_const_charp msg) {
  auto* st = static_cast<ReadState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<ReadState*>(png_get_io_ptr(png));
  if (st->data.size() - st->pos < n) png_error(png, "unexpected end of data");
  std::memcpy(out, st->data.data() + st->pos, n);
  st->pos += n;
}

}  // namespace

std::optional<PngHeader> read_png_header(Bytes data) {
  if (!is_png(data) || data.size() < 33) return std::nullopt;
  if (be32(data, 8) != 13 || std::memcmp(data.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return PngHeader{be32(data, 16), be32(data, 20), data[24], data[25]};
}

Result<Image> decode_png(Bytes data) {
  ReadState st{data};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, on_error, on_warning);
  if (!png) return plimbar::unexpected(std::string("cannot create the PNG reader"));
  png_infop info = png_create_info_struct(png);
  // Everything that must outlive a longjmp lives outside this frame's automatic C++ objects.
  Image* out = new Image;
  std::unique_ptr<png_bytep[]>* rows = new std::unique_ptr<png_bytep[]>;
  auto cleanup = [&] {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    delete rows;
  };
  if (setjmp(png_jmpbuf(png))) {
    cleanup();
    delete out;
    return plimbar::unexpected(std::string(st.message));
  }
  if (!info) png_error(png, "cannot create the PNG info");
  // Sizes are bounded by the allocation check below, not by libpng's defaults; ancillary
  // chunks (compressed text, profiles) inflate to at most 8 MiB each.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_set_read_fn(png, &st, on_read);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  unsigned channels = 3;
  switch (color) {
    case PNG_COLOR_TYPE_GRAY:
      channels = trns ? 2 : 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_PALETTE:
      channels = trns ? 4 : 3;
      break;
    default:
      channels = 4;
  }
  // The text is copied out and its string gone before the jump, which runs no destructor.
  bool too_large = false;
  if (auto e = check_allocation(w, h, 4)) {
    std::snprintf(st.message, sizeof st.message, "%s", e->c_str());
    too_large = true;
  }
  if (too_large) png_longjmp(png, 1);
  png_set_scale_16(png);
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out->width = w;
  out->height = h;
  out->channels = static_cast<std::uint8_t>(channels);
  out->bits = static_cast<std::uint8_t>(channels * (depth == 16 ? 16 : 8));
  out->rgba.resize(static_cast<std::size_t>(w) * h * 4);
  rows->reset(new png_bytep[h]);
  for (png_uint_32 y = 0; y < h; ++y)
    (*rows)[y] = out->rgba.data() + static_cast<std::size_t>(y) * w * 4;
  png_read_image(png, rows->get());
  // The chunks after the pixels are not needed; a file cut after them still shows.
  cleanup();
  Image result = std::move(*out);
  delete out;
  return result;
}

}  // namespace image_codecs
