#pragma once
// Key chords: one key with the modifiers held, and their text form ("ctrl+shift+tab", "f5").
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plimbar::cmd {

enum class NamedKey : std::uint8_t {
  Up = 0,
  Down = 1,
  Left = 2,
  Right = 3,
  PageUp = 4,
  PageDown = 5,
  Home = 6,
  End = 7,
  Enter = 8,
  Escape = 9,
  Backspace = 10,
  Delete = 11,
  Tab = 12,
  Insert = 13,
  Space = 14,
};

std::string_view named_key_name(NamedKey key);
std::optional<NamedKey> named_key_from_name(std::string_view name);

struct FunctionKey {
  std::uint8_t number = 1;  // 1 to 12
  bool operator==(const FunctionKey&) const = default;
};

// A character (one Unicode scalar value), a function key or a named key.
using ChordKey = std::variant<char32_t, FunctionKey, NamedKey>;

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool logo = false;
  bool empty() const { return !shift && !ctrl && !alt && !logo; }
  bool operator==(const Modifiers&) const = default;
};

struct KeyChord {
  ChordKey key;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool logo = false;

  // Every chord is built here: a character key 'A' to 'Z' is folded to lower case.
  static KeyChord make(ChordKey key, bool shift, bool ctrl, bool alt, bool logo);
  static KeyChord make(ChordKey key, Modifiers m) {
    return make(key, m.shift, m.ctrl, m.alt, m.logo);
  }
  Modifiers modifiers() const { return {shift, ctrl, alt, logo}; }
  bool operator==(const KeyChord&) const = default;
};

struct KeyChordHash {
  std::size_t operator()(const KeyChord& c) const noexcept;
};

std::optional<KeyChord> parse_chord(std::string_view text);
std::string format_chord(const KeyChord& chord);
// Orders chords by their text forms, byte by byte.
std::strong_ordering compare_chords(const KeyChord& a, const KeyChord& b);

// Unicode White_Space.
bool is_unicode_whitespace(char32_t c);
// UTF-8 of one scalar value.
std::string utf8_encode(char32_t c);

}  // namespace plimbar::cmd
