#pragma once
// Encoding checks and safe printing of names taken from files.

#include <cstddef>
#include <string>
#include <string_view>

namespace exelens {

// Appends well-formed UTF-8 with control characters (C0, DEL, C1) written as "\xNN", so that a
// name cannot break or forge report lines. Returns the number of characters appended.
std::size_t append_escaped(std::string& out, std::string_view utf8);

// Number of characters (code points) in well-formed UTF-8.
std::size_t char_count(std::string_view utf8);

}  // namespace exelens
