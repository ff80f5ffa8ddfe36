// Feeds arbitrary bytes to the ISO 9660 reader as an image, walking a few levels of folders
// and reading the start of every file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iso_reader.hpp"

namespace {

void walk(const isowell::IsoReader& reader, const isowell::DirRecord& dir, int depth) {
  auto records = reader.list(dir);
  if (!records || depth > 3) return;
  std::uint8_t head[4096];
  for (const auto& r : *records) {
    if (r.name == "." || r.name == "..") continue;
    if (r.is_dir()) {
      walk(reader, r, depth + 1);
    } else {
      const std::size_t n = r.size < sizeof head ? static_cast<std::size_t>(r.size) : sizeof head;
      (void)reader.read(r, 0, {head, n});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Images start at block 16; put the input there so that small inputs reach the descriptors.
  std::vector<std::uint8_t> image(16 * isowell::BLOCK_SIZE + size);
  std::memcpy(image.data() + 16 * isowell::BLOCK_SIZE, data, size);
  auto reader = isowell::IsoReader::open([&](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > image.size() || out.size() > image.size() - offset) return false;
    std::memcpy(out.data(), image.data() + offset, out.size());
    return true;
  });
  if (reader) walk(*reader, reader->root(), 0);
  return 0;
}
