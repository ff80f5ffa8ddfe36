/*
 * Changes the case of UTF-8 text and measures it in characters. The functions that walk a text
 * share decode, which returns 0 for an ill-formed byte; each then steps over that single byte, so
 * malformed text always moves forward and never stops a loop. Case and letter tests go through one
 * locale object, created on first use, and so don't depend on the locale the process has set.
 */
#include "ui/panel/text_case.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace plimbar::panel {
namespace {

// glibc's C.UTF-8 carries the Unicode simple case mappings; the two context-free differences
// of the full mapping (U+0130 and the final sigma) are handled below.
// Without that locale only ASCII letters change case.
locale_t utf8_locale() {
  // A function-local static is initialised once even when threads race; the locale is kept for the
  // life of the process.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

// Decodes the character at `pos`; returns its length, or 0 for an ill-formed byte.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[pos + k]); };
  const std::size_t left = s.size() - pos;
  const std::uint8_t c = b(0);
  // Tests k against the bytes left before reading, so a sequence cut short by the end of the text
  // is refused without reading past it.
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    out = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    out = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    out = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // Refuses overlong forms and surrogates: E0 80 AF would decode to 0x2F, which has a one-byte
    // form.
    if (out < 0x800 || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    out = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    // The lead byte F4 alone doesn't bound the value: F4 90 80 80 would give 0x110000, just past
    // the last code point.
    if (out < 0x10000 || out > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool is_letter(char32_t c) {
  return iswalpha_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

}  // namespace

// Maps one character to one character, without context; a character that has no lower-case form
// comes back unchanged.
char32_t lower_char(char32_t c) {
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale()));
}

char32_t upper_char(char32_t c) {
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8_locale()));
}

// Encodes a code point in the shortest form, the reverse of decode: 0xE9 gives C3 A9. The range
// isn't checked, so the caller must pass a valid code point.
std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// Lower-cases a whole text. The result can differ in length from the input, since U+0130 grows
// from two bytes to three, so byte offsets into one don't fit the other.
std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // ASCII runs, the common case, skip the table.
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) break;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
    ++pos;
  }
  if (pos == text.size()) return out;
  // The fast loop keeps no letter state, so it is recovered from the last ASCII byte; a sigma
  // right after "a" needs it.
  bool prev_letter = pos > 0 && is_letter(static_cast<unsigned char>(text[pos - 1]));
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode(text, pos, c);
    if (len == 0) {
      // Ill-formed bytes are copied unchanged and count as a break between words.
      out.push_back(text[pos++]);
      prev_letter = false;
      continue;
    }
    if (c == 0x130) {
      out += "i\xCC\x87";  // i with combining dot above
    } else if (c == 0x3A3) {
      // Capital sigma ending a word becomes the final form.
      char32_t next = 0;
      // The end of the text and an ill-formed byte both give 0 here, and both end the word.
      const std::size_t next_len = pos + len < text.size() ? decode(text, pos + len, next) : 0;
      const bool word_end = next_len == 0 || !is_letter(next);
      // The final form also needs a letter before it, so a capital sigma standing alone becomes
      // the ordinary small one.
      out += prev_letter && word_end ? "\xCF\x82" : "\xCF\x83";
    } else if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
    } else {
      out += utf8_of(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale())));
    }
    prev_letter = is_letter(c);
    pos += len;
  }
  return out;
}

// Counts each ill-formed byte as one character, so C3 followed by "a" counts as 2, while C3 A9
// counts as 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode(text, pos, c);
    pos += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

// Byte offset at which character n starts, counted from 0 by the rule of char_count, so a cut
// there never splits a valid character. For C3 A9 61, n = 1 gives 2. When the text has fewer
// characters, the result is its size.
std::size_t char_offset(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  while (n > 0 && pos < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode(text, pos, c);
    pos += len == 0 ? 1 : len;
    --n;
  }
  return pos;
}

}  // namespace plimbar::panel
