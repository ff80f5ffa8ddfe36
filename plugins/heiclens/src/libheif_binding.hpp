#pragma once
// The system's libheif, opened at run time by file name. Nothing of libheif is linked or
// bundled: a system without it (or without its HEVC decoder) gets a readable notice instead
// of a picture. The declarations below mirror libheif's C interface for the 16 entry points
// used here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <plimbar/expected.hpp>

namespace heiclens {

struct HeifContext;
struct HeifImageHandle;
struct HeifImage;

// libheif's `struct heif_error`: two enumerations and a message, returned by value.
struct HeifError {
  int code = 0;  // 0: no error
  int subcode = 0;
  const char* message = nullptr;
};

// libheif's enumeration values used here.
inline constexpr int HEIF_COMPRESSION_HEVC = 1;
inline constexpr int HEIF_COLORSPACE_RGB = 1;
inline constexpr int HEIF_CHROMA_INTERLEAVED_RGB = 10;
inline constexpr int HEIF_CHROMA_INTERLEAVED_RGBA = 11;
inline constexpr int HEIF_CHANNEL_INTERLEAVED = 10;

// The library handle and its entry points, in the order they are resolved.
struct HeifApi {
  void* library = nullptr;
  const char* (*get_version)() = nullptr;
  int (*have_decoder_for_format)(int format) = nullptr;
  HeifContext* (*context_alloc)() = nullptr;
  void (*context_free)(HeifContext*) = nullptr;
  HeifError (*context_read_from_file)(HeifContext*, const char* path,
                                      const void* options) = nullptr;
  HeifError (*context_read_from_memory_without_copy)(HeifContext*, const void* bytes,
                                                     std::size_t size,
                                                     const void* options) = nullptr;
  HeifError (*context_get_primary_image_handle)(HeifContext*, HeifImageHandle**) = nullptr;
  int (*image_handle_get_width)(const HeifImageHandle*) = nullptr;
  int (*image_handle_get_height)(const HeifImageHandle*) = nullptr;
  int (*image_handle_has_alpha_channel)(const HeifImageHandle*) = nullptr;
  void (*image_handle_release)(const HeifImageHandle*) = nullptr;
  HeifError (*decode_image)(const HeifImageHandle*, HeifImage**, int colorspace, int chroma,
                            const void* options) = nullptr;
  int (*image_get_width)(const HeifImage*, int channel) = nullptr;
  int (*image_get_height)(const HeifImage*, int channel) = nullptr;
  const std::uint8_t* (*image_get_plane_readonly)(const HeifImage*, int channel,
                                                  int* stride) = nullptr;
  void (*image_release)(const HeifImage*) = nullptr;
};

// The loaded library, or why it could not be loaded.
using LibheifBinding = plimbar::expected<HeifApi, std::string>;

// The file name the process loads.
inline constexpr std::string_view LIBHEIF_FILE = "libheif.so.1";

// Opens the shared library `file_name` with lazy binding and resolves the entry points. The
// reason on failure is "{} not found ({})" or "{} lacks {}: {}" (file name, entry point,
// loader text); a library missing an entry point is closed again. Nothing is cached here.
LibheifBinding load_libheif(const std::string& file_name);

// The process's binding of LIBHEIF_FILE: loaded on the first call, then kept (a failure too,
// so that later requests report the same reason without trying again).
const LibheifBinding& libheif();

// Nothing when the binding is loaded and libheif can decode HEVC; else the reason.
std::optional<std::string> check_hevc_decoder(const LibheifBinding& binding);

// "{context}: {message} (libheif error {code}.{subcode})"; an absent message is empty.
std::string format_heif_error(std::string_view context, const HeifError& error);

}  // namespace heiclens
