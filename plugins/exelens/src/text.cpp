/*
 * Scans UTF-8 byte by byte, where each byte that is not a continuation byte (10xxxxxx) starts a
 * character, so both functions agree on text without control characters.
 */
#include "text.hpp"

namespace exelens {

std::size_t append_escaped(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t chars = 0;
  std::size_t i = 0;
  std::size_t run = 0;  // start of the current stretch copied as is
  auto escape = [&](unsigned value) {
    out += '\\';
    out += 'x';
    out += HEX[value >> 4];
    out += HEX[value & 0xF];
    chars += 4;
  };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) {
      out.append(s.data() + run, i - run);
      escape(b);
      ++i;
      run = i;
      continue;
    }
    // U+0080 to U+009F are stored as C2 and the value itself, so C2 85 becomes \x85: one escape
    // for two bytes, counted as four characters.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out.append(s.data() + run, i - run);
      escape(static_cast<unsigned char>(s[i + 1]));
      i += 2;
      run = i;
      continue;
    }
    if ((b & 0xC0) != 0x80) {
      ++chars;
    }
    ++i;
  }
  out.append(s.data() + run, i - run);
  return chars;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  return n;
}

}  // namespace exelens
