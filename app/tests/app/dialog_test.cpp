// The dialog layer through the update step with the manual executor: messages, keys, the size
// rule, execution and its background tasks on real temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/app_state.hpp"
#include "app/dialog_execute.hpp"
#include "app_harness.hpp"
#include "runtime/executor.hpp"
#include "test_env.hpp"
#include "vfs/local_vfs.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace pm = panel::msg;
using cmd::NamedKey;

using test::read;

// A window state over two real folders (a.txt and b.txt on the left, a.txt on the right), its
// tasks run by hand.
class Dialogs : public test::AppHarness {
 public:
  // options() is static, so it can run while the base class is still being built and no part of
  // Dialogs exists yet.
  Dialogs() : AppHarness(options()) {}

  // The key goes in as a message, like a real press. When a dialog answers it with a task that
  // delivers a message, the test has to call settle() before that message is handled.
  void key(NamedKey k) { send(msg::KeyPressed{k, {}, false}); }
  // The messages a task delivers, without handling them.
  std::vector<AppMessage> delivered(AppTask t) {
    // The messages are handed back and not sent to the window, so the state stays as the key or
    // update step left it. Tests use this to look at what Enter would deliver while the dialog is
    // still open.
    exec.run(std::move(t));
    return exec.run_jobs();
  }
  // Needs an open dialog, since an empty current is dereferenced unchecked; a dialog of another
  // type makes std::get throw and fails the test. The reference points into current, so it must
  // not be used after another dialog is assigned.
  template <class T>
  T& open() {
    return std::get<T>(*app.dialogs.current);
  }
  // A copy of a.txt onto the right side, where a.txt exists: parked behind a conflict question.
  void park_conflict() {
    // ReplaceMode::Never together with the existing right-hand a.txt is what leads to the
    // question; the copy waits in jobs.parked_copy until the question is answered.
    exec.run(app.queue_transfer(
        false, {{(left / "a.txt").string(), (right / "a.txt").string(), ops::ReplaceMode::Never}},
        LEFT, RIGHT));
    // A failed ASSERT leaves this helper but not the calling test, which then goes on without the
    // parked copy.
    ASSERT_TRUE(app.jobs.parked_copy);
    ASSERT_TRUE(std::holds_alternative<dlg::Conflict>(*app.dialogs.current));
  }

 private:
  static test::HarnessOptions options() {
    test::HarnessOptions o;
    o.prepare = [](test::AppHarness& h) {
      // The content tells the files apart after a rename: RenameValidation finds "a" in b.txt and
      // so knows that a.txt replaced it.
      std::ofstream(h.left / "a.txt") << "a";
      std::ofstream(h.left / "b.txt") << "b";
      std::ofstream(h.right / "a.txt") << "old";
    };
    o.write_first_save = true;
    return o;
  }
};

// Gives nullopt for no message, for two or more, and for a single message of another kind. A test
// that asserts the result therefore also checks that exactly one message came out.
std::optional<DialogMessage> dialog_message(const std::vector<AppMessage>& out) {
  if (out.size() != 1) return std::nullopt;
  if (const auto* d = std::get_if<msg::Dialog>(&out[0])) return d->message;
  return std::nullopt;
}

// The model ----------------------------------------------------------------------------------

TEST(DialogModel, SizeRule) {
  const std::map<std::string, config::DialogSize> none;
  struct Case {
    float w, h;
    config::DialogSize want;
  };
  // The first case is 82% of the width and 85% of the height. The same shares of 400x300 would be
  // 328x255, which is raised to 440x340, and of 2000x2000 they would be 1640x1700, which is cut to
  // 1100x1400.
  const Case cases[] = {
      {1000, 700, {820, 595}}, {400, 300, {440, 340}}, {2000, 2000, {1100, 1400}}};
  for (const auto& c : cases)
    EXPECT_EQ(dialog_size(DialogKind::Search, none, c.w, c.h), c.want) << c.w;
  // A saved size is used as saved, even below the minimum; other kinds keep the rule.
  const std::map<std::string, config::DialogSize> saved{{"search", {300, 200}}};
  EXPECT_EQ(dialog_size(DialogKind::Search, saved, 1000, 700), (config::DialogSize{300, 200}));
  EXPECT_EQ(dialog_size(DialogKind::Settings, saved, 1000, 700), (config::DialogSize{820, 595}));
  // The key is the name a kind has in the map of saved sizes, as "search" is above, so a changed
  // key no longer finds sizes saved under the old one.
  EXPECT_EQ(dialog_kind_key(DialogKind::MultiRename), "multirename");
}

