// Keys through the update step: the panels' keys, an open dialog's keys, the quit question
// and the shell line.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app_update_harness.hpp"

namespace plimbar::app {
namespace {

using cmd::ChordKey;
using cmd::FunctionKey;
using cmd::Modifiers;
using cmd::NamedKey;
using test::Harness;
using test::touch;

// Table test: each case presses one key in a fresh harness whose left cursor stands on "alpha",
// then its check reads the resulting app state.
TEST(AppKeys, KeyPressesDriveThePanels) {
  struct Case {
    const char* what;
    ChordKey key;
    Modifiers mods;
    // True stands for a key that a text field has already taken. The panels must then stay as they
    // were: captured ctrl+t leaves one tab, where the uncaptured press gives two.
    bool captured;
    std::function<void(Harness&)> check;
  };
  const Modifiers none{};
  // The flags are positional: shift first, ctrl second, alt third.
  const Modifiers shift{true, false, false, false};
  const Modifiers ctrl{false, true, false, false};
  const Modifiers alt_shift{true, false, true, false};
  const std::vector<Case> cases = {
      {"down moves the cursor", NamedKey::Down, none, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).cursor, 2u); }},
      {"tab switches sides", NamedKey::Tab, none, false,
       [](Harness& h) { EXPECT_EQ(h.app.active_side, RIGHT); }},
      {"enter opens the folder", NamedKey::Enter, none, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).path, (h.left / "alpha").string()); }},
      {"backspace goes up", NamedKey::Backspace, none, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).path, h.dir.path().string()); }},
      {"ctrl+t opens a tab", U't', ctrl, false,
       [](Harness& h) { EXPECT_EQ(h.app.tab_list(LEFT).size(), 2u); }},
      {"ctrl+w keeps the last tab", U'w', ctrl, false,
       [](Harness& h) { EXPECT_EQ(h.app.tab_list(LEFT).size(), 1u); }},
      {"a typed capital goes to quick find", U'A', shift, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).finder.quick_find, "A"); }},
      {"space marks", NamedKey::Space, none, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).selection.marked.count("alpha"), 1u); }},
      {"captured keys with modifiers are the text field's", U't', ctrl, true,
       [](Harness& h) { EXPECT_EQ(h.app.tab_list(LEFT).size(), 1u); }},
      {"captured plain keys are the text field's", NamedKey::Down, none, true,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).cursor, 1u); }},
      {"* arrives with shift and inverts marks", U'*', shift, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).selection.marked.size(), 4u); }},
      {"ctrl+\\ goes to the root", U'\\', ctrl, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).path, "/"); }},
      {"alt+shift+right shows the folder in the other panel", NamedKey::Right, alt_shift, false,
       [](Harness& h) {
         EXPECT_EQ(h.app.panel(RIGHT).path, (h.left / "alpha").string());
         // The focus moves along with the folder, so both the path and the active side have to
         // change.
         EXPECT_EQ(h.app.active_side, RIGHT);
       }},
      {"f10 quits", FunctionKey{10}, none, false,
       [](Harness& h) { EXPECT_TRUE(h.app.exit_requested()); }},
      {"f5 opens the copy dialog", FunctionKey{5}, none, false,
       [](Harness& h) {
         // ASSERT leaves the lambda here, before the next line would dereference an empty
         // optional.
         ASSERT_TRUE(h.app.dialogs.current.has_value());
         EXPECT_TRUE(std::holds_alternative<dlg::CopyMove>(*h.app.dialogs.current));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new harness for each case keeps an opened tab, a mark or an exit request from leaking into
    // the next one.
    Harness h;
    h.cursor_to(LEFT, "alpha");
    // Fixes the starting row the cursor checks count from: Down must give 2, and a captured Down
    // must leave 1.
    ASSERT_EQ(h.app.panel(LEFT).cursor, 1u);
    h.key(c.key, c.mods, c.captured);
    c.check(h);
  }
}

TEST(AppKeys, AnOpenDialogTakesItsKeys) {
  Harness h;
  h.app.dialogs.current = AlertDialog{"Title", "Body"};
  h.key(NamedKey::Down);
  EXPECT_EQ(h.app.panel(LEFT).cursor, 0u);  // commands wait while a dialog is open
  h.key(U'c', Modifiers{false, true, false, false});
  // Exactly one request also shows that the Down before it asked nothing of the window.
  ASSERT_EQ(h.app.window_requests.size(), 1u);
  EXPECT_EQ(std::get<request::SetClipboard>(h.app.window_requests[0]).text, "Title\nBody");
  h.key(NamedKey::Escape);
  EXPECT_FALSE(h.app.dialogs.current.has_value());
  // Escape closed the first alert, so another is put up to have F10 arrive while a dialog is open.
  h.app.dialogs.current = AlertDialog{"Title", "Body"};
  h.key(FunctionKey{10});  // quitting still works
  EXPECT_TRUE(h.app.exit_requested());
}

// Enter alone does not exit, so the focus starts on the answer that stays. The arrows stop at the
// ends instead of wrapping: Right, Right, Left goes 0, 1, 1, 0 and stays, while wrapping would end
// on 1 and quit.
TEST(AppKeys, TheQuitQuestionMovesItsFocusAndEnterPressesIt) {
  struct Case {
    std::vector<NamedKey> keys;
    bool exits;
  };
  const Case cases[] = {
      {{NamedKey::Enter}, false},
      {{NamedKey::Right, NamedKey::Enter}, true},
      {{NamedKey::Right, NamedKey::Right, NamedKey::Left, NamedKey::Enter}, false},
      {{NamedKey::Left, NamedKey::Right, NamedKey::Enter}, true},
      {{NamedKey::Escape}, false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.app.dialogs.current = QuitConfirmDialog{"Copying a", 0};
    for (NamedKey k : c.keys)
      h.key(k);
    // Both answers and Escape close the question; only the exit request tells them apart.
    EXPECT_FALSE(h.app.dialogs.current.has_value());
    EXPECT_EQ(h.app.exit_requested(), c.exits);
  }
}

TEST(AppKeys, CtrlEnterPutsTheCursorPathOnTheShellLine) {
  Harness h;
  touch(h.left / "it's here");
  // The panel has to list the new file before the cursor can be put on it.
  h.send(msg::ReloadSide{LEFT});
  h.settle();
  h.cursor_to(LEFT, "it's here");
  h.key(NamedKey::Enter, Modifiers{false, true, false, false});
  // Within single quotes a shell cannot escape a quote, so the name's own quote closes the string,
  // adds \' and opens it again: it's here becomes 'it'\''s here'.
  EXPECT_EQ(h.app.shell_line, "'" + h.left.string() + "/it'\\''s here'");
}

}  // namespace
}  // namespace plimbar::app
