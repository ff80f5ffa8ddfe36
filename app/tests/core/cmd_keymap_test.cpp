/*
 * Checks the path from command names and chord texts to the live keymap and back. A saved table is
 * laid over the defaults to give the live map, and the difference between the live map and the
 * defaults gives the table to save. Recording a chord changes the live map in place, and looking
 * up a press turns a key with its modifiers into a command. The tests keep to one rule throughout:
 * entries that cannot be used are left out and the rest still apply.
 */
#include "cmd/keymap.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "runtime/logging.hpp"

using namespace plimbar::cmd;

namespace {
// The text must parse, since the result is dereferenced without a check.
KeyChord chord(const char* text) {
  return *parse_chord(text);
}
}  // namespace

TEST(Command, NamesAndAliases) {
  struct Case {
    const char* name;
    std::optional<CommandId> id;
  };
  // Names are matched exactly, with case and without trimming. Some commands can be read under a
  // second name, and the two commands that need a payload cannot be read from a name at all.
  const Case cases[] = {
      {"cm_Copy", CommandId::Copy},
      {"cm_copy", std::nullopt},
      {" cm_Copy", std::nullopt},
      {"cm_Copy ", std::nullopt},
      {"cm_CalcDirSizes", CommandId::CountDirContent},
      {"cm_AddToSelection", CommandId::MarkPlus},
      {"cm_GoToFile", std::nullopt},
      {"cm_QuickFindChar", std::nullopt},
      {"cm_ExitApp", CommandId::ExitApp},
      {"cm_CursorUp", CommandId::CursorUp},
  };
  for (const auto& c : cases) {
    auto r = Command::from_str(c.name);
    EXPECT_EQ(r ? std::optional(r->id) : std::nullopt, c.id) << c.name;
  }
  // Pins the number of this command, so a command inserted or moved ahead of it in the enum makes
  // the test fail.
  EXPECT_EQ(static_cast<int>(CommandId::Copy), 46);
  // A command read under its second name reports its main name, so that is the one written when it
  // is saved.
  EXPECT_EQ(Command::from_str("cm_CalcDirSizes")->name(), "cm_CountDirContent");
  EXPECT_EQ(Command::go_to_file("a").name(), "cm_GoToFile");
  EXPECT_EQ(Command::quick_find_char(U'x').name(), "cm_QuickFindChar");
  // Every name except the two with a payload reads back to its own command.
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    Command c(static_cast<CommandId>(i));
    auto back = Command::from_str(c.name());
    EXPECT_EQ(back.has_value(), c.id != CommandId::GoToFile && c.id != CommandId::QuickFindChar)
        << c.name();
    if (back) {
      EXPECT_EQ(*back, c);
    }
  }
  // The payload is part of equality, so two searches for different characters are different
  // commands.
  EXPECT_NE(Command::quick_find_char(U'a'), Command::quick_find_char(U'b'));
  EXPECT_EQ(Command::go_to_file("x"), Command::go_to_file("x"));
  EXPECT_NE(Command::go_to_file("x"), Command::go_to_file("y"));
}

