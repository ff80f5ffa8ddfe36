#include "rar_names.hpp"

#include <vector>

#include <plimbar/utf8.hpp>
#include <plimbar/utf8_encode.hpp>
#include <plugin_protocol/vfs_path.hpp>

namespace rarwell {

void append_code_point(std::string& out, std::uint32_t cp) {
  plimbar::append_utf8(out, cp);
}

namespace {

// The three bytes of a UTF-16 surrogate written as UTF-8 (ED A0..BF 80..BF): ill-formed, but such
// a name shows one U+FFFD for the three rather than one per byte.
bool is_encoded_surrogate(std::string_view s, std::size_t pos) {
  if (pos + 3 > s.size()) return false;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[pos + k]); };
  return byte(0) == 0xED && byte(1) >= 0xA0 && byte(1) <= 0xBF && byte(2) >= 0x80 &&
         byte(2) <= 0xBF;
}

// Code points of UTF-16 units; valid pairs combine, everything else maps one to one.
std::string utf16_to_utf8(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t u = units[i];
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    append_code_point(out, u);
  }
  return out;
}

std::string_view up_to_nul(std::string_view s) {
  return s.substr(0, s.find('\0'));
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const plimbar::Utf8Char c = plimbar::utf8_decode(bytes, pos);
    if (c.well_formed) {
      out.append(bytes.substr(pos, c.length));
      pos += c.length;
    } else {
      append_code_point(out, 0xFFFD);
      pos += is_encoded_surrogate(bytes, pos) ? 3 : 1;
    }
  }
  return out;
}

std::string decode_narrow_name(std::string_view bytes) {
  bytes = up_to_nul(bytes);
  if (plimbar::is_valid_utf8(bytes)) return std::string(bytes);
  // Not UTF-8 as a whole: take every byte as a Latin-1 character.
  std::string out;
  for (char c : bytes)
    append_code_point(out, static_cast<std::uint8_t>(c));
  return out;
}

std::string decode_rar4_unicode_name(std::span<const std::uint8_t> field) {
  const std::string_view all(reinterpret_cast<const char*>(field.data()), field.size());
  const std::size_t nul = all.find('\0');
  if (nul == std::string_view::npos) return utf8_lossy(all);
  const std::string_view narrow = all.substr(0, nul);
  const std::span<const std::uint8_t> enc = field.subspan(nul + 1);
  if (enc.empty()) return decode_narrow_name(narrow);

  // The encoded form packs each character as one of four kinds, two flag bits each: a low
  // byte with high byte 0, a low byte with the shared high byte, a full 16-bit unit, or a run
  // copied from the narrow name with an optional correction added to each byte.
  std::vector<std::uint16_t> units;
  std::size_t pos = 0;
  const std::uint8_t high = enc[pos++];
  unsigned flags = 0;
  int flag_bits = 0;
  while (pos < enc.size()) {
    if (flag_bits == 0) {
      flags = enc[pos++];
      flag_bits = 8;
      if (pos > enc.size()) break;
    }
    const unsigned kind = (flags >> 6) & 3;
    flags = (flags << 2) & 0xFF;
    flag_bits -= 2;
    if (kind == 0) {
      if (pos >= enc.size()) break;
      units.push_back(enc[pos++]);
    } else if (kind == 1) {
      if (pos >= enc.size()) break;
      units.push_back(static_cast<std::uint16_t>(enc[pos++] | (high << 8)));
    } else if (kind == 2) {
      if (pos + 1 >= enc.size()) break;
      units.push_back(static_cast<std::uint16_t>(enc[pos] | (enc[pos + 1] << 8)));
      pos += 2;
    } else {
      if (pos >= enc.size()) break;
      unsigned length = enc[pos++];
      if (length & 0x80) {
        if (pos >= enc.size()) break;
        const std::uint8_t correction = enc[pos++];
        for (length = (length & 0x7F) + 2; length > 0 && units.size() < narrow.size(); --length) {
          const auto low = static_cast<std::uint8_t>(narrow[units.size()] + correction);
          units.push_back(static_cast<std::uint16_t>(low | (high << 8)));
        }
      } else {
        for (length += 2; length > 0 && units.size() < narrow.size(); --length)
          units.push_back(static_cast<std::uint8_t>(narrow[units.size()]));
      }
    }
  }
  return utf16_to_utf8(units);
}

std::string normalize_member_name(std::string_view name) {
  std::string path(name);
  for (char& c : path)
    if (c == '\\') c = '/';
  return plugin_protocol::vfs_path::normalize(path);
}

}  // namespace rarwell
