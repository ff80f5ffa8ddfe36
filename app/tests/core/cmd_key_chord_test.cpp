/*
 * Covers the two ways a chord comes about: from text, as in a saved key table, and from a key
 * press reported by the toolkit. Text is parsed into a value with one fixed written form, which
 * must parse back to the same value. Presses are reduced to a single key, or to none when nothing
 * usable was pressed. Equality, hash and order are checked as well, since keymaps look chords up
 * by value.
 */
#include "cmd/key_chord.hpp"

#include <gtest/gtest.h>

using namespace plimbar::cmd;

TEST(KeyChord, ParseAndFormat) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: does not parse
  };
  // The written order is ctrl, alt, shift, logo, whatever order was typed. Function numbers run
  // from 1 to 12, and a leading zero or plus before the number is accepted, so "f05" and "f+5"
  // both give f5. Spaces are dropped at the ends only, so "ctrl + t" is refused.
  const Case cases[] = {
      {"ctrl+shift+tab", "ctrl+shift+tab"},
      {"shift+ctrl+tab", "ctrl+shift+tab"},
      {"  shift+ctrl+tab  ", "ctrl+shift+tab"},
      {"\xe2\x80\x83"
       "f5\t",
       "f5"},  // Unicode white space is trimmed too
      {"alt+shift+enter", "alt+shift+enter"},
      {"logo+shift+alt+ctrl+x", "ctrl+alt+shift+logo+x"},
      {"ctrl+ctrl+x", "ctrl+x"},
      {"ctrl+T", "ctrl+t"},
      {"Ctrl+T", nullptr},
      {"CTRL+t", nullptr},
      {"F5", nullptr},
      {"Escape", nullptr},
      {"ctrl + t", nullptr},
      {"f1", "f1"},
      {"f12", "f12"},
      {"f0", nullptr},
      {"f13", nullptr},
      {"f256", nullptr},
      {"f05", "f5"},
      {"f+5", "f5"},
      {"f", "f"},
      {"+", "+"},
      {"alt++", "alt++"},
      {"-", "-"},
      {"*", "*"},
      {"ctrl+\\", "ctrl+\\"},
      {"ctrl+", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"shift+\xc3\x89", "shift+\xc3\x89"},  // no folding outside A to Z
      {"space", "space"},
      {"pagedown", "pagedown"},
      {"ab", nullptr},
  };
  for (const auto& c : cases) {
    auto chord = parse_chord(c.text);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(chord) << '"' << c.text << '"';
      continue;
    }
    ASSERT_TRUE(chord) << '"' << c.text << '"';
    EXPECT_EQ(format_chord(*chord), c.formatted);
    EXPECT_EQ(parse_chord(format_chord(*chord)), chord) << c.formatted;  // round trip
  }
  EXPECT_EQ(parse_chord("f")->key, ChordKey(U'f'));
  EXPECT_EQ(parse_chord("f5")->key, ChordKey(FunctionKey{5}));
}

TEST(KeyChord, FoldingEqualityHashAndOrder) {
  // The first flag is shift. The capital is folded when the chord is made, so it equals the parsed
  // shift+a, and equal chords must also hash alike to be found in a hash table.
  auto a = KeyChord::make(U'A', true, false, false, false);
  EXPECT_EQ(a, *parse_chord("shift+a"));
  EXPECT_EQ(KeyChordHash{}(a), KeyChordHash{}(*parse_chord("shift+a")));
  EXPECT_NE(KeyChord::make(U'a', false, true, false, false),
            KeyChord::make(U'a', false, false, true, false));
  EXPECT_EQ(compare_chords(*parse_chord("alt+x"), *parse_chord("ctrl+a")),
            std::strong_ordering::less);
  EXPECT_EQ(compare_chords(*parse_chord("f1"), *parse_chord("f10")), std::strong_ordering::less);
}

// The typed text is preferred for a character key, but only if neither ctrl nor alt is held and
// the text is exactly one character that is no control character. Otherwise the key's own string
// decides.
TEST(KeyChord, KeyFromToolkitPress) {
  using L = ToolkitKeyPress::Logical;
  const Modifiers none{};
  const Modifiers shift{.shift = true};
  const Modifiers ctrl{.ctrl = true};
  const Modifiers alt_shift{.shift = true, .alt = true};
  struct Case {
    const char* name;
    ToolkitKeyPress press;
    std::optional<ChordKey> key;
  };
  // Each press lists the modifiers, the typed text, the kind of key, the named key and the key's
  // own string. Shift with 8 gives the star from the typed text, while alt with shift gives a from
  // the key string although another letter was typed. A named key without a name gives no key.
  const Case cases[] = {
      {"typed letter", {none, "a", L::Character, {}, "a"}, ChordKey(U'a')},
      {"shift with a letter types the capital", {shift, "A", L::Character, {}, "a"}, U'A'},
      {"shift with 8 types a star", {shift, "*", L::Character, {}, "8"}, U'*'},
      {"ctrl ignores the control text", {ctrl, "\x03", L::Character, {}, "c"}, U'c'},
      {"alt ignores the typed text", {alt_shift, "\xc3\xa6", L::Character, {}, "a"}, U'a'},
      {"space bar is the named key", {none, " ", L::Character, {}, " "}, NamedKey::Space},
      {"non-ASCII typed character", {none, "\xc3\xa9", L::Character, {}, "\xc3\xa9"}, U'\u00e9'},
      {"C1 control text falls back to the key", {none, "\xc2\x85", L::Character, {}, "x"}, U'x'},
      {"two typed characters fall back", {none, "ab", L::Character, {}, "b"}, U'b'},
      {"enter", {none, "\r", L::Named, NamedKey::Enter, ""}, NamedKey::Enter},
      {"escape", {shift, "\x1b", L::Named, NamedKey::Escape, ""}, NamedKey::Escape},
      {"f5", {none, "", L::Named, FunctionKey{5}, ""}, FunctionKey{5}},
      {"f13, caps lock, shift alone", {shift, "", L::Named, std::nullopt, ""}, std::nullopt},
      {"character key with an empty string", {ctrl, "", L::Character, {}, ""}, std::nullopt},
      {"unidentified key", {none, "", L::Unidentified, {}, ""}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_from_press(c.press), c.key) << c.name;
}