// The result is the direct child of the folder on the way to the path: /home/u/x for
// /home/u/x/y/z. A path outside the folder comes back whole, and a slash at the folder's end makes
// no difference.
TEST(DialogModel, EntryUnderFolder) {
  EXPECT_EQ(entry_under_folder("/home/u", "/home/u/x/y/z"), "/home/u/x");
  EXPECT_EQ(entry_under_folder("/home/u", "/home/u/w"), "/home/u/w");
  EXPECT_EQ(entry_under_folder("/home/u", "/tmp/x"), "/tmp/x");
  EXPECT_EQ(entry_under_folder("/home/u/", "/home/u/w/v"), "/home/u/w");
}

TEST(DialogModel, OctalAndBits) {
  Dialogs h;
  h.app.dialogs.current = dlg::Attributes{{"/x"}, "0644", std::nullopt, 0644, {}};
  // Toggling flips the bit in the mode and rewrites the text from it: 0644 with 0100 flipped is
  // 0744, shown as "0744".
  h.dialog_msg(dmsg::Attributes{attributes_msg::ToggleBits{0100}});
  EXPECT_EQ(h.open<dlg::Attributes>().mode, 0744u);
  EXPECT_EQ(h.open<dlg::Attributes>().octal, "0744");
  struct Case {
    std::string text;
    std::uint32_t mode;
  };
  // The order matters, because the dialog is kept from case to case. "17777" is cut to 07777, and
  // "9" is no octal digit, so the mode stays at the 07777 of the case before. The text remains as
  // typed each time, even when it gives no new mode.
  const Case cases[] = {{"755", 0755}, {"0000", 0}, {"17777", 07777}, {"9", 07777}};
  for (const auto& c : cases) {
    h.dialog_msg(dmsg::Attributes{attributes_msg::OctalChanged{c.text}});
    EXPECT_EQ(h.open<dlg::Attributes>().mode, c.mode) << c.text;
    EXPECT_EQ(h.open<dlg::Attributes>().octal, c.text);
  }
}

TEST(DialogModel, MessagesForADialogNotOpenChangeNothing) {
  Dialogs h;
  h.app.dialogs.current = dlg::Alert{"t", "b"};
  h.dialog_msg(dmsg::TextInput{"typed"});
  h.dialog_msg(dmsg::Attributes{attributes_msg::ToggleBits{0100}});
  h.dialog_msg(dmsg::Search{search_msg::MaskChanged{"*.txt"}});
  ASSERT_TRUE(h.app.dialogs.current);
  EXPECT_EQ(h.open<dlg::Alert>().title, "t");
  // A text input goes to the open dialog's own field.
  h.app.dialogs.current = dlg::Mkdir{h.left.string(), "", h.app.dialog_origin(LEFT)};
  // The spaces are kept while typing; a folder name is trimmed when the dialog is confirmed, as
  // MkdirTrimsAndRevealsTheNewFolder shows.
  h.dialog_msg(dmsg::TextInput{" new "});
  EXPECT_EQ(h.open<dlg::Mkdir>().name, " new ");
  // Confirming with nothing open does nothing.
  h.app.dialogs.current.reset();
  EXPECT_TRUE(h.app.confirm_dialog().is_none());
}

