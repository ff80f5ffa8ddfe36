#pragma once
// rastelle's render function: recognises the format from the content, decodes a still picture
// or the frames of a GIF, fits them to the pixel budgets and to the output capacity, and
// answers a picture container.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <plimbar/expected.hpp>

namespace rastelle {

inline constexpr std::uint64_t STILL_BUDGET = 8'000'000;
inline constexpr std::uint64_t FRAME_BUDGET = 1'000'000;

enum class Format {
  Unknown,
  Png,
  Jpeg,
  Gif,
  WebP,
  Tiff,
  Dds,
  Bmp,
  Ico,
  Hdr,
  Avif,
  Exr,
  Qoi,
  Pnm,
  Farbfeld
};

// The format named by the first bytes; the file name plays no part.
Format sniff_format(std::span<const std::uint8_t> data);

// The container bytes, or the error text ("decode: …", "gif: …", "gif frames: …").
plimbar::expected<std::vector<std::uint8_t>, std::string> decode_image(
    std::span<const std::uint8_t> data, std::uint64_t capacity);

}  // namespace rastelle
