#pragma once
// svgleam's render function: an SVG or SVGZ drawing rasterised into one bitmap.
#include <cstdint>
#include <span>
#include <utility>

#include <plugin_protocol/render_service.hpp>

namespace svgleam {

// Longest side of a rasterised drawing.
inline constexpr std::uint32_t MAX_SIDE = 4096;

struct BitmapSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const BitmapSize&) const = default;
};

// The bitmap size of a drawing of w × h (floating point, in pixels): each side cut to an
// unsigned 32-bit integer (negative or NaN give 0, too large gives the maximum); when both
// fit MAX_SIDE the bitmap is that size with sides of at least 1, else it is scaled so that
// the longer side is exactly MAX_SIDE, each side rounded half away from zero and at least 1.
BitmapSize svg_bitmap_size(double w, double h);

// `size`, scaled down until a container of that one bitmap (31 + 4·w·h bytes) fits
// `capacity` bytes; sides stay at least 1. Unchanged when it fits already.
BitmapSize fit_to_capacity(BitmapSize size, std::uint64_t capacity);

// The drawing's size in pixels at 96 dpi for a document whose width or height is not an
// absolute length: the viewBox decides what the given side leaves open, and a document with
// neither gets 100 × 100.
struct SvgLength {
  double value = 0;
  bool absolute = false;  // false for percentages (and for a side the document leaves out)
  double pixels = 0;      // the value in pixels when absolute
};
std::pair<double, double> fallback_size(SvgLength width, SvgLength height, bool has_view_box,
                                        double view_box_width, double view_box_height);

// Turns premultiplied pixels of cairo's ARGB32 layout (one native-endian 32-bit word per
// pixel) into straight RGBA bytes, written `shift` bytes before where they were read
// (0 ≤ shift ≤ 4, so the conversion can also move the pixels towards the buffer's start).
// Colour samples are divided by alpha with rounding; fully transparent pixels become 0.
void unpremultiply_to_rgba(std::uint8_t* pixels, std::size_t count, std::size_t shift);

// The render function: parses `input` (gzip-compressed when it begins with 1F 8B), sizes the
// bitmap, rasterises and answers the container bytes, or code 0 with "parse svg: {}",
// "render svg: {}" or "failed to allocate pixmap".
plugin_protocol::RenderOutcome render_svg(std::span<const std::uint8_t> input,
                                          std::uint64_t capacity);

}  // namespace svgleam