TEST(DialogModel, ResizeEndSavesOnceResizedNever) {
  Dialogs h;
  const std::string before = read(h.settings);
  h.app.dialogs.current = dlg::Search{};
  for (float w : {500.0f, 520.0f, 540.0f}) {
    // update() is called directly so that the returned task can be inspected: a resize step
    // changes the size in the config but asks for no work.
    AppTask t = h.app.update(msg::Dialog{dmsg::Resized{DialogKind::Search, w, 400}});
    EXPECT_TRUE(t.is_none());
  }
  EXPECT_EQ(h.app.config.dialog_sizes.at("search"), (config::DialogSize{540, 400}));
  // Two full save intervals pass, so a delayed save started by the resizing would have come due
  // and changed the file.
  h.advance(CONFIG_SAVE_INTERVAL * 2);
  h.settle();
  EXPECT_EQ(read(h.settings), before);
  h.dialog_msg(dmsg::ResizeEnd{DialogKind::Search, 560, 410});
  // The first settle lets the update's own work finish, the advance moves the clock past the save
  // interval, and the second settle runs what came due by then.
  h.settle();
  h.advance(CONFIG_SAVE_INTERVAL * 2);
  h.settle();
  // The file is parsed again because app.config already holds the new size and would not prove
  // that it was written.
  const auto written = config::parse_config(read(h.settings));
  ASSERT_TRUE(written);
  ASSERT_TRUE(written->dialog_sizes.contains("search"));
  EXPECT_EQ(written->dialog_sizes.at("search"), (config::DialogSize{560, 410}));
}

// Cancel, Close, Escape and what waits behind a dialog -----------------------------------------

TEST(DialogHandling, CancelCloseAndEscapeDropTheParks) {
  struct Case {
    const char* name;
    std::function<void(Dialogs&)> act;
    bool closes_parks;
  };
  const std::vector<Case> cases = {
      {"Cancel", [](Dialogs& h) { h.dialog_msg(dmsg::Cancel{}); }, true},
      {"ConflictChoice cancel", [](Dialogs& h) { h.dialog_msg(dmsg::ConflictChoice{255}); }, true},
      {"Escape", [](Dialogs& h) { h.send(msg::Command{cmd::Command{cmd::CommandId::Escape}}); },
       true},
      {"Conflict Enter on its cancel button",
       [](Dialogs& h) {
         // Choices 0 to 3 come before the cancel button, which makes it 4. Enter there delivers a
         // Cancel message, so the dialog closes once settle() has handled it.
         h.open<dlg::Conflict>().focus = 4;
         h.key(NamedKey::Enter);
         h.settle();
       },
       true},
  };
  for (const auto& c : cases) {
    // Each case gets a new window, so a park or dialog left by one cannot affect the next.
    Dialogs h;
    h.park_conflict();
    // Set by hand after the conflict is parked, so both parks exist at once. The request is never
    // meant to run, and the check on jobs.running shows that dropping one park does not start the
    // other.
    h.app.jobs.parked_request = ParkedRequest{ops::request::Delete{{"/nowhere"}, true}, 0};
    c.act(h);
    EXPECT_FALSE(h.app.dialogs.current) << c.name;
    EXPECT_FALSE(h.app.jobs.parked_copy) << c.name;
    // A pack request waiting for its link scan is behind no question: it stays.
    EXPECT_TRUE(h.app.jobs.parked_request) << c.name;
    EXPECT_FALSE(h.app.jobs.running) << c.name;
  }
}

