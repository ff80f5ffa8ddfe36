/*
 * Checks which query texts parse into bytes and which give no value at all.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "text_scan/text_scan.hpp"

namespace {

TEST(ParseHexQuery, Cases) {
  using Bytes = std::vector<std::uint8_t>;
  // Digits pair up across white space, so "4 f 4 b" gives 4F 4B, while an odd count such as "4f4"
  // fails. Form feed is skipped but vertical tab is refused.
  const struct {
    const char* text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"4f 4b", Bytes{0x4F, 0x4B}},
      {"4F4b", Bytes{0x4F, 0x4B}},
      {"4 f 4 b", Bytes{0x4F, 0x4B}},
      {"de ad\tbe\nef", Bytes{0xDE, 0xAD, 0xBE, 0xEF}},
      {"\r\x0c"
       "00ff\r\n",
       Bytes{0x00, 0xFF}},
      {"4f4", std::nullopt},
      {"", std::nullopt},
      {"  \t\n", std::nullopt},
      {"0x4f", std::nullopt},
      {"de\x0b"
       "ad",
       std::nullopt},
      {"g0", std::nullopt},
      {"4f,4b", std::nullopt},
      {"4f:4b", std::nullopt},
      {"\xC3\xA9"
       "00",
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_scan::parse_hex_query(c.text), c.bytes) << c.text;
}

}  // namespace
