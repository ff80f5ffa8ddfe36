#include "text_scan/text_case.hpp"

#include <locale.h>
#include <wctype.h>

#include "plimbar/utf8.hpp"

namespace text_scan {
namespace {

// glibc's C.UTF-8 carries the Unicode simple case mappings; the two context-free differences
// of the full mapping (U+0130 and the final sigma) are handled below.
// Without that locale only ASCII letters change case.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

bool is_letter(char32_t c) {
  return iswalpha_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
}

}  // namespace

char32_t lower_char(char32_t c) {
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale()));
}

char32_t upper_char(char32_t c) {
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8_locale()));
}

void append_lower(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t pos = 0;
  // ASCII runs, the common case, skip the table.
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) break;
    out.push_back(ascii_lower(c));
    ++pos;
  }
  if (pos == text.size()) return;
  bool prev_letter = pos > 0 && is_letter(static_cast<unsigned char>(text[pos - 1]));
  while (pos < text.size()) {
    const plimbar::Utf8Char u = plimbar::utf8_decode(text, pos);
    if (!u.well_formed) {
      out.push_back(text[pos++]);
      prev_letter = false;
      continue;
    }
    const char32_t c = u.ch;
    if (c == 0x130) {
      out += "i\xCC\x87";  // i with combining dot above
    } else if (c == 0x3A3) {
      // Capital sigma ending a word becomes the final form.
      bool word_end = true;
      if (pos + u.length < text.size()) {
        const plimbar::Utf8Char next = plimbar::utf8_decode(text, pos + u.length);
        word_end = !next.well_formed || !is_letter(next.ch);
      }
      out += prev_letter && word_end ? "\xCF\x82" : "\xCF\x83";
    } else if (c < 0x80) {
      out.push_back(ascii_lower(static_cast<unsigned char>(c)));
    } else {
      plimbar::append_utf8(out, lower_char(c));
    }
    prev_letter = is_letter(c);
    pos += u.length;
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  append_lower(out, text);
  return out;
}

}  // namespace text_scan
