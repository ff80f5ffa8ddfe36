/*
 * Converts key chords between their text form, the KeyChord value that maps are keyed by, and the
 * key press the toolkit reports. Parsing and formatting are the two text directions and share one
 * table for the spelling of named keys. KeyChord::make folds letters on the way in, so a chord
 * assembled without it can miss in a lookup. Each function works on its arguments alone, and no
 * state is kept between calls.
 */
#include "cmd/key_chord.hpp"

#include <plimbar/utf8.hpp>

#include <array>

namespace plimbar::cmd {
namespace {

// Entries must stand in the order of the NamedKey values, because named_key_name uses the value as
// an index: PageUp is 4 and finds "pageup" in slot 4.
constexpr std::array<std::pair<NamedKey, std::string_view>, 15> kNamedKeys{{
    {NamedKey::Up, "up"},
    {NamedKey::Down, "down"},
    {NamedKey::Left, "left"},
    {NamedKey::Right, "right"},
    {NamedKey::PageUp, "pageup"},
    {NamedKey::PageDown, "pagedown"},
    {NamedKey::Home, "home"},
    {NamedKey::End, "end"},
    {NamedKey::Enter, "enter"},
    {NamedKey::Escape, "escape"},
    {NamedKey::Backspace, "backspace"},
    {NamedKey::Delete, "delete"},
    {NamedKey::Tab, "tab"},
    {NamedKey::Insert, "insert"},
    {NamedKey::Space, "space"},
}};

// Decodes one UTF-8 scalar value at the start of `s`; returns it and its length.
std::optional<std::pair<char32_t, size_t>> decode_one(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const plimbar::Utf8Char c = plimbar::utf8_decode(s, 0);
  if (!c.well_formed) return std::nullopt;
  return std::pair{c.ch, c.length};
}

std::string_view trim_unicode(std::string_view s) {
  while (auto d = decode_one(s)) {
    if (!is_unicode_whitespace(d->first)) break;
    s.remove_prefix(d->second);
  }
  // From the end: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    // The tail is white space only if one character fills it exactly. Stray continuation bytes
    // fail the decoding or the length test and end the trim, so malformed text stays in place.
    auto d = decode_one(s.substr(start));
    if (!d || d->second != s.size() - start || !is_unicode_whitespace(d->first)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// An unsigned 8-bit decimal: optional '+', digits only.
std::optional<std::uint8_t> parse_u8(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `value` is at most 255 before the next multiplication and cannot
    // overflow however long the input is. Leading zeros pass: "007" gives 7.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::string_view named_key_name(NamedKey key) {
  return kNamedKeys[static_cast<size_t>(key)].second;
}

std::optional<NamedKey> named_key_from_name(std::string_view name) {
  for (const auto& [k, n] : kNamedKeys) {
    if (n == name) return k;
  }
  return std::nullopt;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string utf8_encode(char32_t c) {
  std::string out;
  plimbar::append_utf8(out, c);
  return out;
}

KeyChord KeyChord::make(ChordKey key, bool shift, bool ctrl, bool alt, bool logo) {
  // The shift flag is left as given: 'A' with shift becomes shift+a, not a bare a. Letters outside
  // ASCII keep their case.
  if (auto* c = std::get_if<char32_t>(&key); c && *c >= U'A' && *c <= U'Z') {
    *c = *c - U'A' + U'a';
  }
  return KeyChord{key, shift, ctrl, alt, logo};
}

std::size_t KeyChordHash::operator()(const KeyChord& c) const noexcept {
  // Starting from the variant's index keeps U+0005, f5 and PageDown apart, although all three
  // carry the value 5.
  std::size_t h = c.key.index();
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, char32_t>) {
          h = h * 1000003u + k;
        } else if constexpr (std::is_same_v<T, FunctionKey>) {
          h = h * 1000003u + k.number;
        } else {
          h = h * 1000003u + static_cast<std::size_t>(k);
        }
      },
      c.key);
  // Multiplying by 16 clears the low four bits, one for each modifier: shift and ctrl together add
  // 3.
  return h * 16 + (c.shift ? 1 : 0) + (c.ctrl ? 2 : 0) + (c.alt ? 4 : 0) + (c.logo ? 8 : 0);
}

std::optional<KeyChord> parse_chord(std::string_view text) {
  std::string_view rest = trim_unicode(text);
  bool shift = false, ctrl = false, alt = false, logo = false;
  // Runs until a pass strips nothing, so modifiers may come in any order: of "shift+alt+x" the
  // first pass takes "shift+" and the second "alt+". "alt++" loses its prefix and leaves "+" as
  // the key.
  for (bool again = true; again;) {
    again = false;
    for (auto [prefix, flag] : {std::pair<std::string_view, bool*>{"ctrl+", &ctrl},
                                {"alt+", &alt},
                                {"shift+", &shift},
                                {"logo+", &logo}}) {
      if (rest.starts_with(prefix)) {
        *flag = true;
        rest.remove_prefix(prefix.size());
        again = true;
      }
    }
  }
  // A failed number falls through: "f" alone ends up as the character f, while "f13" fits no later
  // form and is rejected.
  if (rest.starts_with('f')) {
    if (auto n = parse_u8(rest.substr(1)); n && *n >= 1 && *n <= 12) {
      return KeyChord::make(FunctionKey{*n}, shift, ctrl, alt, logo);
    }
  }
  if (auto named = named_key_from_name(rest)) {
    return KeyChord::make(*named, shift, ctrl, alt, logo);
  }
  if (auto d = decode_one(rest); d && d->second == rest.size()) {
    return KeyChord::make(d->first, shift, ctrl, alt, logo);
  }
  return std::nullopt;
}

std::string format_chord(const KeyChord& c) {
  std::string out;
  // The fixed order gives a chord one text however it was typed: "shift+ctrl+a" comes back as
  // "ctrl+shift+a".
  if (c.ctrl) out += "ctrl+";
  if (c.alt) out += "alt+";
  if (c.shift) out += "shift+";
  if (c.logo) out += "logo+";
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, char32_t>) {
          out += utf8_encode(k);
        } else if constexpr (std::is_same_v<T, FunctionKey>) {
          out += 'f';
          out += std::to_string(k.number);
        } else {
          out += named_key_name(k);
        }
      },
      c.key);
  return out;
}

std::optional<ChordKey> key_from_press(const ToolkitKeyPress& press) {
  const Modifiers& m = press.modifiers;
  if (!m.ctrl && !m.alt && !m.logo) {
    if (auto d = decode_one(press.text); d && d->second == press.text.size()) {
      const char32_t c = d->first;
      // Space is left to the logical key below, which turns it into NamedKey::Space; as a
      // character its text would be trimmed away by parse_chord.
      if (c > 32 && (c < 127 || c > 159)) return ChordKey(c);
    }
  }
  switch (press.logical) {
    case ToolkitKeyPress::Logical::Named:
      return press.named;
    case ToolkitKeyPress::Logical::Character:
      if (press.character == " ") return ChordKey(NamedKey::Space);
      if (auto d = decode_one(press.character)) return ChordKey(d->first);
      return std::nullopt;
    case ToolkitKeyPress::Logical::Unidentified:
      break;
  }
  return std::nullopt;
}

std::strong_ordering compare_chords(const KeyChord& a, const KeyChord& b) {
  // The order is textual, not numeric: "f10" comes before "f2".
  return format_chord(a) <=> format_chord(b);
}

}  // namespace plimbar::cmd
