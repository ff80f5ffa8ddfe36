// Probing and decoding through libheif.
#include "heif_decode.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace heiclens {
namespace {

using Failure = plimbar::unexpected<std::string>;

// An opened context with the primary picture's handle.
struct Opened {
  // Declared before the handle so that it is destroyed after it.
  std::shared_ptr<HeifContext> context;
  std::shared_ptr<const HeifImageHandle> handle;
};

// Memory sources are read without a copy, so `source` must outlive the returned context and
// whatever is decoded from it.
plimbar::expected<Opened, std::string> open_primary(const HeifApi& api, const HeifSource& source) {
  HeifContext* raw = api.context_alloc();
  if (raw == nullptr) return Failure("heif_context_alloc failed");
  Opened opened;
  // Ownership is taken before the first check, so every later return frees the context.
  opened.context.reset(raw, api.context_free);
  HeifError error;
  if (source.from_file) {
    // c_str() would end at the NUL and name a different file.
    if (source.path.find('\0') != std::string::npos)
      return Failure(fmt::format("{}: path contains NUL", source.path));
    // libheif reads with an ordinary stream: a FIFO or a device would block or never end. A
    // path that does not exist is left to libheif, which reports it.
    struct stat st {};
    if (::stat(source.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return Failure(
          fmt::format("read {}: {}", source.path,
                      S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
    error = api.context_read_from_file(raw, source.path.c_str(), nullptr);
  } else {
    error = api.context_read_from_memory_without_copy(raw, source.bytes.data(), source.bytes.size(),
                                                      nullptr);
  }
  if (error.code != 0) return Failure(format_heif_error("libheif could not open the file", error));
  HeifImageHandle* handle = nullptr;
  error = api.context_get_primary_image_handle(raw, &handle);
  // A handle may have been set despite the error; nothing owns it yet, so it is released by hand.
  if (error.code != 0) {
    if (handle != nullptr) api.image_handle_release(handle);
    return Failure(format_heif_error("no primary image", error));
  }
  if (handle == nullptr) return Failure("no primary image");
  opened.handle.reset(handle, api.image_handle_release);
  return opened;
}

}  // namespace

// Opens the picture just for this call: handle and context are released on return, and decode_heif
// opens the source again.
plimbar::expected<Size, std::string> probe_heif(const HeifApi& api, const HeifSource& source) {
  auto opened = open_primary(api, source);
  if (!opened) return Failure(opened.error());
  const int w = api.image_handle_get_width(opened->handle.get());
  const int h = api.image_handle_get_height(opened->handle.get());
  if (w <= 0 || h <= 0) return Failure("container reports an empty image");
  // The casts are lossless because both sides were found positive above.
  const Size size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  // The decoded picture will need width × height × 4 bytes: refused before anything decodes.
  if (auto too_big = check_allocation(size.width, size.height, 4)) return Failure(*too_big);
  return size;
}

// Checks run in order of cost: the size limit before decoding, then the decoded size and the plane
// layout before the pixels are handed out.
plimbar::expected<DecodedHeif, std::string> decode_heif(const HeifApi& api,
                                                        const HeifSource& source, Size expected) {
  auto opened = open_primary(api, source);
  if (!opened) return Failure(opened.error());
  // The file may have changed since the probe: its size meets the limit again before the
  // decoder allocates anything.
  const int hw = api.image_handle_get_width(opened->handle.get());
  const int hh = api.image_handle_get_height(opened->handle.get());
  // Negative sides are raised to 0, as the cast would turn them into huge numbers. At 4 bytes a
  // pixel, 12000×9000 needs 432,000,000 bytes and passes, while 12000×12000 needs 576,000,000 and
  // is refused.
  if (auto too_big = check_allocation(static_cast<std::uint32_t>(std::max(hw, 0)),
                                      static_cast<std::uint32_t>(std::max(hh, 0)), 4))
    return Failure(*too_big);
  // This flag picks the pixel format asked for here and the bytes per pixel further down; the two
  // must agree.
  const bool alpha = api.image_handle_has_alpha_channel(opened->handle.get()) != 0;
  HeifImage* image = nullptr;
  const HeifError error =
      api.decode_image(opened->handle.get(), &image, HEIF_COLORSPACE_RGB,
                       alpha ? HEIF_CHROMA_INTERLEAVED_RGBA : HEIF_CHROMA_INTERLEAVED_RGB, nullptr);
  if (error.code != 0) {
    if (image != nullptr) api.image_release(image);
    return Failure(format_heif_error("libheif could not decode the image", error));
  }
  if (image == nullptr) return Failure("libheif returned no image");
  DecodedHeif decoded;
  // Image, handle and context move into the result at once, so the error returns below release
  // them too.
  decoded.image_.reset(image, api.image_release);
  decoded.handle_ = std::move(opened->handle);
  decoded.context_ = std::move(opened->context);

  const int w = std::max(api.image_get_width(image, HEIF_CHANNEL_INTERLEAVED), 0);
  const int h = std::max(api.image_get_height(image, HEIF_CHANNEL_INTERLEAVED), 0);
  // The level table was built from the probed size, so a picture of another size would not match
  // what was announced.
  if (static_cast<std::uint32_t>(w) != expected.width ||
      static_cast<std::uint32_t>(h) != expected.height)
    return Failure(fmt::format("decoded {}×{} but the container reported {}×{}", w, h,
                               expected.width, expected.height));
  const unsigned bpp = alpha ? 4 : 3;
  int stride = 0;
  const std::uint8_t* plane =
      api.image_get_plane_readonly(image, HEIF_CHANNEL_INTERLEAVED, &stride);
  // Rows may be padded but not short: 101 RGB pixels need 303 bytes, so a stride of 304 passes and
  // 300 fails. The product is taken in 64 bits so that it cannot wrap.
  if (plane == nullptr || stride <= 0 ||
      static_cast<std::uint64_t>(stride) < std::uint64_t{static_cast<std::uint32_t>(w)} * bpp)
    return Failure("decoder returned no interleaved RGB plane");
  // Points into the image that `decoded` owns; moving `decoded` hands the ownership on and leaves
  // the pointer valid.
  decoded.plane = plane;
  decoded.stride = static_cast<std::size_t>(stride);
  decoded.bytes_per_pixel = bpp;
  decoded.width = static_cast<std::uint32_t>(w);
  decoded.height = static_cast<std::uint32_t>(h);
  return decoded;
}

}  // namespace heiclens
