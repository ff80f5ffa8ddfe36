#pragma once

#include <cstddef>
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

}  // namespace text_scan
