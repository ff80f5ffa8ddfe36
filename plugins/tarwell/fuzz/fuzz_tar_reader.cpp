// Feeds arbitrary bytes to the TAR reader as an archive: every member it reports is read to
// its end (or to the reader's error). Logical sizes may be huge (sparse members, base-256
// sizes), so each input reads at most a few MiB of contents.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tar_reader.hpp"

namespace {

class MemorySource final : public tarwell::ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
  plimbar::expected<std::size_t, tarwell::Error> read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min(out.size(), data_.size() - pos_);
    if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::uint64_t position() const override { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

constexpr std::uint64_t READ_BUDGET = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // The numeric field reader on its own, on every field width the headers use.
  for (std::size_t width : {8u, 12u})
    if (size >= width) (void)tarwell::parse_tar_number(input.first(width));

  MemorySource source(input);
  tarwell::TarReader reader(source);
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t budget = READ_BUDGET;
  for (int members = 0; members < 10000; ++members) {
    auto next = reader.next();
    if (!next || !*next) break;
    const tarwell::TarMember& m = **next;
    // Stored bytes come from the input; a sparse map never lies outside the logical size.
    if (m.data_position > size + 512) __builtin_trap();
    for (const auto& c : m.sparse_map)
      if (c.offset > m.size || c.length > m.size - c.offset) __builtin_trap();
    std::uint64_t got = 0;
    while (budget > 0) {
      auto n = reader.read_data(std::span(buf.data(), std::min<std::uint64_t>(buf.size(), budget)));
      if (!n || *n == 0) {
        // A member read to its end holds exactly its logical size.
        if (n && got != m.size) __builtin_trap();
        break;
      }
      got += *n;
      budget -= *n;
      if (got > m.size) __builtin_trap();
    }
  }
  return 0;
}
