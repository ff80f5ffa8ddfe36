// Feeds arbitrary text to the FTP listing parsers (Unix, DOS, MLSx), line by line, as a
// server's LIST or MLSD answer would arrive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A fixed "now" keeps runs repeatable; 2026-06-15.
  const std::time_t now = 1'781'481'600;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto unix_entry = ftpbridge::parse_unix_line(line, now);
    auto dos_entry = ftpbridge::parse_dos_line(line);
    auto either = ftpbridge::parse_list_line(line, now);
    // The combined parser is the Unix form, else the DOS form.
    if (either != (unix_entry ? unix_entry : dos_entry)) __builtin_trap();
    auto mlsx = ftpbridge::parse_mlsx_line(line);
    for (const auto* e : {&unix_entry, &dos_entry, &mlsx}) {
      // A name always comes from inside the line.
      if (*e && (*e)->name.size() > line.size()) __builtin_trap();
    }
    at = end + 1;
  }
  return 0;
}
