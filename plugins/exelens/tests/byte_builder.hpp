/*
 * Builds byte strings in a byte order fixed at construction. Writers append and return the object,
 * so calls chain in file order, while set_u32 changes bytes already written. Nothing is aligned or
 * padded unless asked for.
 */
#pragma once
// Builds hand-made files byte by byte, for the kinds no tool here writes.

#include <cstdint>
#include <string>
#include <string_view>

namespace exelens_test {

class Bytes {
 public:
  explicit Bytes(bool big) : big_(big) {}
  Bytes& u8(std::uint8_t v) {
    b_ += static_cast<char>(v);
    return *this;
  }
  Bytes& u16(std::uint16_t v) { return put(v, 2); }
  Bytes& u32(std::uint32_t v) { return put(v, 4); }
  Bytes& u64(std::uint64_t v) { return put(v, 8); }
  // A fixed-width text field, NUL-padded.
  Bytes& text(std::string_view s, std::size_t width) {
    std::string f(s.substr(0, width));
    f.resize(width, '\0');
    b_ += f;
    return *this;
  }
  Bytes& raw(std::string_view s) {
    b_ += s;
    return *this;
  }
  Bytes& zeros(std::size_t n) {
    b_.append(n, '\0');
    return *this;
  }
  Bytes& pad_to(std::size_t size) {
    // Grows only: longer content is left whole, so callers must watch their own offsets.
    if (b_.size() < size) b_.resize(size, '\0');
    return *this;
  }
  std::size_t size() const { return b_.size(); }
  const std::string& str() const { return b_; }
  // Overwrites a 32-bit value written earlier.
  void set_u32(std::size_t at, std::uint32_t v) {
    // The four bytes must exist already, as they are written by index.
    for (int i = 0; i < 4; ++i) {
      int shift = big_ ? (3 - i) * 8 : i * 8;
      b_[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> shift) & 0xFF);
    }
  }

 private:
  Bytes& put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      // For n = 2 big-endian shifts by 8, then 0, so 0x0102 gives 01 02; little-endian gives 02
      // 01.
      int shift = big_ ? (n - 1 - i) * 8 : i * 8;
      b_ += static_cast<char>((v >> shift) & 0xFF);
    }
    return *this;
  }
  bool big_;
  std::string b_;
};

}  // namespace exelens_test
