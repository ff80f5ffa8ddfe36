/*
 * Scales a byte count by repeated division and prints it with its unit; counts below the base stay
 * exact integers.
 */
#include "util/format_size.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace plimbar::util {

std::string format_size(bool binary_units, std::uint8_t decimals, std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 6> kDecimal{"B", "kB", "MB", "GB", "TB", "PB"};
  static constexpr std::array<std::string_view, 6> kBinary{"iB", "kiB", "MiB", "GiB", "TiB", "PiB"};
  const auto& units = binary_units ? kBinary : kDecimal;
  const double base = binary_units ? 1024.0 : 1000.0;
  double value = static_cast<double>(bytes);
  size_t index = 0;
  // 1536 with base 1024 is divided once to 1.5, giving "1.5 kiB" at one decimal; index stops at 5,
  // so huge counts stay in the last unit.
  while (value >= base && index < 5) {
    value /= base;
    ++index;
  }
  std::string out;
  if (index == 0) {
    out = std::to_string(bytes);
  } else {
    // glibc rounds the exact binary value, ties to even, which is the rounding wanted here.
    int n = std::snprintf(nullptr, 0, "%.*f", static_cast<int>(decimals), value);
    // Room for the terminating NUL that snprintf writes; the second resize drops it.
    out.resize(static_cast<size_t>(n) + 1);
    std::snprintf(out.data(), out.size(), "%.*f", static_cast<int>(decimals), value);
    out.resize(static_cast<size_t>(n));
  }
  out += ' ';
  out += units[index];
  return out;
}

}  // namespace plimbar::util
