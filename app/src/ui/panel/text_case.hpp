#pragma once
// Letter case and character counts of names as the panel compares them.
#include <cstddef>
#include <string>
#include <string_view>

namespace plimbar::panel {

// Full Unicode lower-casing of UTF-8 text. Bytes that are not well-formed UTF-8 are kept as
// they are, so names that are not UTF-8 still compare consistently.
std::string to_lower(std::string_view text);

// Number of characters (code points; an ill-formed byte counts as one).
std::size_t char_count(std::string_view text);
// Byte offset of character `n` (the text's size when it has fewer).
std::size_t char_offset(std::string_view text, std::size_t n);

// Simple case mappings of one character.
char32_t lower_char(char32_t c);
char32_t upper_char(char32_t c);

// The UTF-8 form of a code point.
std::string utf8_of(char32_t c);

}  // namespace plimbar::panel
