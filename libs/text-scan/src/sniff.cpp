#include <algorithm>
#include <cstdint>

#include "plimbar/utf8.hpp"
#include "text_scan/text_scan.hpp"

namespace text_scan {

namespace {
constexpr std::size_t SNIFF_WINDOW = 8192;
}

bool looks_like_text(std::string_view bytes) {
  if (bytes.empty()) return false;
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), SNIFF_WINDOW));
  const std::size_t n = window.size();
  std::size_t controls = 0;
  std::size_t pos = 0;
  while (pos < n) {
    const auto b = static_cast<std::uint8_t>(window[pos]);
    if (b < 0x80) {
      if (b == 0) return false;
      if (b < 0x20 && (b < 0x09 || b > 0x0D)) ++controls;
      ++pos;
      continue;
    }
    bool wf = false;
    bool cut = false;
    pos += plimbar::utf8_unit_length(window, pos, &wf, &cut);
    // A character cut off by the window edge (or the end of the file) is accepted.
    if (!wf && !cut) return false;
  }
  return controls * 100 < n;
}

}  // namespace text_scan
