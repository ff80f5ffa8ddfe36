// Feeds arbitrary bytes to the picture container reader; whatever it accepts must write back
// to bytes that read as the same container.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugin_protocol/img_container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plugin_protocol;
  const auto read = read_img_container(std::span<const std::uint8_t>(data, size));
  if (!read) return 0;
  // Every pixel byte came from the input, so the copy is never larger than it.
  std::uint64_t pixels = 0;
  for (const auto& e : read->entries)
    pixels += e.pixels.size();
  if (pixels > size) __builtin_trap();
  const auto again = read_img_container(write_img_container(*read));
  if (!again || !(*again == *read)) __builtin_trap();
  return 0;
}
