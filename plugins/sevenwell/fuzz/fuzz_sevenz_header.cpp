// Feeds arbitrary bytes to the 7z directory reader and block decoders; they must answer an
// error, never crash. No password: key stretching would make every run take a second.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sevenz/archive.hpp"

namespace {

std::uint64_t le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t raw_size) {
  // Checksums are repaired so that mutations reach the header grammar instead of stopping at
  // a checksum mismatch.
  std::vector<std::uint8_t> bytes(raw, raw + raw_size);
  if (bytes.size() >= 32) {
    std::uint64_t off = le(&bytes[12], 8), len = le(&bytes[20], 8);
    if (off <= bytes.size() - 32 && len <= bytes.size() - 32 - off)
      put32(&bytes[28], sevenz::crc32({bytes.data() + 32 + off, static_cast<std::size_t>(len)}));
    put32(&bytes[8], sevenz::crc32({bytes.data() + 12, 20}));
  }
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  sevenz::MemorySource source({data, size});
  auto archive = sevenz::read_archive(source, "");
  if (archive) {
    auto shared = std::make_shared<const sevenz::Archive>(std::move(*archive));
    auto handle = std::make_shared<sevenz::MemorySource>(std::span<const std::uint8_t>(data, size));
    for (std::uint32_t f = 0; f < shared->folders.size() && f < 4; ++f) {
      auto reader = sevenz::open_folder(handle, shared, f, "");
      if (!reader) continue;
      std::uint8_t buf[4096];
      for (int files = 0; files < 16; ++files) {
        auto next = (*reader)->next_file();
        if (!next || !*next) break;
        auto n = (*reader)->read(buf, sizeof buf);
        if (!n) break;
      }
    }
  }
  return 0;
}
