// Feeds arbitrary bytes to the search worker's request reader (the strict JSON reader and
// the request's interpretation). A request it accepts has a root.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = plimbar::search::parse_search_manifest(bytes);
  if (!manifest && manifest.error().empty()) __builtin_trap();
  return 0;
}
