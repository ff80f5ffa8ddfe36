/*
 * Checks that the text of a key chord is read into one value and written back in one fixed form.
 * Texts that differ only in modifier order, repeats or outer white space must meet in the same
 * chord, because chords are compared and hashed as values. The second test builds a chord from its
 * parts and compares it with a parsed one.
 */
#include "cmd/key_chord.hpp"

#include <gtest/gtest.h>

using namespace plimbar::cmd;

TEST(KeyChord, ParseAndFormat) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: does not parse
  };
  // Modifier and key names are matched with case, while a single letter from A to Z is folded to
  // lower case. A plus after the last separator is the key itself, so "alt++" parses and "ctrl+"
  // does not.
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
  // A lone f is the letter; followed by a number from 1 to 12 it is a function key.
  EXPECT_EQ(parse_chord("f")->key, ChordKey(U'f'));
  EXPECT_EQ(parse_chord("f5")->key, ChordKey(FunctionKey{5}));
}

TEST(KeyChord, FoldingEqualityHashAndOrder) {
  auto a = KeyChord::make(U'A', true, false, false, false);
  EXPECT_EQ(a, *parse_chord("shift+a"));
  EXPECT_EQ(KeyChordHash{}(a), KeyChordHash{}(*parse_chord("shift+a")));
  // The same letter under two different modifiers must stay two chords.
  EXPECT_NE(KeyChord::make(U'a', false, true, false, false),
            KeyChord::make(U'a', false, false, true, false));
  // Modifiers weigh more than the key: alt+x comes before ctrl+a although x follows a.
  EXPECT_EQ(compare_chords(*parse_chord("alt+x"), *parse_chord("ctrl+a")),
            std::strong_ordering::less);
  EXPECT_EQ(compare_chords(*parse_chord("f1"), *parse_chord("f10")), std::strong_ordering::less);
}
