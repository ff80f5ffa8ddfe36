#pragma once
// The UTF-8 decoder and validity check every target shares. Well-formed means what Unicode
// says: no overlong forms, no surrogates, nothing past U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "plimbar/utf8_encode.hpp"

namespace plimbar {

// Length of the UTF-8 unit that starts at `pos`: a whole well-formed character, or the maximal
// ill-formed subpart (at least one byte) that a decoder would replace with one U+FFFD.
// `well_formed` tells the two apart; `cut_off` is set when an incomplete but so far well-formed
// sequence runs into the end of `bytes`.
inline std::size_t utf8_unit_length(std::string_view bytes, std::size_t pos,
                                    bool* well_formed = nullptr, bool* cut_off = nullptr) {
  auto set = [&](bool wf, bool cut) {
    if (well_formed) *well_formed = wf;
    if (cut_off) *cut_off = cut;
  };
  const auto b0 = static_cast<std::uint8_t>(bytes[pos]);
  if (b0 < 0x80) {
    set(true, false);
    return 1;
  }
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    set(false, false);
    return 1;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= bytes.size()) {
      set(false, true);
      return i;
    }
    const auto b = static_cast<std::uint8_t>(bytes[pos + i]);
    if (b < lo || b > hi) {
      set(false, false);
      return i;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  set(true, false);
  return need + 1;
}

// Number of characters in `bytes`, each ill-formed subpart counting as one.
inline std::size_t utf8_char_count(std::string_view bytes) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs are the common case; skip them without the full decoder.
    if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
    } else {
      pos += utf8_unit_length(bytes, pos);
    }
    ++count;
  }
  return count;
}

inline bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  const std::size_t n = bytes.size();
  while (pos < n) {
    // Plain ASCII, by far the common case, is skipped eight bytes at a time.
    while (pos + 8 <= n) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= n) break;
    if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    bool wf = false;
    pos += utf8_unit_length(bytes, pos, &wf);
    if (!wf) return false;
  }
  return true;
}

// Valid UTF-8 except that the last character may be cut off by the end: the check for the first
// bytes of a longer text.
inline bool is_valid_utf8_head(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    bool well_formed = false;
    bool cut_off = false;
    pos += utf8_unit_length(bytes, pos, &well_formed, &cut_off);
    if (!well_formed) return cut_off;
  }
  return true;
}

// The character that starts at `pos`: its code point and length when well-formed, else U+FFFD
// with the length of the maximal ill-formed subpart.
struct Utf8Char {
  char32_t ch;
  std::size_t length;
  bool well_formed;
};
inline Utf8Char utf8_decode(std::string_view bytes, std::size_t pos) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[pos + k]); };
  if (b(0) < 0x80) return {b(0), 1, true};
  bool wf = false;
  const std::size_t len = utf8_unit_length(bytes, pos, &wf);
  if (!wf) return {0xFFFD, len, false};
  char32_t c = 0;
  switch (len) {
    case 2:
      c = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
      break;
    case 3:
      c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
      break;
    default:
      c = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
      break;
  }
  return {c, len, true};
}

// How much of an ill-formed stretch one U+FFFD stands for. Both are in use and callers' texts
// depend on their choice: names already stored or compared keep the count they were made with.
enum class Utf8Replace {
  Subpart,  // one U+FFFD per maximal ill-formed subpart (Unicode's recommended practice)
  Byte,     // one U+FFFD per byte that does not start a well-formed character
};

// Appends `bytes` with the ill-formed parts replaced by U+FFFD.
inline void append_utf8_lossy(std::string& out, std::string_view bytes,
                              Utf8Replace replace = Utf8Replace::Subpart) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    bool wf = false;
    const std::size_t len = utf8_unit_length(bytes, pos, &wf);
    if (wf) {
      out.append(bytes.substr(pos, len));
      pos += len;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += replace == Utf8Replace::Subpart ? len : 1;
    }
  }
}

// `bytes` with the ill-formed parts replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes, Utf8Replace replace = Utf8Replace::Subpart) {
  std::string out;
  out.reserve(bytes.size() + 8);
  append_utf8_lossy(out, bytes, replace);
  return out;
}

}  // namespace plimbar
