#pragma once
// Member names of RAR archives: decoding the stored forms into UTF-8 and turning them into
// the paths the plugin serves.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rarwell {

// Appends code point `cp` as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
void append_code_point(std::string& out, std::uint32_t cp);

// UTF-8 text with every byte that does not start a valid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A name without a Unicode form: UTF-8 when it is valid UTF-8, otherwise one code point per
// byte (Latin-1), so that the result is always valid UTF-8.
std::string decode_narrow_name(std::string_view bytes);

// RAR 4 name field of a header with the Unicode flag: "<narrow>\0<encoded UTF-16>", or plain
// UTF-8 when the field holds no NUL. Valid surrogate pairs combine; lone surrogates become
// U+FFFD. The text ends at the first NUL character.
std::string decode_rar4_unicode_name(std::span<const std::uint8_t> field);

// Backslashes become '/', then the path is normalised ("/a/b", "/" for nothing left).
std::string normalize_member_name(std::string_view name);

}  // namespace rarwell
