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

// A key press as the GUI toolkit reports it, reduced to what the key-press message needs.
struct ToolkitKeyPress {
  enum class Logical {
    Named,         // a key with a name of its own; `named` says which, or nothing for keys
                   // that never make a chord (modifiers, Caps Lock, F13 and above, media keys)
    Character,     // a key that types; `character` is its string
    Unidentified,  // the toolkit could not tell
  };
  Modifiers modifiers;
  std::string text;  // the text the press types (UTF-8), often empty
  Logical logical = Logical::Unidentified;
  std::optional<ChordKey> named;  // NamedKey or FunctionKey, for Logical::Named
  std::string character;          // UTF-8, for Logical::Character
};

// The key of a key press, or nothing when the press makes no key-press message. Without
// ctrl, alt or logo a single typed character (above U+0020, outside U+007F to U+009F) is the
// key, so Shift with 8 gives '*'; otherwise the logical key decides, a lone space being the
// named key `space`.
std::optional<ChordKey> key_from_press(const ToolkitKeyPress& press);

// Unicode White_Space.
bool is_unicode_whitespace(char32_t c);
// UTF-8 of one scalar value.
std::string utf8_encode(char32_t c);

}  // namespace plimbar::cmd