// The parked pack request goes with its own links question, whichever way that question ends;
// another dialog ending while the question is not open leaves the request alone.
TEST(DialogHandling, OnlyTheLinksQuestionDropsTheParkedPackRequest) {
  struct Case {
    const char* name;
    bool links_question;  // the question is open, else an alert
    std::function<void(Dialogs&)> act;
    bool dropped;
  };
  const auto cancel = [](Dialogs& h) { h.dialog_msg(dmsg::Cancel{}); };
  const auto escape = [](Dialogs& h) {
    h.send(msg::Command{cmd::Command{cmd::CommandId::Escape}});
  };
  // Left brings the focus to 0, the cancel button, where further presses would also leave it.
  // Enter then closes the question without a settle().
  const auto enter_on_cancel = [](Dialogs& h) {
    h.key(NamedKey::Left);
    h.key(NamedKey::Enter);
  };
  // A conflict question of another transfer takes the links question's place.
  const auto replaced = [](Dialogs& h) {
    // The Cancel that follows ends the conflict question, not the links question. It does not drop
    // the request, as the last case shows, so in the links case the request must go because its
    // question was replaced.
    h.park_conflict();
    h.dialog_msg(dmsg::Cancel{});
  };
  const std::vector<Case> cases = {
      {"links: Cancel", true, cancel, true},
      {"links: Escape", true, escape, true},
      {"links: Enter on Cancel", true, enter_on_cancel, true},
      {"links: replaced by a question", true, replaced, true},
      {"alert: Cancel", false, cancel, false},
      {"alert: Escape", false, escape, false},
      {"alert: Enter", false,
       [](Dialogs& h) {
         h.key(NamedKey::Enter);  // delivers Close
         h.settle();
       },
       false},
      {"conflict: Cancel", false, replaced, false},
  };
  for (const auto& c : cases) {
    Dialogs h;
    if (c.links_question)
      h.app.dialogs.current = dlg::PackSymlinks{{"/l"}, 1, 1};
    else
      h.app.dialogs.current = dlg::Alert{"title", "body"};
    // The request is put in after the dialog, with no real scan behind it; the test looks at
    // whether it is still there when the dialog has ended.
    h.app.jobs.parked_request = ParkedRequest{ops::request::Delete{{"/nowhere"}, true}, 0, 7};
    c.act(h);
    EXPECT_FALSE(h.app.dialogs.current) << c.name;
    EXPECT_EQ(h.app.jobs.parked_request.has_value(), !c.dropped) << c.name;
    EXPECT_FALSE(h.app.jobs.running) << c.name;
  }
}

TEST(DialogHandling, ConflictAnswerQueuesTheParkedCopy) {
  Dialogs h;
  h.park_conflict();
  h.open<dlg::Conflict>().focus = 2;
  h.key(NamedKey::Enter);  // delivers ConflictChoice 2 (overwrite)
  h.settle();
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_FALSE(h.app.jobs.parked_copy);
  EXPECT_TRUE(h.app.jobs.running);
}

TEST(DialogHandling, EditorSetupCancelBecomesAnAlert) {
  Dialogs h;
  h.app.dialogs.current = dlg::EditorSetup{"/f.xyz", "text/x-odd", ""};
  h.dialog_msg(dmsg::Cancel{});
  ASSERT_TRUE(h.app.dialogs.current);
  // The alert has to name the file type; the wording around it is left free.
  EXPECT_NE(h.open<dlg::Alert>().body.find("text/x-odd"), std::string::npos);
}

// Keys ---------------------------------------------------------------------------------------

TEST(DialogKeys, FocusMovesWithinRange) {
  struct Case {
    Dialog dialog;
    std::uint8_t last;
  };
  const std::vector<Case> cases = {
      {dlg::RenameConflict{"/a", "/b", 1, {}}, 1}, {dlg::Delete{{"/a"}, false, 1, {}}, 1},
      {dlg::QuitConfirm{"Copy a", 0}, 1},          {dlg::CopyMove{{"/a"}, "/b", false, 1, {}}, 1},
      {dlg::PackSymlinks{{"/l"}, 1, 1}, 1},        {dlg::Conflict{"/t", 0, 1, 2}, 4},
  };
  // Reads the focus of whichever dialog is held. One without a focus field gives -1, which matches
  // no expected value, so such a dialog in the table would fail and not pass by accident.
  auto focus = [](const Dialog& d) {
    return std::visit(
        [](const auto& r) -> int {
          if constexpr (requires { r.focus; })
            return r.focus;
          else
            return -1;
        },
        d);
  };
  for (const auto& c : cases) {
    Dialogs h;
    h.app.dialogs.current = c.dialog;
    // Six presses are more than the longest row of buttons needs (four steps from 0 to 4), so the
    // focus is pushed against the end and must stop there without wrapping.
    for (int i = 0; i < 6; ++i) {
      // The optional says whether the dialog took the key. The task in it can be ignored here
      // because the focus has already moved when the call returns.
      auto t = h.app.dialog_key_task(NamedKey::Left);
      ASSERT_TRUE(t);  // the key is used even when the focus cannot move
    }
    EXPECT_EQ(focus(*h.app.dialogs.current), 0);
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(h.app.dialog_key_task(NamedKey::Right));
    EXPECT_EQ(focus(*h.app.dialogs.current), c.last);
  }
}

