#pragma once
// The picture format between preview plugins and the viewer: one bitmap, the frames of an
// animation with their delays, or a level table listing the sizes a plugin can render later.
//
// Layout (little-endian, no padding): magic FF 49 4D 47, flags u8, width u32, height u32,
// channels u8, bits u8, entry count u32; then per entry value u32, width u32, height u32 and,
// unless the container is a level table (flag 4), width × height × 4 RGBA bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <plimbar/expected.hpp>

namespace plugin_protocol {

// Flag bits of a container.
inline constexpr std::uint8_t IMG_FLAG_ANIMATION = 1;        // entries are frames with delays
inline constexpr std::uint8_t IMG_FLAG_SEPARATE_LEVELS = 2;  // levels are separate pictures
inline constexpr std::uint8_t IMG_FLAG_LEVEL_TABLE = 4;      // sizes only, no pixel bytes
inline constexpr std::uint8_t IMG_FLAG_REGIONS = 8;          // levels render in regions too

inline constexpr std::uint8_t IMG_MAGIC[4] = {0xFF, 'I', 'M', 'G'};
inline constexpr std::size_t IMG_HEADER_SIZE = 19;
inline constexpr std::size_t IMG_ENTRY_HEAD_SIZE = 12;
// What precedes the pixels of a container of one bitmap: the header and the entry's head.
inline constexpr std::size_t IMG_BITMAP_HEAD_SIZE = IMG_HEADER_SIZE + IMG_ENTRY_HEAD_SIZE;
// Largest side of a bitmap the reader takes (level tables may list larger sizes).
inline constexpr std::uint32_t IMG_MAX_SIDE = 32768;
// Most entries one container may hold.
inline constexpr std::uint32_t IMG_MAX_ENTRIES = 4096;

// One bitmap, frame or level.
struct ImgEntry {
  std::uint32_t value = 0;  // frame delay in milliseconds; 0 for bitmaps and levels
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // width × height × 4 bytes, RGBA rows top to bottom without padding; empty for levels.
  std::vector<std::uint8_t> pixels;
  bool operator==(const ImgEntry&) const = default;
};

struct ImgContainer {
  std::vector<ImgEntry> entries;
  std::uint32_t width = 0;    // largest entry width
  std::uint32_t height = 0;   // largest entry height, taken apart from the width
  std::uint8_t channels = 4;  // channels of the source picture, 1 to 4
  std::uint8_t flags = 0;     // IMG_FLAG_* bits
  std::uint8_t bits = 32;     // bit depth as the writer reports it
  bool operator==(const ImgContainer&) const = default;
};

// Exact number of bytes write_img_container makes of `container`; lets a plugin check a
// result against the output capacity before building it.
std::uint64_t img_container_size(const ImgContainer& container);

// The bytes of `container`, in one allocation of the exact size. Each entry contributes
// exactly width × height × 4 pixel bytes (none in a level table): missing bytes are written
// as zero and extra ones left out, so the result always reads back as a whole container.
std::vector<std::uint8_t> write_img_container(const ImgContainer& container);

// A container of decoded frames: header size the largest frame width and height; `flags`
// as given except 0 for a single frame. Fails with "no frames decoded" on an empty list.
plimbar::expected<ImgContainer, std::string> build_frame_container(std::uint8_t channels,
                                                                   std::uint8_t bits,
                                                                   std::uint8_t flags,
                                                                   std::vector<ImgEntry> frames);

// A still picture: one bitmap (`pixels` must hold width × height × 4 bytes).
ImgContainer still_picture(std::uint32_t width, std::uint32_t height,
                           std::vector<std::uint8_t> pixels, std::uint8_t channels = 4,
                           std::uint8_t bits = 32);

// The first IMG_BITMAP_HEAD_SIZE bytes of write_img_container(still_picture(width, height,
// pixels, channels, bits)), for a writer that hands the pixels over by itself.
std::array<std::uint8_t, IMG_BITMAP_HEAD_SIZE> still_picture_head(std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  std::uint8_t channels = 4,
                                                                  std::uint8_t bits = 32);

// A level table of the given sizes, in order; `flags` gets IMG_FLAG_LEVEL_TABLE added.
ImgContainer level_table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes,
                         std::uint8_t flags = IMG_FLAG_LEVEL_TABLE, std::uint8_t channels = 4,
                         std::uint8_t bits = 32);

// Parses a plugin's result; nothing when the bytes are not a whole, valid container (they
// are then text or foreign bytes). The result owns copies of the pixels.
std::optional<ImgContainer> read_img_container(std::span<const std::uint8_t> bytes);

}  // namespace plugin_protocol
