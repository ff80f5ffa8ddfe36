/*
 * Turns the bytes of an image file into a picture container that is meant to fit a given output
 * capacity. The first bytes select the decoder; a GIF is shrunk frame by frame while it is
 * decoded, and other formats become one picture that is shrunk afterwards. Both ways first convert
 * the capacity into a pixel budget, at 4 bytes per pixel after the headers. Failures travel back
 * as error texts.
 */
#include "decode_image.hpp"

#include <fmt/format.h>
#include <image_codecs/bmp.hpp>
#include <image_codecs/ico.hpp>
#include <image_codecs/png.hpp>
#include <image_codecs/resample.hpp>
#include <image_codecs/simple_formats.hpp>
#include <plugin_protocol/img_container.hpp>

#include <algorithm>
#include <cstring>

#include "gif_frames.hpp"
#include "still_codecs.hpp"

namespace rastelle {

using image_codecs::Bytes;
using image_codecs::Image;
using image_codecs::Result;
using image_codecs::Size;

namespace {

bool starts(Bytes d, std::string_view s, std::size_t at = 0) {
  // The length is tested first, so input shorter than the signature gives false and memcmp stays
  // within the data.
  return d.size() >= at + s.size() && std::memcmp(d.data() + at, s.data(), s.size()) == 0;
}

// Bytes of a container with `count` entries of w × h pixels each.
std::uint64_t container_bytes(std::uint64_t count, std::uint64_t w, std::uint64_t h) {
  return plugin_protocol::IMG_HEADER_SIZE +
         count * (plugin_protocol::IMG_ENTRY_HEAD_SIZE + w * h * 4);
}

// The pixel budget for `count` entries of one size in `capacity` bytes, at most `budget`.
std::uint64_t capacity_budget(std::uint64_t budget, std::uint64_t count, std::uint64_t capacity) {
  const std::uint64_t heads = container_bytes(count, 0, 0);
  // The subtraction below is unsigned and would wrap to a huge budget if the headers alone filled
  // the capacity.
  if (capacity <= heads) return 1;
  // With 10 entries and 4,000,000 bytes left after the headers, each gets 4,000,000 / 40 = 100,000
  // pixels, well under FRAME_BUDGET. The count must not be 0, which both callers ensure.
  return std::max<std::uint64_t>(1, std::min(budget, (capacity - heads) / (4 * count)));
}

// The largest picture ICO entry, decoded.
Result<Image> decode_ico_file(Bytes data) {
  auto ico = image_codecs::read_ico(data);
  if (!ico) return plimbar::unexpected(ico.error());
  if (ico->entries.empty()) return plimbar::unexpected(std::string("ico file has no entries"));
  // The comparison below is strict, so of several entries with the same area the first one wins.
  // The products are taken in 64 bits to avoid overflow.
  const image_codecs::IcoEntry* best = &ico->entries[0];
  for (const auto& e : ico->entries)
    if (static_cast<std::uint64_t>(e.size.width) * e.size.height >
        static_cast<std::uint64_t>(best->size.width) * best->size.height)
      best = &e;
  return image_codecs::decode_icon_picture(best->data, best->size);
}

Result<Image> decode_still(Format format, Bytes data, std::uint64_t budget) {
  switch (format) {
    case Format::Png:
      return image_codecs::decode_png(data);
    case Format::Jpeg: {
      // JPEG is the one format whose target size is worked out before decoding and passed to the
      // decoder. The others come back at their own size and are reduced in decode_image.
      auto size = jpeg_size(data);
      if (!size) return plimbar::unexpected(size.error());
      return decode_jpeg(data, image_codecs::still_target(size->width, size->height, budget));
    }
    case Format::WebP:
      return decode_webp(data);
    case Format::Tiff:
      return decode_tiff(data);
    case Format::Dds:
      return image_codecs::decode_dds(data);
    case Format::Bmp:
      return image_codecs::decode_bmp(data);
    case Format::Ico:
      return decode_ico_file(data);
    case Format::Hdr:
      return decode_hdr(data);
    case Format::Exr:
      return decode_exr(data);
    case Format::Qoi:
      return decode_qoi(data);
    case Format::Pnm:
      return image_codecs::decode_pnm(data);
    case Format::Farbfeld:
      return image_codecs::decode_farbfeld(data);
    case Format::Avif:
      // Named here so that an AVIF file gets a clear message and is not tried as TGA.
      return plimbar::unexpected(std::string("The image format Avif is not supported"));
    // decode_image sends GIF data to decode_animation before it gets this far.
    case Format::Gif:
    case Format::Unknown:
      break;
  }
  // TGA has no signature: content that matches none is tried as TGA.
  return decode_tga(data);
}

plimbar::expected<std::vector<std::uint8_t>, std::string> decode_animation(Bytes data,
                                                                           std::uint64_t capacity) {
  // The frames are counted before decoding because the share of each must be known when the first
  // one is resized. A count of 0 is raised to 1 to avoid a division by zero; decode_gif then
  // reports what is wrong.
  const unsigned count = std::max(1u, count_gif_frames(data, GIF_MAX_FRAMES));
  const std::uint64_t budget = capacity_budget(FRAME_BUDGET, count, capacity);
  auto frames = decode_gif(data, GIF_MAX_FRAMES, [&](Image& frame) -> Result<void> {
    Size target = image_codecs::fit_pixel_budget(frame.width, frame.height, budget);
    // Rounding small sides up to 1 may still leave the frame over its share: shrink more.
    for (std::uint64_t b = budget;
         b > 1 && static_cast<std::uint64_t>(target.width) * target.height > budget;) {
      // A long thin frame can stay too large because its short side cannot go below 1. The trial
      // budget falls from 1000 to 900 to 810 and so on, while the result is still measured against
      // the real budget. Integer division lowers it in each round and takes 2 to 1, so the loop
      // ends.
      b = b * 9 / 10;
      target = image_codecs::fit_pixel_budget(frame.width, frame.height, b);
    }
    // The frame is resized before decode_gif stores it, so full-size copies do not pile up.
    return image_codecs::resize_image(frame, target.width, target.height);
  });
  if (!frames) return plimbar::unexpected(frames.error());
  std::vector<plugin_protocol::ImgEntry> entries;
  entries.reserve(frames->size());
  for (auto& f : *frames)
    entries.push_back({f.delay_ms, f.picture.width, f.picture.height, std::move(f.picture.rgba)});
  // The 4 channels and 32 bits match what decode_gif sets on its frames.
  auto container = plugin_protocol::build_frame_container(
      4, 32, plugin_protocol::IMG_FLAG_ANIMATION, std::move(entries));
  if (!container) return plimbar::unexpected("gif: " + container.error());
  return plugin_protocol::write_img_container(*container);
}

}  // namespace

Format sniff_format(Bytes d) {
  if (image_codecs::is_png(d)) return Format::Png;
  if (d.size() >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return Format::Jpeg;
  if (starts(d, "GIF89a") || starts(d, "GIF87a")) return Format::Gif;
  // RIFF also wraps other kinds of data such as WAV, so the tag at offset 8 has to match as well.
  if (starts(d, "RIFF") && starts(d, "WEBP", 8)) return Format::WebP;
  // The explicit length keeps the NUL byte in the signature; a plain literal would end there and
  // match any file that starts with "MM".
  if (starts(d, std::string_view("MM\0*", 4)) || starts(d, std::string_view("II*\0", 4)))
    return Format::Tiff;
  if (starts(d, "DDS ")) return Format::Dds;
  if (starts(d, "BM")) return Format::Bmp;
  // Without the length this signature would be empty and match all input.
  if (starts(d, std::string_view("\0\0\1\0", 4))) return Format::Ico;
  if (starts(d, "#?RADIANCE")) return Format::Hdr;
  if (d.size() >= 12 && d[0] == 0 && d[1] == 0 && starts(d, "ftypavif", 4)) return Format::Avif;
  if (starts(d, "\x76\x2f\x31\x01")) return Format::Exr;
  if (starts(d, "qoif")) return Format::Qoi;
  if (d.size() >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7') return Format::Pnm;
  if (starts(d, "farbfeld")) return Format::Farbfeld;
  return Format::Unknown;
}

plimbar::expected<std::vector<std::uint8_t>, std::string> decode_image(Bytes data,
                                                                       std::uint64_t capacity) {
  const Format format = sniff_format(data);
  // The error texts of this path carry their own "gif" prefix, so "decode: " is not added.
  if (format == Format::Gif) return decode_animation(data, capacity);
  const std::uint64_t budget = capacity_budget(STILL_BUDGET, 1, capacity);
  auto img = decode_still(format, data, budget);
  if (!img) return plimbar::unexpected("decode: " + img.error());
  // This also runs for JPEG, whose decoder may return a size other than the one asked for.
  const Size target = image_codecs::still_target(img->width, img->height, budget);
  if (auto r = image_codecs::resize_image(*img, target.width, target.height); !r)
    return plimbar::unexpected("decode: " + r.error());
  auto container = plugin_protocol::build_frame_container(
      img->channels, img->bits, 0, {{0, img->width, img->height, std::move(img->rgba)}});
  if (!container) return plimbar::unexpected("decode: " + container.error());
  return plugin_protocol::write_img_container(*container);
}

}  // namespace rastelle
