#pragma once
// The pixels testpreview draws: every pixel encodes its coordinates, so that a test can tell
// which part of which picture a view shows.
#include <array>
#include <cstdint>

namespace testpreview {

// RGBA of pixel (x, y) of entry `index` (frame, level or bitmap 0): the pattern of
// (x + 256 · index, y) where the pattern of (X, Y) is R = X mod 256, G = Y mod 256,
// B = (X / 256 mod 16) + 16 · (Y / 256 mod 16), A = 255. Coordinates repeat every 4096.
// Regions use the coordinates of their level.
inline std::array<std::uint8_t, 4> pixel(std::uint32_t index, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t X = x + 256 * index;
  return {static_cast<std::uint8_t>(X & 0xFF), static_cast<std::uint8_t>(y & 0xFF),
          static_cast<std::uint8_t>(((X >> 8) & 0x0F) | (((y >> 8) & 0x0F) << 4)), 0xFF};
}

}  // namespace testpreview
