#pragma once
// Probing and decoding one HEIC/HEIF picture through the loaded libheif.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <plimbar/expected.hpp>

#include "levels.hpp"
#include "libheif_binding.hpp"

namespace heiclens {

// Where the picture's bytes are: a file libheif reads itself, or bytes held in memory.
struct HeifSource {
  bool from_file = false;
  std::string path;
  std::vector<std::uint8_t> bytes;
};

// The primary picture's size as libheif reports it for its handle (no decoding), or the error
// text. Sizes of zero and pictures whose RGBA would pass the allocation limit are errors.
plimbar::expected<Size, std::string> probe_heif(const HeifApi& api, const HeifSource& source);

// A decoded primary picture: its interleaved RGB or RGBA plane, valid while this lives.
class DecodedHeif {
 public:
  DecodedHeif(const DecodedHeif&) = delete;
  DecodedHeif& operator=(const DecodedHeif&) = delete;
  DecodedHeif(DecodedHeif&&) = default;
  DecodedHeif& operator=(DecodedHeif&&) = default;
  ~DecodedHeif() = default;

  const std::uint8_t* plane = nullptr;
  std::size_t stride = 0;
  unsigned bytes_per_pixel = 0;  // 3 or 4
  std::uint32_t width = 0;
  std::uint32_t height = 0;

 private:
  friend plimbar::expected<DecodedHeif, std::string> decode_heif(const HeifApi&, const HeifSource&,
                                                                 Size);
  DecodedHeif() = default;
  // Released in reverse order: picture, handle, context.
  std::shared_ptr<HeifContext> context_;
  std::shared_ptr<const HeifImageHandle> handle_;
  std::shared_ptr<const HeifImage> image_;
};

// Decodes the primary picture of `source` (RGBA when it has alpha, RGB otherwise, libheif's
// default options) and checks it against the probed size `expected`.
plimbar::expected<DecodedHeif, std::string> decode_heif(const HeifApi& api,
                                                        const HeifSource& source, Size expected);

}  // namespace heiclens
