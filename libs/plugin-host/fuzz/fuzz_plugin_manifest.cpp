// Feeds arbitrary text to the plugin manifest reader; every refusal carries a message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugin_host/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = plugin_host::parse_manifest(text);
  if (!manifest && manifest.error().message.empty()) __builtin_trap();
  if (manifest && manifest->id.empty() && manifest->exe.empty()) return 0;
  return 0;
}
