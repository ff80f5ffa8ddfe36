#pragma once
// Letter case and character counts of names as the panel compares them.
#include <cstddef>
#include <string_view>

#include "plimbar/utf8.hpp"
#include "text_scan/text_case.hpp"

namespace plimbar::panel {

// Full Unicode lower-casing of UTF-8 text; bytes that are not well-formed UTF-8 are kept.
using text_scan::to_lower;
// Simple case mappings of one character.
using text_scan::lower_char;
using text_scan::upper_char;
// The UTF-8 form of a code point.
using plimbar::utf8_of;

// Number of characters (code points; an ill-formed byte counts as one).
std::size_t char_count(std::string_view text);
// Byte offset of character `n` (the text's size when it has fewer).
std::size_t char_offset(std::string_view text, std::size_t n);

}  // namespace plimbar::panel
