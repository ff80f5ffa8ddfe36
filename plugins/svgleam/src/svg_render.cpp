// Rasterising a drawing with librsvg and cairo.
#include "svg_render.hpp"

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <plugin_protocol/img_container.hpp>

#include "font_database.hpp"
#include "svgz.hpp"

namespace svgleam {
namespace {

namespace pp = plugin_protocol;

// librsvg's 96 dpi and its default font size, for lengths in absolute and font units.
constexpr double DPI = 96.0;
constexpr double FONT_SIZE = 12.0;
// Size of a drawing that states neither width, height nor viewBox.
constexpr double DEFAULT_SIDE = 100.0;
// The container's header and its one entry head; the pixels follow.
constexpr std::size_t HEAD = pp::IMG_HEADER_SIZE + pp::IMG_ENTRY_HEAD_SIZE;
// Cairo draws at this offset of the result buffer, where its 32-bit pixels are aligned; the
// conversion to RGBA then moves them one byte down, behind the 31-byte head.
constexpr std::size_t DRAW_OFFSET = 32;

pp::RenderOutcome fail(std::string text) {
  return plimbar::unexpected(pp::RenderFailure{pp::ErrorCode::Other, std::move(text)});
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct CairoSurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Handle = std::unique_ptr<RsvgHandle, GObjectUnref>;

std::string take_error(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t round_side(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!(r >= 2)) return 1;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

SvgLength length_of(const RsvgLength& l) {
  double px = 0;
  switch (l.unit) {
    case RSVG_UNIT_PERCENT:
      return SvgLength{l.length, false, 0};
    case RSVG_UNIT_PX:
      px = l.length;
      break;
    case RSVG_UNIT_EM:
      px = l.length * FONT_SIZE;
      break;
    case RSVG_UNIT_EX:
      px = l.length * FONT_SIZE / 2;
      break;
    case RSVG_UNIT_IN:
      px = l.length * DPI;
      break;
    case RSVG_UNIT_CM:
      px = l.length * DPI / 2.54;
      break;
    case RSVG_UNIT_MM:
      px = l.length * DPI / 25.4;
      break;
    case RSVG_UNIT_PT:
      px = l.length * DPI / 72;
      break;
    case RSVG_UNIT_PC:
      px = l.length * DPI / 6;
      break;
    default:
      return SvgLength{l.length, false, 0};
  }
  return SvgLength{l.length, true, px};
}

// Parses the drawing; the bytes must outlive nothing after this returns.
plimbar::expected<Handle, std::string> parse(std::span<const std::uint8_t> bytes) {
  // No base file: references to other files and URLs cannot be resolved, so a drawing can
  // load nothing beyond its own bytes (data: URLs aside).
  Handle handle(rsvg_handle_new_with_flags(RSVG_HANDLE_FLAGS_NONE));
  rsvg_handle_set_dpi(handle.get(), DPI);
  std::unique_ptr<GInputStream, GObjectUnref> stream(g_memory_input_stream_new_from_data(
      bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  GError* error = nullptr;
  if (!rsvg_handle_read_stream_sync(handle.get(), stream.get(), nullptr, &error))
    return plimbar::unexpected(take_error(error, "not an SVG document"));
  return handle;
}

std::pair<double, double> drawing_size(RsvgHandle* handle) {
  double w = 0, h = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) return {w, h};
  gboolean has_width = FALSE, has_height = FALSE, has_view_box = FALSE;
  RsvgLength width{}, height{};
  RsvgRectangle view_box{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &width, &has_height, &height,
                                       &has_view_box, &view_box);
  return fallback_size(has_width ? length_of(width) : SvgLength{},
                       has_height ? length_of(height) : SvgLength{}, has_view_box != FALSE,
                       view_box.width, view_box.height);
}

void write_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

BitmapSize svg_bitmap_size(double w, double h) {
  const std::uint32_t W = to_u32(w), H = to_u32(h);
  if (W <= MAX_SIDE && H <= MAX_SIDE) return {std::max(W, 1u), std::max(H, 1u)};
  const double W1 = std::max(W, 1u), H1 = std::max(H, 1u);
  const double s = MAX_SIDE / std::max(W1, H1);
  return {round_side(W1 * s), round_side(H1 * s)};
}

BitmapSize fit_to_capacity(BitmapSize size, std::uint64_t capacity) {
  auto bytes = [](std::uint64_t w, std::uint64_t h) { return HEAD + 4 * w * h; };
  if (bytes(size.width, size.height) <= capacity) return size;
  const std::uint64_t budget = capacity > HEAD ? (capacity - HEAD) / 4 : 0;
  if (budget == 0) return {1, 1};
  const double W = size.width, H = size.height;
  const double s = std::sqrt(static_cast<double>(budget) / (W * H));
  auto side = [](double v) { return static_cast<std::uint32_t>(std::max(1.0, std::floor(v))); };
  BitmapSize fit{side(W * s), side(H * s)};
  // Rounding may still leave a few pixels too many: shrink the longer side a step at a time,
  // keeping the other in proportion.
  while (std::uint64_t{fit.width} * fit.height > budget) {
    if (fit.width >= fit.height) {
      fit.width -= 1;
      fit.height = side(H * fit.width / W);
    } else {
      fit.height -= 1;
      fit.width = side(W * fit.height / H);
    }
  }
  return fit;
}

std::pair<double, double> fallback_size(SvgLength width, SvgLength height, bool has_view_box,
                                        double view_box_width, double view_box_height) {
  const bool box = has_view_box && view_box_width > 0 && view_box_height > 0;
  if (width.absolute && height.absolute) return {width.pixels, height.pixels};
  if (width.absolute)
    return {width.pixels, box ? width.pixels * view_box_height / view_box_width : DEFAULT_SIDE};
  if (height.absolute)
    return {box ? height.pixels * view_box_width / view_box_height : DEFAULT_SIDE, height.pixels};
  if (box) return {view_box_width, view_box_height};
  return {DEFAULT_SIDE, DEFAULT_SIDE};
}

void unpremultiply_to_rgba(std::uint8_t* pixels, std::size_t count, std::size_t shift) {
  std::uint8_t* src = pixels;
  std::uint8_t* dst = pixels - shift;
  for (std::size_t i = 0; i < count; ++i, src += 4, dst += 4) {
    std::uint32_t px;
    std::memcpy(&px, src, 4);  // read whole before the write overlaps it
    const std::uint32_t a = px >> 24;
    std::uint32_t r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
    if (a == 0) {
      r = g = b = 0;
    } else if (a != 255) {
      r = (r * 255 + a / 2) / a;
      g = (g * 255 + a / 2) / a;
      b = (b * 255 + a / 2) / a;
    }
    dst[0] = static_cast<std::uint8_t>(r);
    dst[1] = static_cast<std::uint8_t>(g);
    dst[2] = static_cast<std::uint8_t>(b);
    dst[3] = static_cast<std::uint8_t>(a);
  }
}

pp::RenderOutcome render_svg(std::span<const std::uint8_t> input, std::uint64_t capacity) {
  init_font_database();

  std::vector<std::uint8_t> inflated;
  std::span<const std::uint8_t> bytes = input;
  if (is_gzip(input)) {
    auto out = gunzip_bounded(input);
    if (!out) return fail("parse svg: " + out.error());
    // librsvg would inflate a second gzip layer itself, without any bound.
    if (is_gzip(*out)) return fail("parse svg: gzip data inside gzip data");
    inflated = std::move(*out);
    bytes = inflated;
  }
  if (bytes.empty()) return fail("parse svg: empty document");
  auto handle = parse(bytes);
  if (!handle) return fail("parse svg: " + handle.error());

  const auto [w, h] = drawing_size(handle->get());
  const BitmapSize size = fit_to_capacity(svg_bitmap_size(w, h), capacity);
  const std::size_t count = std::size_t{size.width} * size.height;

  // One buffer holds the result: the head, then the pixels, which cairo draws 32 bytes in
  // (aligned) and the conversion moves to byte 31. Zeroed: a transparent bitmap.
  std::vector<std::uint8_t> out;
  try {
    out.resize(DRAW_OFFSET + 4 * count);
  } catch (const std::bad_alloc&) {
    return fail("failed to allocate pixmap");
  }
  std::unique_ptr<cairo_surface_t, CairoSurfaceDestroy> surface(cairo_image_surface_create_for_data(
      out.data() + DRAW_OFFSET, CAIRO_FORMAT_ARGB32, static_cast<int>(size.width),
      static_cast<int>(size.height), static_cast<int>(size.width * 4)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return fail("failed to allocate pixmap");
  if (w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h)) {
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return fail("failed to allocate pixmap");
    // The drawing fills the bitmap, each axis scaled on its own.
    cairo_scale(cr.get(), size.width / w, size.height / h);
    const RsvgRectangle viewport{0, 0, w, h};
    GError* error = nullptr;
    if (!rsvg_handle_render_document(handle->get(), cr.get(), &viewport, &error))
      return fail("render svg: " + take_error(error, "rendering failed"));
  }
  cairo_surface_flush(surface.get());
  surface.reset();
  handle->reset();

  unpremultiply_to_rgba(out.data() + DRAW_OFFSET, count, DRAW_OFFSET - HEAD);
  out.resize(HEAD + 4 * count);
  std::uint8_t* p = out.data();
  std::memcpy(p, pp::IMG_MAGIC, 4);
  p[4] = 0;  // flags
  write_u32(p + 5, size.width);
  write_u32(p + 9, size.height);
  p[13] = 4;   // channels
  p[14] = 32;  // bits
  write_u32(p + 15, 1);
  write_u32(p + 19, 0);  // value
  write_u32(p + 23, size.width);
  write_u32(p + 27, size.height);
  return out;
}

}  // namespace svgleam
