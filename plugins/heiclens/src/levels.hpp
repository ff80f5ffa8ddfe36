#pragma once
// The sizes heiclens offers for one picture and the box filter that makes them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace heiclens {

// Most pixels of the kept picture and of any level bitmap (32,000,000 bytes of RGBA, so each
// reply fits the viewer's 32 MiB output segment).
inline constexpr std::uint64_t PIXEL_BUDGET = 8'000'000;
// Longest side the container reader takes; no level is offered above it.
inline constexpr std::uint32_t MAX_LEVEL_SIDE = 32768;
// Largest pixel buffer a picture may need: width × height × 4 bytes of decoded RGBA.
inline constexpr std::uint64_t ALLOCATION_LIMIT = 512ull << 20;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The long edges of the levels of a W × H picture, smallest first, never empty: the picture's
// own long edge and its halvings, each kept when it fits PIXEL_BUDGET and MAX_LEVEL_SIDE;
// halving stops at the first long edge below 512 (which always fits).
std::vector<std::uint32_t> plan_levels(std::uint32_t width, std::uint32_t height);

// The size of the level with long edge `long_edge`: both sides scaled by long_edge / max(W, H),
// rounded half away from zero, at least 1.
Size scale_to_long_edge(std::uint32_t width, std::uint32_t height, std::uint32_t long_edge);

// The text when width × height × bytes_per_pixel exceeds ALLOCATION_LIMIT, or nothing.
std::optional<std::string> check_allocation(std::uint64_t width, std::uint64_t height,
                                            std::uint64_t bytes_per_pixel);

// Box filter from `src` (rows `stride` bytes apart, `bpp` 3 or 4 bytes per pixel, sw × sh)
// to dw × dh RGBA pixels at `dst` (rows packed). Each output pixel averages the source box
// it covers, rounding to nearest; 3-byte sources get alpha 255.
void resample_level_into(const std::uint8_t* src, std::size_t stride, unsigned bpp,
                         std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst, std::uint32_t dw,
                         std::uint32_t dh);

// The same, returning the dw × dh × 4 bytes.
std::vector<std::uint8_t> resample_level(const std::uint8_t* src, std::size_t stride, unsigned bpp,
                                         std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                                         std::uint32_t dh);

}  // namespace heiclens
