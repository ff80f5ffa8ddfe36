#pragma once
// The UTF-8 decoder lives in libs/common (plimbar/utf8.hpp); these names stay for the code that
// reaches it through the text scanner.
#include <plimbar/utf8.hpp>

#include <string>

namespace text_scan {

using plimbar::is_valid_utf8;
using plimbar::utf8_char_count;
using plimbar::utf8_decode;
using plimbar::utf8_lossy;
using plimbar::utf8_unit_length;
using plimbar::Utf8Char;

inline void utf8_append(std::string& out, char32_t c) {
  plimbar::append_utf8(out, c);
}
inline std::string utf8_of(char32_t c) {
  std::string out;
  plimbar::append_utf8(out, c);
  return out;
}

}  // namespace text_scan
