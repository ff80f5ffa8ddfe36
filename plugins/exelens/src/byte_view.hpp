#pragma once
// A bounds-checked, read-only view over the input bytes. Every read names an offset that came
// from the file and may lie anywhere; reads past the end give nothing instead of touching memory
// outside the input, and offset arithmetic is checked for overflow.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace exelens {

// a + b, or nothing when the sum does not fit in 64 bits.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return std::nullopt;
  }
  return r;
}

// a * b, or nothing when the product does not fit in 64 bits.
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return std::nullopt;
  }
  return r;
}

class ByteView {
 public:
  ByteView() = default;
  ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return data_; }

  // True when [offset, offset + length) lies inside the view.
  bool holds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  // The sub-view [offset, offset + length), or nothing when it does not fit.
  std::optional<ByteView> sub(std::uint64_t offset, std::uint64_t length) const {
    if (!holds(offset, length)) {
      return std::nullopt;
    }
    return ByteView(data_ + offset, static_cast<std::size_t>(length));
  }

  // The sub-view from offset to the end, clipped to what is present (empty past the end).
  ByteView tail(std::uint64_t offset) const {
    if (offset >= size_) {
      return {};
    }
    return ByteView(data_ + offset, size_ - static_cast<std::size_t>(offset));
  }

  // [offset, offset + length) clipped to the bytes present.
  ByteView clipped(std::uint64_t offset, std::uint64_t length) const {
    ByteView t = tail(offset);
    if (length < t.size_) {
      t.size_ = static_cast<std::size_t>(length);
    }
    return t;
  }

  std::optional<std::uint8_t> u8(std::uint64_t offset) const {
    if (!holds(offset, 1)) {
      return std::nullopt;
    }
    return data_[offset];
  }
  std::optional<std::uint16_t> u16(std::uint64_t offset, bool big) const {
    return read<std::uint16_t>(offset, big);
  }
  std::optional<std::uint32_t> u32(std::uint64_t offset, bool big) const {
    return read<std::uint32_t>(offset, big);
  }
  std::optional<std::uint64_t> u64(std::uint64_t offset, bool big) const {
    return read<std::uint64_t>(offset, big);
  }
  // A 32- or 64-bit word by the file's word size, widened to 64 bits.
  std::optional<std::uint64_t> word(std::uint64_t offset, bool wide, bool big) const {
    if (wide) {
      return u64(offset, big);
    }
    auto v = u32(offset, big);
    if (!v) {
      return std::nullopt;
    }
    return *v;
  }

  // Unchecked reads for loops that checked the whole record first.
  template <class T>
  T at(std::size_t offset, bool big) const {
    T v;
    std::memcpy(&v, data_ + offset, sizeof(T));
    if (big) {
      if constexpr (sizeof(T) == 2) {
        v = __builtin_bswap16(v);
      } else if constexpr (sizeof(T) == 4) {
        v = __builtin_bswap32(v);
      } else if constexpr (sizeof(T) == 8) {
        v = __builtin_bswap64(v);
      }
    }
    return v;
  }

  // The bytes from offset up to the first NUL or the end of the view; nothing when the offset
  // lies outside.
  std::optional<std::string_view> c_string(std::uint64_t offset) const {
    if (offset >= size_) {
      return std::nullopt;
    }
    const char* start = reinterpret_cast<const char*>(data_ + offset);
    std::size_t room = size_ - static_cast<std::size_t>(offset);
    const void* nul = std::memchr(start, 0, room);
    std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : room;
    return std::string_view(start, len);
  }

  // A fixed-size name field (section names and the like) up to its first NUL.
  std::optional<std::string_view> fixed_name(std::uint64_t offset, std::size_t width) const {
    if (!holds(offset, width)) {
      return std::nullopt;
    }
    const char* start = reinterpret_cast<const char*>(data_ + offset);
    const void* nul = std::memchr(start, 0, width);
    std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : width;
    return std::string_view(start, len);
  }

  std::string_view chars() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  template <class T>
  std::optional<T> read(std::uint64_t offset, bool big) const {
    if (!holds(offset, sizeof(T))) {
      return std::nullopt;
    }
    return at<T>(static_cast<std::size_t>(offset), big);
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace exelens
