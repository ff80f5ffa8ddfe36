#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace text_scan {

// Whether a buffer is shown as text: its first 8192 bytes are well-formed UTF-8 (a character
// cut off by the window edge is allowed), hold no zero byte, and less than 1 % control bytes.
bool looks_like_text(std::string_view bytes);

// Bytes of a hexadecimal query ("de ad BE ef"); ASCII white space except 0x0B is ignored.
// None when no digits remain, their count is odd, or anything else is in the text.
std::optional<std::vector<std::uint8_t>> parse_hex_query(std::string_view text);

}  // namespace text_scan
