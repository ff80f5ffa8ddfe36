#pragma once
// GIF animations: the frame count from a walk over the blocks (nothing decoded), and the
// frames composed onto the logical screen with their disposal, as 8-bit RGBA.
#include <cstdint>
#include <functional>
#include <vector>

#include <image_codecs/image.hpp>

namespace rastelle {

inline constexpr unsigned GIF_MAX_FRAMES = 200;

struct GifFrame {
  std::uint32_t delay_ms = 0;
  image_codecs::Image picture;
};

// Counts image descriptors up to `limit` by stepping over the blocks; a file cut inside a
// block counts the frames before it.
unsigned count_gif_frames(image_codecs::Bytes data, unsigned limit = GIF_MAX_FRAMES);

// The logical screen size from the header.
struct GifScreen {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes up to `limit` frames; each composed frame is handed to `sink`, which may shrink it.
// Errors are "gif: {}" for the header and screen, "gif frames: {}" for a frame.
image_codecs::Result<std::vector<GifFrame>> decode_gif(
    image_codecs::Bytes data, unsigned limit,
    const std::function<image_codecs::Result<void>(image_codecs::Image&)>& sink);

}  // namespace rastelle
