#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sevenz/archive.hpp"

namespace sevenz::detail {

struct AesProps {
  unsigned cycles_power = 19;
  std::vector<std::uint8_t> salt;
  std::array<std::uint8_t, 16> iv{};
};

Result<AesProps> parse_aes_props(std::span<const std::uint8_t> props);
std::vector<std::uint8_t> encode_aes_props(const AesProps& props);
// The AES-256 key for a UTF-8 password; derived keys are cached per password, salt and
// cycle count, since one derivation costs about half a million SHA-256 rounds.
std::array<std::uint8_t, 32> derive_key(const std::string& password, const AesProps& props);
std::u16string utf8_to_utf16(const std::string& text);

}  // namespace sevenz::detail
