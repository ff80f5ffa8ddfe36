// Feeds arbitrary bytes to every decoder written here; the first byte picks the decoder so the
// corpus reaches each of them.
#include <cstddef>
#include <cstdint>

#include "image_codecs/bmp.hpp"
#include "image_codecs/icns.hpp"
#include "image_codecs/ico.hpp"
#include "image_codecs/simple_formats.hpp"

using namespace image_codecs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes all(data, size);
  // Whole files are recognised by their own signatures; each decoder checks its own.
  (void)decode_bmp(all);
  (void)decode_dds(all);
  (void)decode_pnm(all);
  (void)decode_farbfeld(all);
  (void)decode_icon_bmp(all);
  if (auto ico = read_ico(all)) {
    for (const auto& e : ico->entries)
      (void)decode_icon_picture(e.data, e.size);
  }
  if (auto icns = read_icns(all)) {
    for (const auto* t : offered_icns_types(*icns))
      (void)decode_icns_type(*icns, *t, nullptr);
  }
  return 0;
}
