/*
 * Pairs hexadecimal digits into bytes as they arrive, holding the first of each pair in `high`,
 * where -1 means none is waiting. White space is skipped even between the two digits, so "d e"
 * gives 13 * 16 + 14 = 222.
 */
#include "text_scan/text_scan.hpp"

namespace text_scan {

namespace {
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> parse_hex_query(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  int high = -1;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Vertical tab (0x0B) is deliberately not skipped.
    if (c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) continue;
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A digit still waiting means an odd count.
  if (high >= 0 || out.empty()) return std::nullopt;
  return out;
}

}  // namespace text_scan
