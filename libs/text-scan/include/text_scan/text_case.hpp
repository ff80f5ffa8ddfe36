#pragma once
// Letter case of UTF-8 text.
#include <string>
#include <string_view>

namespace text_scan {

// Full Unicode lower-casing of UTF-8 text. Bytes that are not well-formed UTF-8 are kept as
// they are, so names that are not UTF-8 still compare consistently.
std::string to_lower(std::string_view text);
// The same, appended to `out`.
void append_lower(std::string& out, std::string_view text);

// Simple case mappings of one character.
char32_t lower_char(char32_t c);
char32_t upper_char(char32_t c);

}  // namespace text_scan
