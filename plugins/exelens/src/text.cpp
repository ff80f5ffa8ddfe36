#include "text.hpp"

namespace exelens {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed; `bad` gets
// the length of its maximal ill-formed prefix (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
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
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over plain ASCII.
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    }
    if (i == s.size()) {
      break;
    }
    std::size_t bad;
    std::size_t n = sequence_length(s, i, bad);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

void append_lossy(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    std::size_t n = sequence_length(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

std::size_t append_escaped(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t chars = 0;
  std::size_t i = 0;
  std::size_t run = 0;  // start of the current stretch copied as is
  auto escape = [&](unsigned value) {
    out += '\\';
    out += 'x';
    out += HEX[value >> 4];
    out += HEX[value & 0xF];
    chars += 4;
  };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) {
      out.append(s.data() + run, i - run);
      escape(b);
      ++i;
      run = i;
      continue;
    }
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out.append(s.data() + run, i - run);
      escape(static_cast<unsigned char>(s[i + 1]));
      i += 2;
      run = i;
      continue;
    }
    if ((b & 0xC0) != 0x80) {
      ++chars;
    }
    ++i;
  }
  out.append(s.data() + run, i - run);
  return chars;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  return n;
}

}  // namespace exelens