TEST(DialogKeys, EnterPerDialog) {
  Dialogs h;
  // Conflict: focus 0..3 answer with that choice, 4 cancels.
  for (std::uint8_t f : {0, 1, 2, 3, 4}) {
    // The dialog is set anew for each focus because delivered() handles no message, so nothing
    // closes the one before.
    h.app.dialogs.current = dlg::Conflict{"/t", 0, 3, f};
    auto t = h.app.dialog_key_task(NamedKey::Enter);
    ASSERT_TRUE(t);
    auto m = dialog_message(h.delivered(std::move(*t)));
    ASSERT_TRUE(m);
    if (f == 4)
      EXPECT_TRUE(std::holds_alternative<dmsg::Cancel>(*m));
    else
      EXPECT_EQ(std::get<dmsg::ConflictChoice>(*m).choice, f);
  }
  // Alert: Close. MultiRename: Confirm.
  h.app.dialogs.current = dlg::Alert{"t", "b"};
  auto m = dialog_message(h.delivered(std::move(*h.app.dialog_key_task(NamedKey::Enter))));
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<dmsg::Close>(*m));
  h.app.dialogs.current = dlg::MultiRename{};
  m = dialog_message(h.delivered(std::move(*h.app.dialog_key_task(NamedKey::Enter))));
  ASSERT_TRUE(m);
  EXPECT_TRUE(
      std::holds_alternative<multi_rename_msg::Confirm>(std::get<dmsg::MultiRename>(*m).message));
  // Help closes at once.
  h.app.dialogs.current = dlg::Help{};
  // No message is needed here: the dialog is gone when the call returns, unlike Alert, whose Enter
  // delivers Close.
  ASSERT_TRUE(h.app.dialog_key_task(NamedKey::Enter));
  EXPECT_FALSE(h.app.dialogs.current);
  // Not used: empty lists, a running search, a download under way.
  for (Dialog d : std::vector<Dialog>{
           dlg::Bookmarks{}, dlg::NetworkShares{},
           dlg::Search{.results = {"/r"}, .status = search_status::Running{}}, dlg::Search{},
           dlg::UpdateAvailable{"2", "", update_status::Downloading{}}}) {
    h.app.dialogs.current = d;
    // An empty optional means the dialog did not use the key, which differs from a used key whose
    // task has nothing to do.
    EXPECT_FALSE(h.app.dialog_key_task(NamedKey::Enter)) << d.index();
  }
  // Delete with focus 0 closes without deleting.
  std::ofstream(h.left / "keep.txt") << "k";
  h.app.dialogs.current =
      dlg::Delete{{(h.left / "keep.txt").string()}, true, 0, h.app.dialog_origin(LEFT)};
  h.key(NamedKey::Enter);
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_TRUE(fs::exists(h.left / "keep.txt"));
}

TEST(DialogKeys, QuitQuestionEnter) {
  Dialogs h;
  h.app.dialogs.current = dlg::QuitConfirm{"", 0};
  h.key(NamedKey::Enter);  // Wait
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_FALSE(h.app.exit_requested());
  // The first Enter closed the question, so it is opened again. Right then moves the focus from 0
  // to 1, the button that quits.
  h.app.dialogs.current = dlg::QuitConfirm{"", 0};
  h.key(NamedKey::Right);
  h.key(NamedKey::Enter);  // no job runs any more: quits at once
  EXPECT_TRUE(h.app.exit_requested());
}

