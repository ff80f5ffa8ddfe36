// Loading libheif at run time.
#include "libheif_binding.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace heiclens {
namespace {

// Opens libheif with the dynamic loader and turns every failure into text that a caller can show.
// The loading function fills a table of function pointers one symbol at a time and gives up at the
// first that is missing, so a caller gets a complete table or a reason. The shared accessor keeps
// one such result for the process. The decoder check needs that result first, because it calls
// through the table.
std::string loader_error() {
  // Reading the loader's error also clears it, so it is fetched once and copied into a string
  // before another loader call can replace it.
  const char* e = dlerror();
  return e != nullptr ? e : "dlopen failed, but system did not report the error";
}

// Resolves `name` into `slot`; false (with the reason) when the library lacks it.
template <class F>
bool resolve(void* library, const std::string& file_name, const char* name, F& slot,
             std::string& reason) {
  // Drops any older loader error, so the text reported below belongs to this lookup.
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    reason = fmt::format("{} lacks {}: {}", file_name, name, loader_error());
    return false;
  }
  // The loader returns an untyped address; the signature comes solely from the field passed as
  // `slot`, so a wrong declaration there would go unnoticed here.
  slot = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

LibheifBinding load_libheif(const std::string& file_name) {
  dlerror();
  // Lazy binding leaves the library's own function references until they are first called; local
  // scope keeps its symbols from resolving references in libraries loaded later.
  void* library = dlopen(file_name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr)
    return plimbar::unexpected(fmt::format("{} not found ({})", file_name, loader_error()));
  HeifApi api;
  api.library = library;
  std::string reason;
  // The chain stops at the first failure, so `reason` names one entry point, the earliest missing
  // in this order.
  const bool ok =
      resolve(library, file_name, "heif_get_version", api.get_version, reason) &&
      resolve(library, file_name, "heif_have_decoder_for_format", api.have_decoder_for_format,
              reason) &&
      resolve(library, file_name, "heif_context_alloc", api.context_alloc, reason) &&
      resolve(library, file_name, "heif_context_free", api.context_free, reason) &&
      resolve(library, file_name, "heif_context_read_from_file", api.context_read_from_file,
              reason) &&
      resolve(library, file_name, "heif_context_read_from_memory_without_copy",
              api.context_read_from_memory_without_copy, reason) &&
      resolve(library, file_name, "heif_context_get_primary_image_handle",
              api.context_get_primary_image_handle, reason) &&
      resolve(library, file_name, "heif_image_handle_get_width", api.image_handle_get_width,
              reason) &&
      resolve(library, file_name, "heif_image_handle_get_height", api.image_handle_get_height,
              reason) &&
      resolve(library, file_name, "heif_image_handle_has_alpha_channel",
              api.image_handle_has_alpha_channel, reason) &&
      resolve(library, file_name, "heif_image_handle_release", api.image_handle_release, reason) &&
      resolve(library, file_name, "heif_decode_image", api.decode_image, reason) &&
      resolve(library, file_name, "heif_image_get_width", api.image_get_width, reason) &&
      resolve(library, file_name, "heif_image_get_height", api.image_get_height, reason) &&
      resolve(library, file_name, "heif_image_get_plane_readonly", api.image_get_plane_readonly,
              reason) &&
      resolve(library, file_name, "heif_image_release", api.image_release, reason);
  if (!ok) {
    // `reason` already holds a copy of the loader text, so closing cannot disturb it. On success
    // the handle stays open, since the pointers in `api` are valid only while the library is
    // loaded.
    dlclose(library);
    return plimbar::unexpected(std::move(reason));
  }
  return api;
}

const LibheifBinding& libheif() {
  // Initialised once, on first use, even with several callers.
  static const LibheifBinding binding = load_libheif(std::string(LIBHEIF_FILE));
  return binding;
}

std::optional<std::string> check_hevc_decoder(const LibheifBinding& binding) {
  if (!binding) return binding.error();
  if (binding->have_decoder_for_format(HEIF_COMPRESSION_HEVC) == 0) {
    const char* version = binding->get_version();
    return fmt::format(
        "libheif {} is installed but has no HEVC decoder (the libde265 codec plugin)",
        version != nullptr ? version : "");
  }
  return std::nullopt;
}

// Code 2 with subcode 100 ends in "(libheif error 2.100)". A null message is replaced first,
// because fmt cannot format a null C string.
std::string format_heif_error(std::string_view context, const HeifError& error) {
  return fmt::format("{}: {} (libheif error {}.{})", context,
                     error.message != nullptr ? error.message : "", error.code, error.subcode);
}

}  // namespace heiclens
