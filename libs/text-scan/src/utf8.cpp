/*
 * Splits byte strings into UTF-8 units, each a well-formed character or one ill-formed piece.
 * Counting, validation, decoding and lossy copying step by the length from a single classifier, so
 * they agree on where units start. That length is at least 1, which is what makes their loops end.
 */
#include "text_scan/utf8.hpp"

#include <plimbar/utf8_encode.hpp>

#include <cstdint>

namespace text_scan {

// Requires pos < bytes.size(), since the lead byte is read unchecked. Either result pointer may be
// null.
std::size_t utf8_unit_length(std::string_view bytes, std::size_t pos, bool* well_formed,
                             bool* cut_off) {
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
  // These bounds apply to the second byte only. They narrow after E0 and F0 to refuse over-long
  // forms, after ED to refuse surrogates, and after F4 to stop at U+10FFFF.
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
    // Input ending inside a so far valid sequence is cut off: E2 82 at the end gives length 2.
    if (pos + i >= bytes.size()) {
      set(false, true);
      return i;
    }
    const auto b = static_cast<std::uint8_t>(bytes[pos + i]);
    if (b < lo || b > hi) {
      set(false, false);
      // The offending byte is not consumed, as it may start the next unit: E2 82 62 gives 2, and
      // 62 is then read alone.
      return i;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  set(true, false);
  return need + 1;
}

std::size_t utf8_char_count(std::string_view bytes) {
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

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  const std::size_t n = bytes.size();
  while (pos < n) {
    // Eight ASCII bytes at a time.
    while (pos + 8 <= n) {
      std::uint64_t word = 0;
      for (int i = 0; i < 8; ++i) {
        word |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[pos + i])) << (8 * i);
      }
      // A set top bit in any of the eight bytes means non-ASCII; the code below then steps up to
      // it.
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

Utf8Char utf8_decode(std::string_view bytes, std::size_t pos) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[pos + k]); };
  if (b(0) < 0x80) return {b(0), 1, true};
  bool wf = false;
  const std::size_t len = utf8_unit_length(bytes, pos, &wf);
  // A real U+FFFD in the input decodes to the same character, so only the flag tells them apart.
  if (!wf) return {0xFFFD, len, false};
  char32_t c = 0;
  switch (len) {
    case 2:
      c = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
      break;
    case 3:
      c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
      break;
    // Only length 4 gets here, because ASCII returned earlier.
    default:
      c = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
      break;
  }
  return {c, len, true};
}

void utf8_append(std::string& out, char32_t c) {
  plimbar::append_utf8(out, c);
}

std::string utf8_of(char32_t c) {
  std::string out;
  utf8_append(out, c);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: one bad byte becomes three, so the output can outgrow it.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    bool wf = false;
    const std::size_t len = utf8_unit_length(bytes, pos, &wf);
    if (wf) {
      out.append(bytes.substr(pos, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += len;
  }
  return out;
}

}  // namespace text_scan