TEST(DialogKeys, ListSelectionAndScroll) {
  Dialogs h;
  std::vector<config::Bookmark> marks(10);
  h.app.dialogs.current = dlg::Bookmarks{marks, 0};
  // The values are the offset, the height of the view and the height of a row, so 100 / 20 gives
  // the five rows.
  h.app.dialogs.list_scroll = {0, 100, 20};  // five rows visible
  ASSERT_TRUE(h.app.dialog_key_task(NamedKey::Up));
  EXPECT_EQ(h.open<dlg::Bookmarks>().selected, 0u);
  // Up at row 0 stayed there, so five presses reach row 5. Its bottom is at 6 * 20 = 120, and 120
  // - 100 gives the offset of 20.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(h.app.dialog_key_task(NamedKey::Down));
  EXPECT_EQ(h.open<dlg::Bookmarks>().selected, 5u);
  EXPECT_FLOAT_EQ(h.app.dialogs.list_scroll.offset, 20);  // row 5's bottom at the view's bottom
  // The stored offset alone does not tell the window to scroll; the same value must also go out as
  // a request.
  ASSERT_FALSE(h.app.window_requests.empty());
  EXPECT_FLOAT_EQ(std::get<request::ScrollDialogList>(h.app.window_requests.back()).offset, 20);
  // More presses than rows are left, so the selection has to stop at the last of the ten, index 9.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(h.app.dialog_key_task(NamedKey::Down));
  EXPECT_EQ(h.open<dlg::Bookmarks>().selected, 9u);
  auto m = dialog_message(h.delivered(std::move(*h.app.dialog_key_task(NamedKey::Enter))));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<bookmarks_msg::Open>(std::get<dmsg::Bookmarks>(*m).message).index, 9u);
  // Search: a fresh scroll token per move.
  h.app.dialogs.current = dlg::Search{.results = {"/a", "/b"}};
  ASSERT_TRUE(h.app.dialog_key_task(NamedKey::Down));
  // This is a copy, because the next Down overwrites the field it is compared with.
  const auto first = h.open<dlg::Search>().scroll_request;
  ASSERT_TRUE(h.app.dialog_key_task(NamedKey::Down));
  EXPECT_EQ(h.open<dlg::Search>().selected, 1u);
  EXPECT_EQ(h.open<dlg::Search>().scroll_request.row, std::optional<std::uint64_t>{1});
  EXPECT_GT(h.open<dlg::Search>().scroll_request.token, first.token);
}

// The arguments are the row, the row height, the current offset and the view height. With no view
// height, row 5 goes to (5 - 2) * 20 = 60, and rows 0 to 2 are held at 0 so that the offset cannot
// become negative.
TEST(DialogKeys, ScrollListToRow) {
  // Never measured: the row goes third from the top.
  EXPECT_EQ(scroll_list_to_row(5, 20, 0, 0), std::optional<float>{60});
  for (std::uint64_t r : {0, 1, 2})
    EXPECT_EQ(scroll_list_to_row(r, 20, 50, 0), std::optional<float>{0});
  // Row 1 starts at 20, above the offset 40, so the list goes back to its top edge.
  EXPECT_EQ(scroll_list_to_row(1, 20, 40, 100), std::optional<float>{20});  // above the view
  // Row 3 covers 60 to 80, inside the view from 0 to 100; nullopt means no scrolling is needed.
  EXPECT_EQ(scroll_list_to_row(3, 20, 0, 100), std::nullopt);               // visible
  // Row 7 ends at 160, and 160 - 100 = 60 is the smallest offset that shows it whole.
  EXPECT_EQ(scroll_list_to_row(7, 20, 0, 100), std::optional<float>{60});   // below the view
}

// Execution ----------------------------------------------------------------------------------