TEST(Keymap, DefaultsAndOverlay) {
  Keymap defaults = default_keymap();
  EXPECT_EQ(defaults.size(), 60u);
  EXPECT_EQ(defaults.at(chord("f5")), Command(CommandId::Copy));
  EXPECT_EQ(defaults.at(chord("alt++")), Command(CommandId::SelectCurrentExtension));
  EXPECT_EQ(apply_keybindings(defaults, {}), defaults);

  // Declared before the guard and the settings that hold the sink, so the stream outlives them
  // both while the sink writes to it.
  std::ostringstream log;
  plimbar::runtime::LogSettings s;
  s.console = false;
  s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto guard = plimbar::runtime::install_logging(s);

  // An empty command unbinds the chord. The entries for Ctrl+X, ctrl+x and ctrl+y cannot be used
  // and are skipped with a warning, and two spellings of ctrl+alt+k meet in one chord.
  Keymap live = apply_keybindings(defaults, {{"f5", ""},
                                             {"ctrl+f5", "cm_Copy"},
                                             {"Ctrl+X", "cm_Copy"},
                                             {"ctrl+x", "cm_Nope"},
                                             {"ctrl+y", "cm_QuickFindChar"},
                                             {"alt+ctrl+k", "cm_About"},
                                             {"ctrl+alt+k", "cm_SyncDirs"},
                                             {"ctrl+g", "cm_CalcDirSizes"}});
  EXPECT_FALSE(live.contains(chord("f5")));
  EXPECT_EQ(live.at(chord("ctrl+f5")), Command(CommandId::Copy));
  EXPECT_EQ(live.at(chord("ctrl+alt+k")), Command(CommandId::SyncDirs));  // later text wins
  EXPECT_FALSE(live.contains(chord("ctrl+x")));
  std::string text = log.str();
  EXPECT_NE(text.find("WARN plimbar::cmd::keymap: ignoring unparseable keybinding chord=Ctrl+X"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ignoring keybinding for unknown command command=cm_Nope"),
            std::string::npos);
  EXPECT_NE(text.find("command=cm_QuickFindChar"), std::string::npos);

  Keybindings saved = keybindings_from_keymap(live);
  // The saved form is normalised: only the fixed spelling of ctrl+alt+k is left, cm_CalcDirSizes
  // is written under its main name, and the skipped entries are gone.
  EXPECT_EQ(saved, (Keybindings{{"f5", ""},
                                {"ctrl+f5", "cm_Copy"},
                                {"ctrl+alt+k", "cm_SyncDirs"},
                                {"ctrl+g", "cm_CountDirContent"}}));
  EXPECT_EQ(apply_keybindings(defaults, saved), live);  // the difference reproduces the map
  EXPECT_TRUE(keybindings_from_keymap(defaults).empty());
}

TEST(Keymap, Recording) {
  Keymap live = default_keymap();
  // The three attempts fail for different reasons, and the comparison after them shows that none
  // changed the map. Plain escape cancels even for a known command, and a no-break space is
  // refused although ctrl is held.
  EXPECT_EQ(record_chord(live, "cm_Copy", chord("escape")), RecordOutcome::Cancelled);
  EXPECT_EQ(record_chord(live, "cm_Nope", chord("ctrl+k")), RecordOutcome::UnknownCommand);
  EXPECT_EQ(record_chord(live, "cm_Copy", KeyChord::make(U'\u00a0', false, true, false, false)),
            RecordOutcome::Refused);
  EXPECT_EQ(live, default_keymap());

  EXPECT_EQ(record_chord(live, "cm_Copy", chord("ctrl+k")), RecordOutcome::Recorded);
  // Copy gave up F5 when it took ctrl+k, so the table needs an empty entry to keep that default
  // away.
  EXPECT_EQ(keybindings_from_keymap(live), (Keybindings{{"f5", ""}, {"ctrl+k", "cm_Copy"}}));
  // Recording takes every other chord of the command away.
  EXPECT_EQ(record_chord(live, "cm_Delete", chord("shift+escape")), RecordOutcome::Recorded);
  // Delete has two default chords, and both must go when a new one is recorded.
  EXPECT_FALSE(live.contains(chord("f8")));
  EXPECT_FALSE(live.contains(chord("delete")));
  EXPECT_EQ(live.at(chord("shift+escape")), Command(CommandId::Delete));
  // A chord that had another command moves to the recorded one.
  EXPECT_EQ(record_chord(live, "cm_About", chord("ctrl+k")), RecordOutcome::Recorded);
  // Copy had already lost F5, so with ctrl+k taken away it is left without a chord.
  EXPECT_EQ(live.at(chord("ctrl+k")), Command(CommandId::About));
}

TEST(Keymap, KeyLookup) {
  Keymap live = default_keymap();
  struct Case {
    ChordKey key;
    Modifiers mods;
    std::optional<Command> command;
  };
  // A printable character typed without ctrl that matches no chord starts a quick search and keeps
  // its case, so shift with A searches for the capital. With ctrl held, for a control character or
  // for a named key, an unmatched press gives no command.
  const Case cases[] = {
      {FunctionKey{5}, {}, Command(CommandId::Copy)},
      {U'*', {.shift = true}, Command(CommandId::MarkInvert)},  // retried without shift
      {U'A', {.shift = true}, Command::quick_find_char(U'A')},  // as it arrived
      {U'c', {.ctrl = true}, Command(CommandId::CopyFullNamesToClip)},
      {U'q', {.ctrl = true}, std::nullopt},
      {U'\x7f', {}, std::nullopt},
      {NamedKey::PageUp, {.alt = true}, std::nullopt},
      {U'\u00e9', {}, Command::quick_find_char(U'\u00e9')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(command_for_key(live, c.key, c.mods), c.command);
  live.erase(chord("f5"));
  // An unbound function key has no quick search to fall back on, so it gives nothing.
  EXPECT_EQ(command_for_key(live, FunctionKey{5}, {}), std::nullopt);
}
