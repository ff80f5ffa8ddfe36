#pragma once
// The plain-text report of an executable, shared library or object file.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace exelens {

// Initial capacity of the report buffer.
inline constexpr std::size_t REPORT_INITIAL_CAPACITY = 65536;

// Appends the whole report of `input` to `out`; cannot fail (a file that cannot be parsed gives
// a one-line report).
void build_exe_report(std::span<const std::uint8_t> input, std::string& out);

// The report as the render result for an output of `capacity` bytes. A report that would pass
// the capacity ends at the last whole line that fits, followed by a line saying how many bytes
// were left out; it is never cut mid-line.
std::vector<std::uint8_t> render_exe_report(std::span<const std::uint8_t> input,
                                            std::uint64_t capacity);

}  // namespace exelens