TEST(DialogExecute, RenameActsOnTheSideItWasOpenedOn) {
  Dialogs h;
  h.app.active_side = LEFT;
  h.app.dialogs.current =
      dlg::Rename{(h.left / "a.txt").string(), "c.txt", h.app.dialog_origin(LEFT)};
  // The other side becomes active before Enter (a reveal of a finished task there).
  h.send(msg::Panel{RIGHT, pm::RevealFile{(h.right / "a.txt").string()}});
  h.settle();
  // Set directly, so the right side is active whatever the reveal did. The rename must take its
  // side from the origin stored in the dialog.
  h.app.active_side = RIGHT;
  h.dialog_msg(dmsg::Confirm{});
  h.settle();
  EXPECT_TRUE(fs::exists(h.left / "c.txt"));
  EXPECT_FALSE(fs::exists(h.left / "a.txt"));
  EXPECT_TRUE(fs::exists(h.right / "a.txt"));
  EXPECT_FALSE(fs::exists(h.right / "c.txt"));
  // The cursor follows the file to its new name on the side where the dialog was opened.
  EXPECT_EQ(h.app.panel(LEFT).cursor_path(), (h.left / "c.txt").string());
}

TEST(DialogExecute, RenameValidation) {
  Dialogs h;
  const auto origin = h.app.dialog_origin(LEFT);
  // Blank: stays open as typed.
  h.app.dialogs.current = dlg::Rename{(h.left / "a.txt").string(), "  ", origin};
  h.dialog_msg(dmsg::Confirm{});
  EXPECT_EQ(h.open<dlg::Rename>().name, "  ");
  // Unchanged: closes, nothing runs.
  h.app.dialogs.current = dlg::Rename{(h.left / "a.txt").string(), " a.txt ", origin};
  // The name is trimmed before it is compared, so " a.txt " counts as the old name and does not
  // become a rename onto itself.
  h.dialog_msg(dmsg::Confirm{});
  EXPECT_FALSE(h.app.dialogs.current);
  // A listed name asks first, with Overwrite focused.
  h.app.dialogs.current = dlg::Rename{(h.left / "a.txt").string(), "b.txt", origin};
  h.dialog_msg(dmsg::Confirm{});
  // This refers into the open dialog, so it must not be read after the Enter below has closed it.
  const auto& conflict = h.open<dlg::RenameConflict>();
  EXPECT_EQ(conflict.to, (h.left / "b.txt").string());
  EXPECT_EQ(conflict.focus, 1);
  h.key(NamedKey::Enter);
  h.settle();
  EXPECT_FALSE(fs::exists(h.left / "a.txt"));
  EXPECT_EQ(read(h.left / "b.txt"), "a");
}

TEST(DialogExecute, MkdirTrimsAndRevealsTheNewFolder) {
  Dialogs h;
  h.app.dialogs.current = dlg::Mkdir{h.left.string(), " new ", h.app.dialog_origin(LEFT)};
  h.app.active_side = RIGHT;  // the folder still goes where the dialog was opened
  h.dialog_msg(dmsg::Confirm{});
  h.settle();
  EXPECT_TRUE(fs::is_directory(h.left / "new"));
  EXPECT_FALSE(fs::exists(h.right / "new"));
  // After the task has run, the left panel's cursor is on the trimmed name, although the right
  // side was active.
  EXPECT_EQ(h.app.panel(LEFT).cursor_path(), (h.left / "new").string());
  // A blank name keeps the dialog open.
  h.app.dialogs.current = dlg::Mkdir{h.left.string(), " ", h.app.dialog_origin(LEFT)};
  h.dialog_msg(dmsg::Confirm{});
  EXPECT_EQ(h.open<dlg::Mkdir>().name, " ");
}

