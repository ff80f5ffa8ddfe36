#pragma once
// The picture every decoder here produces: 8-bit RGBA with straight alpha, rows top to bottom,
// plus the channel count and bit depth of the colour type it was decoded from.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <plimbar/expected.hpp>

namespace image_codecs {

// No decoder allocates a pixel buffer above this many bytes: width × height × bytes per pixel
// of every buffer is checked against it before the buffer is made.
inline constexpr std::uint64_t ALLOCATION_LIMIT = 512ull << 20;

using Bytes = std::span<const std::uint8_t>;

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 4;  // of the source colour type: 1 grey … 4 colour and alpha
  std::uint8_t bits = 32;     // bits per pixel of the source colour type
  std::vector<std::uint8_t> rgba;
};

template <class T>
using Result = plimbar::expected<T, std::string>;

// The text when width × height × bytes_per_pixel exceeds ALLOCATION_LIMIT, or nothing.
std::optional<std::string> check_allocation(std::uint64_t width, std::uint64_t height,
                                            std::uint64_t bytes_per_pixel);

// An opaque black RGBA picture of the given size, after the allocation check; zero sides are
// refused.
Result<Image> make_image(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                         std::uint8_t bits);

// 16-bit sample to 8 bits, rounded to nearest.
constexpr std::uint8_t to8(std::uint16_t v) {
  return static_cast<std::uint8_t>((v + 128u) / 257u);
}

// Bounds-checked little- and big-endian reads; callers check the size first.
inline std::uint16_t le16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint32_t be32(Bytes b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | static_cast<std::uint32_t>(b[at + 3]);
}

}  // namespace image_codecs
