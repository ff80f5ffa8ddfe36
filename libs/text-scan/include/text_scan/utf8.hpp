#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text_scan {

// Length of the UTF-8 unit that starts at `pos`: a whole well-formed character, or the maximal
// ill-formed subpart (at least one byte) that a decoder would replace with one U+FFFD.
// `well_formed` tells the two apart; `cut_off` is set when an incomplete but so far well-formed
// sequence runs into the end of `bytes`.
std::size_t utf8_unit_length(std::string_view bytes, std::size_t pos, bool* well_formed = nullptr,
                             bool* cut_off = nullptr);

// Number of characters in `bytes`, each ill-formed subpart counting as one.
std::size_t utf8_char_count(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The character that starts at `pos`: its code point and length when well-formed, else U+FFFD
// with the length of the maximal ill-formed subpart.
struct Utf8Char {
  char32_t ch;
  std::size_t length;
  bool well_formed;
};
Utf8Char utf8_decode(std::string_view bytes, std::size_t pos);

// Appends the UTF-8 form of a code point.
void utf8_append(std::string& out, char32_t c);
std::string utf8_of(char32_t c);

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace text_scan
