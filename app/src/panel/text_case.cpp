#include "panel/text_case.hpp"

namespace plimbar::panel {
namespace {

// Length of the character at `pos`, an ill-formed byte counting as one.
std::size_t char_length(std::string_view text, std::size_t pos) {
  const plimbar::Utf8Char u = plimbar::utf8_decode(text, pos);
  return u.well_formed ? u.length : 1;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += char_length(text, pos))
    ++n;
  return n;
}

std::size_t char_offset(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (; n > 0 && pos < text.size(); --n)
    pos += char_length(text, pos);
  return pos;
}

}  // namespace plimbar::panel
