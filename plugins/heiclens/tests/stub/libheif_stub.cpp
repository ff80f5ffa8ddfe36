// A stand-in for libheif.so.1 in tests. HEIF_STUB_LACKING leaves out
// heif_image_handle_has_alpha_channel; HEIF_STUB_NO_DECODER has every entry point heiclens
// resolves but reports no HEVC decoder. Neither decodes anything.
#include <cstddef>
#include <cstdint>

namespace {
// Returned by value across the C interface, so the layout has to agree with libheif's heif_error:
// two int-sized codes, then the message pointer.
struct Error {
  int code, subcode;
  const char* message;
};
Error unsupported() {
  // A non-zero code is what libheif callers test for failure. The message is a literal, so the
  // pointer stays valid after the return.
  return Error{4, 3001, "stub libheif decodes nothing"};
}
}  // namespace

extern "C" {
const char* heif_get_version() {
  return "1.99.0";
}
// Zero for whatever format number is passed, HEVC included.
int heif_have_decoder_for_format(int) {
  return 0;
}
// No context is ever handed out, so heif_context_free has nothing to release and its body is
// empty.
void* heif_context_alloc() {
  return nullptr;
}
void heif_context_free(void*) {}
Error heif_context_read_from_file(void*, const char*, const void*) {
  return unsupported();
}
Error heif_context_read_from_memory_without_copy(void*, const void*, std::size_t, const void*) {
  return unsupported();
}
Error heif_context_get_primary_image_handle(void*, void**) {
  return unsupported();
}
int heif_image_handle_get_width(const void*) {
  return 0;
}
int heif_image_handle_get_height(const void*) {
  return 0;
}
#ifndef HEIF_STUB_LACKING
int heif_image_handle_has_alpha_channel(const void*) {
  return 0;
}
#endif
void heif_image_handle_release(const void*) {}
Error heif_decode_image(const void*, void**, int, int, const void*) {
  return unsupported();
}
int heif_image_get_width(const void*, int) {
  return 0;
}
int heif_image_get_height(const void*, int) {
  return 0;
}
const std::uint8_t* heif_image_get_plane_readonly(const void*, int, int*) {
  return nullptr;
}
void heif_image_release(const void*) {}
}
