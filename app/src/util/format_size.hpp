#pragma once
#include <cstdint>
#include <string>

namespace plimbar::util {

// A byte count as a short text: base 1024 with "iB", "kiB", ... "PiB" when `binary_units`,
// else base 1000 with "B", "kB", ... "PB"; `decimals` digits after the point once divided.
std::string format_size(bool binary_units, std::uint8_t decimals, std::uint64_t bytes);

}  // namespace plimbar::util
