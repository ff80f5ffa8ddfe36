#include "rar_names.hpp"

#include <vector>

#include <plimbar/utf8_encode.hpp>
#include <plugin_protocol/vfs_path.hpp>

namespace rarwell {

void append_code_point(std::string& out, std::uint32_t cp) {
  plimbar::append_utf8(out, cp);
}

namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when there is none.
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::uint32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // A surrogate encoded on its own counts as one (invalid) character; append_code_point
  // turns it into one U+FFFD.
  if (cp < min || cp > 0x10FFFF) return 0;
  return len;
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
    std::uint32_t cp = 0;
    const std::size_t len = valid_sequence(bytes, pos, cp);
    if (len == 0) {
      append_code_point(out, 0xFFFD);
      ++pos;
    } else {
      append_code_point(out, cp);
      pos += len;
    }
  }
  return out;
}

std::string decode_narrow_name(std::string_view bytes) {
  bytes = up_to_nul(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = valid_sequence(bytes, pos, cp);
    if (len == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Not UTF-8 as a whole: take every byte as a Latin-1 character.
      out.clear();
      for (char c : bytes)
        append_code_point(out, static_cast<std::uint8_t>(c));
      return out;
    }
    append_code_point(out, cp);
    pos += len;
  }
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