TEST(DialogExecute, VariantsWithoutABranchClose) {
  Dialogs h;
  for (Dialog d : std::vector<Dialog>{dlg::Help{}, dlg::About{}, dlg::Alert{"t", "b"}}) {
    h.app.dialogs.current = d;
    // These kinds have nothing to carry out, so confirming gives back an empty task and just
    // closes them.
    EXPECT_TRUE(h.app.confirm_dialog().is_none());
    EXPECT_FALSE(h.app.dialogs.current);
  }
}

// The rename and attributes tasks ------------------------------------------------------------

TEST(DialogTasks, RenameOverAFolderRemovesItFirst) {
  testing::TempDir dir;
  const auto vfs = vfs::local_vfs();
  const fs::path from = dir.path() / "from.txt", to = dir.path() / "to";
  std::ofstream(from) << "x";
  // The inner folder keeps the target from being empty, so it has to be removed with its contents;
  // a file cannot be renamed over a folder.
  fs::create_directories(to / "inner");
  AppMessage m = run_rename(
      {vfs, from.string(), to.string(), ops::ReplaceMode::Replace, RIGHT, "ok", "failed"});
  const auto& p = std::get<msg::Panel>(m);
  EXPECT_EQ(p.side, RIGHT);
  // The task reveals one of two paths given to it in advance, which is why plain words can stand
  // in for real paths here.
  EXPECT_EQ(std::get<pm::RevealFile>(p.message).path, "ok");
  EXPECT_TRUE(fs::is_regular_file(to));
  // Without overwrite an existing target is refused: the failure path is revealed.
  std::ofstream(from) << "y";
  // By now the target is the regular file left by the first rename. Assigning m also ends the
  // message p refers to, so p is not used below.
  m = run_rename({vfs, from.string(), to.string(), ops::ReplaceMode::Never, LEFT, "ok", "failed"});
  EXPECT_EQ(std::get<pm::RevealFile>(std::get<msg::Panel>(m).message).path, "failed");
  EXPECT_TRUE(fs::exists(from));
}

TEST(DialogTasks, AttributesOneFailingPathOfThree) {
  testing::TempDir dir;
  const auto vfs = vfs::local_vfs();
  const fs::path a = dir.path() / "a", missing = dir.path() / "missing", c = dir.path() / "c";
  std::ofstream(a) << "a";
  std::ofstream(c) << "c";
  // The missing path is in the middle, so the changed mode of c shows that the task goes on after
  // a failure. The mode has a bit above the permission bits, and the files end up with plain 0600.
  AppMessage m = run_attributes(
      {vfs, {a.string(), missing.string(), c.string()}, 0100600, dir.path().string(), LEFT});
  const auto& done = std::get<msg::AttributesDone>(m);
  ASSERT_EQ(done.failures.size(), 1u);
  EXPECT_EQ(done.failures[0].first, missing.string());
  EXPECT_EQ(fs::status(a).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(c).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DialogTasks, AttributesResultOpensOneAlertAndShowsTheFolder) {
  Dialogs h;
  h.app.dialogs.current =
      dlg::Attributes{{"/x"}, "0600", std::nullopt, 0600, h.app.dialog_origin(LEFT)};
  h.send(msg::AttributesDone{h.right.string(), {{"/x", "gone"}, {"/y", "denied"}}, LEFT});
  h.settle();
  ASSERT_TRUE(h.app.dialogs.current);
  // Failures share one alert, a line for each with path and reason, and no line break after the
  // last.
  EXPECT_EQ(h.open<dlg::Alert>().body, "/x: gone\n/y: denied");
  // The folder comes from the message, so the left panel moves to it even though it was showing
  // another one.
  EXPECT_EQ(h.app.panel(LEFT).path, h.right.string());
  h.app.dialogs.current =
      dlg::Attributes{{"/x"}, "0600", std::nullopt, 0600, h.app.dialog_origin(LEFT)};
  // With no failures the dialog closes and no alert takes its place.
  h.send(msg::AttributesDone{h.left.string(), {}, LEFT});
  h.settle();
  EXPECT_FALSE(h.app.dialogs.current);
}

}  // namespace
}  // namespace plimbar::app
