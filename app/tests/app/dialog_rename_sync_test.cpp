// Multi-rename and synchronize from command to disk: the openers, the dialogs' messages, and
// execution on real temporary folders (the batch as a background task, the copies through the
// job queue).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/app_state.hpp"
#include "app/rename_sync.hpp"
#include "app_harness.hpp"
#include "runtime/executor.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace pm = panel::msg;
using cmd::CommandId;

using test::listing;
using test::read;

// Sets the modification time `age_seconds` into the past, so a test decides which copy of a file
// counts as newer without sleeping between writes: 3600 makes the file an hour old, the default 0
// leaves it at the present moment.
void write(const fs::path& p, const std::string& bytes, int age_seconds = 0) {
  test::write(p, bytes);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

using Files = std::vector<std::pair<std::string, std::string>>;

// A window state over two real folders, its tasks run by hand.
class Harness : public test::AppHarness {
 public:
  // Files given here are on disk before the test body runs. Files a test adds afterwards need
  // `refresh()` before a command that reads the panels.
  explicit Harness(const Files& left_files, const Files& right_files = {})
      : AppHarness(options(left_files, right_files)) {}

  // Asks both panels for a new listing and then settles, because the listing is only reliable once
  // the tasks started by the messages have run.
  void refresh() {
    for (Side s : {LEFT, RIGHT})
      send(msg::Panel{s, pm::Refresh{}});
    settle();
  }
  // The toggle message carries no name, so the cursor is put on the entry first. It is a toggle:
  // marking the same name twice would clear the mark, which is why tests send `UnmarkAll` before
  // marking again.
  void mark(const std::string& name, Side side = LEFT) {
    app.panel_mut(side).select_by_name(name);
    send(msg::Panel{side, pm::ToggleMark{}});
  }
  // A dialog must be open. If it is of another type, `std::get` throws and the test fails. The
  // reference points into the open dialog, so don't keep it across a message that closes or
  // replaces that dialog.
  template <class T>
  T& open() {
    return std::get<T>(*app.dialogs.current);
  }
  // Names as the panel holds them rather than as the disk does, sorted so that they compare with
  // `listing()` or with the other panel whatever order the panel shows.
  std::vector<std::string> panel_names(Side side) const {
    std::vector<std::string> out;
    for (const auto& e : app.panel(side).entries)
      out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static test::HarnessOptions options(const Files& left_files, const Files& right_files) {
    test::HarnessOptions o;
    o.config = [](config::Config& c) { c.auto_close_progress = false; };
    // The file lists are captured by reference and usually are temporaries of the test's `Harness
    // h(...)` line, so this function has to run during construction. Calling it later would read
    // destroyed lists.
    o.prepare = [&left_files, &right_files](test::AppHarness& h) {
      // Keeps what is stored under the user data folder inside the test's temporary folder, away
      // from the real home.
      h.env.set("XDG_DATA_HOME", (h.dir.path() / "data").string());
      for (const auto& [name, bytes] : left_files)
        write(h.left / name, bytes);
      for (const auto& [name, bytes] : right_files)
        write(h.right / name, bytes);
    };
    return o;
  }
};

// Types into one field of the open rename form, chosen by number: 0 name template, 2 counter
// start, 3 counter step, 4 counter digits, 5 search, 6 replacement.
void text(Harness& h, std::uint8_t field, std::string value) {
  h.dialog_msg(dmsg::MultiRename{multi_rename_msg::TextChanged{std::move(value), field}});
}

TEST(MultiRenameDialog, OpenerTakesMarkedEntriesInPanelOrderElseTheCursorEntry) {
  Harness h(Files{{"b.txt", "b"}, {"a.txt", "a"}, {"c.txt", "c"}});
  fs::create_directories(h.left / "sub");
  h.refresh();
  // Marked in the order c, sub, a, which differs from the panel's order, so the check below can
  // tell panel order from marking order.
  h.mark("c.txt");
  h.mark("sub");
  h.mark("a.txt");
  // Drops requests left from setup, so the count of one below belongs to the opener alone.
  h.app.window_requests.clear();
  h.command(CommandId::MultiRenameFiles);
  {
    // The block ends the life of this reference before `Cancel` closes the dialog it points into.
    const auto& d = h.open<dlg::MultiRename>();
    std::vector<std::string> names;
    for (const auto& e : d.entries)
      names.push_back(e.name);
    // Folders first, then files by name, as the panel shows them.
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "a.txt", "c.txt"}));
    EXPECT_EQ(d.folder, "left");
    EXPECT_EQ(d.path, h.left.string());
    EXPECT_EQ(d.origin.side, LEFT);
    EXPECT_EQ(d.name_template, "[N]");
    EXPECT_EQ(d.ext_template, "[E]");
    // The three fields are strings, so this joins "1", "1" and "1" into "111"; it is not a sum.
    EXPECT_EQ(d.counter_start + d.counter_step + d.counter_digits, "111");
    EXPECT_TRUE(d.search.empty() && d.replace.empty());
    EXPECT_EQ(d.case_mode, 0);
    EXPECT_EQ(h.app.window_requests.size(), 1u);
  }
  h.dialog_msg(dmsg::MultiRename{multi_rename_msg::Cancel{}});
  EXPECT_FALSE(h.app.dialogs.current);

  // Cancelling the dialog leaves the marks in place. They must go before the opener falls back to
  // the entry under the cursor.
  h.send(msg::Panel{LEFT, pm::UnmarkAll{}});
  h.app.panel_mut(LEFT).select_by_name("b.txt");
  h.command(CommandId::MultiRenameFiles);
  ASSERT_EQ(h.open<dlg::MultiRename>().entries.size(), 1u);
  EXPECT_EQ(h.open<dlg::MultiRename>().entries[0].name, "b.txt");
  h.dialog_msg(dmsg::MultiRename{multi_rename_msg::Cancel{}});

  // The cursor on "..": nothing to rename, no dialog.
  h.send(msg::Panel{LEFT, pm::CursorFirst{}});
  h.command(CommandId::MultiRenameFiles);
  EXPECT_FALSE(h.app.dialogs.current);
}

TEST(MultiRenameDialog, FormOptionsFromTheTexts) {
  // Expected values for one text put in all three counter fields. `start` also serves as the
  // expected step, since both are parsed as signed numbers.
  struct Case {
    const char* text;
    std::int64_t start;
    std::uint64_t digits;
  };
  // Spaces, tabs and newlines around the number are ignored and one sign is accepted, but the rest
  // must be digits: "5x" and "+-7" fall back to 1, as does the twenty-digit number, too large for
  // 64 bits. "-2" is a valid start and step, while digits can't go below 1.
  const Case cases[] = {
      {"", 1, 1},         {"abc", 1, 1}, {" 5 ", 5, 5},
      {"-2", -2, 1},      {"+7", 7, 1},  {"+-7", 1, 1},
      {"--7", 1, 1},      {"5x", 1, 1},  {"99999999999999999999", 1, 1},
      {"\t12\n", 12, 12},
  };
  for (const auto& c : cases) {
    dlg::MultiRename d;
    d.counter_start = d.counter_step = d.counter_digits = c.text;
    d.case_mode = 4;
    const auto form = build_rename_options(d);
    EXPECT_EQ(form.start, c.start) << c.text;
    EXPECT_EQ(form.step, c.start) << c.text;
    EXPECT_EQ(form.digits, c.digits) << c.text;
    EXPECT_EQ(form.case_mode, multirename::CaseMode::TitleAll);
  }
}

TEST(MultiRenameDialog, ConfirmRenamesOnTheOriginSideAndRelists) {
  Harness h(Files{{"a.txt", "bytes a"}, {"b.txt", "bytes b"}, {"keep.txt", "bytes keep"}});
  h.mark("a.txt");
  h.mark("b.txt");
  h.command(CommandId::MultiRenameFiles);
  // The counter starts at 1 and is padded to three digits, so a.txt gives photo_001 and b.txt
  // photo_002. The extension template is untouched, and case mode 1 then puts name and extension
  // in upper case: PHOTO_001.TXT.
  text(h, 0, "photo_[C]");
  text(h, 4, "3");
  text(h, 9, "ignored");  // no such field
  h.dialog_msg(dmsg::MultiRename{multi_rename_msg::CaseSelected{1}});
  EXPECT_EQ(h.open<dlg::MultiRename>().name_template, "photo_[C]");
  EXPECT_EQ(h.open<dlg::MultiRename>().counter_digits, "3");
  EXPECT_EQ(h.open<dlg::MultiRename>().case_mode, 1);
  // The other side became active meanwhile: the batch still acts on the left.
  h.app.active_side = RIGHT;
  h.dialog_msg(dmsg::MultiRename{multi_rename_msg::Confirm{}});
  EXPECT_FALSE(h.app.dialogs.current);
  // Confirming closes the dialog at once, but the renames run as a task, so the disk is checked
  // only after settling.
  h.settle();
  EXPECT_EQ(listing(h.left),
            (std::vector<std::string>{"PHOTO_001.TXT", "PHOTO_002.TXT", "keep.txt"}));
  // The contents show which file got which number; the names alone would also match if the two had
  // been exchanged.
  EXPECT_EQ(read(h.left / "PHOTO_001.TXT"), "bytes a");
  EXPECT_EQ(read(h.left / "PHOTO_002.TXT"), "bytes b");
  EXPECT_EQ(h.panel_names(LEFT),
            (std::vector<std::string>{"PHOTO_001.TXT", "PHOTO_002.TXT", "keep.txt"}));
  EXPECT_TRUE(h.app.panel(LEFT).selection.marked.empty());
  EXPECT_TRUE(listing(h.right).empty());
}

TEST(MultiRenameDialog, UnsafeAndCollidingNamesAreNeverApplied) {
  Harness h(Files{{"a.txt", "bytes a"}, {"b.txt", "bytes b"}});
  fs::create_directories(h.left / "sub");
  h.refresh();
  struct Case {
    const char* search;
    const char* replace;
  };
  // A new name leaving the folder, naming it or its parent, empty, holding a slash, or shared.
  const Case cases[] = {{"^", "../"}, {"^.*$", ".."}, {"^.*$", "."},
                        {"^.*$", ""}, {"\\.", "/"},   {"^.*$", "same"}};
  // The search is a pattern applied to the whole name, extension included: "^" with "../" turns
  // a.txt into ../a.txt, "\." with "/" turns it into a/txt, and "^.*$" with "same" gives both
  // files one name.
  for (const auto& c : cases) {
    h.mark("a.txt");
    h.mark("b.txt");
    h.command(CommandId::MultiRenameFiles);
    text(h, 5, c.search);
    text(h, 6, c.replace);
    for (const auto& row : multi_rename_rows(h.open<dlg::MultiRename>()))
      EXPECT_TRUE(row.conflict) << c.replace << ": " << row.new_name;
    // Confirm is sent although every row is in conflict: the dialog closes as usual, and the batch
    // must leave the folder unchanged.
    h.dialog_msg(dmsg::MultiRename{multi_rename_msg::Confirm{}});
    h.settle();
    EXPECT_FALSE(h.app.dialogs.current);
    EXPECT_EQ(listing(h.left), (std::vector<std::string>{"a.txt", "b.txt", "sub"})) << c.replace;
    // Where ../a.txt would have landed, one level above the left folder.
    EXPECT_FALSE(fs::exists(h.dir.path() / "a.txt"));
    h.send(msg::Panel{LEFT, pm::UnmarkAll{}});
  }
}

TEST(MultiRenameDialog, SwapAndChainThroughOneBatchLoseNothing) {
  Harness h(Files{{"1.txt", "one"}, {"2.txt", "two"}, {"3.txt", "three"}});
  // 1 → 2 and 2 → 1: both refused, both files as they were.
  h.mark("1.txt");
  h.mark("2.txt");
  h.command(CommandId::MultiRenameFiles);
  // Start 2 with step -1 numbers the rows 2 and 1, so each file asks for the name the other still
  // holds.
  text(h, 0, "[C]");
  text(h, 2, "2");
  text(h, 3, "-1");
  h.dialog_msg(dmsg::MultiRename{multi_rename_msg::Confirm{}});
  h.settle();
  EXPECT_EQ(listing(h.left), (std::vector<std::string>{"1.txt", "2.txt", "3.txt"}));
  EXPECT_EQ(read(h.left / "1.txt"), "one");
  EXPECT_EQ(read(h.left / "2.txt"), "two");
  // 2 → 3 and 3 → 4 in panel order: the first is refused, the second goes through.
  h.send(msg::Panel{LEFT, pm::UnmarkAll{}});
  h.mark("2.txt");
  h.mark("3.txt");
  h.command(CommandId::MultiRenameFiles);
  // The new dialog has its step back at 1, so start 3 gives 3 and 4. When 2.txt is handled, 3.txt
  // still exists and the rename is refused; only then does 3.txt move to the free 4.txt. Handling
  // the rows in reverse would let both through.
  text(h, 0, "[C]");
  text(h, 2, "3");
  h.dialog_msg(dmsg::MultiRename{multi_rename_msg::Confirm{}});
  h.settle();
  EXPECT_EQ(listing(h.left), (std::vector<std::string>{"1.txt", "2.txt", "4.txt"}));
  EXPECT_EQ(read(h.left / "2.txt"), "two");
  EXPECT_EQ(read(h.left / "4.txt"), "three");
  EXPECT_EQ(h.panel_names(LEFT), listing(h.left));
}

// Synchronize ------------------------------------------------------------------------------

std::vector<std::uint8_t> directions(const dlg::Synchronize& d) {
  std::vector<std::uint8_t> out;
  for (const auto& r : d.rows)
    out.push_back(r.direction);
  return out;
}

TEST(SynchronizeDialog, OpenerComparesTheFilesOfBothFolders) {
  Harness h(Files{{"same.txt", "s"}, {"left.txt", "l"}, {"dir", ""}}, Files{{"right.txt", "r"}});
  // The harness can only create plain files, so the placeholder is swapped for a folder of the
  // same name.
  fs::remove(h.left / "dir");
  fs::create_directories(h.left / "dir");
  write(h.right / "dir", "a file named like the left folder");
  write(h.right / "same.txt", "s");
  // The two files were written at different moments. With times compared, they count as the same
  // only once the time is copied over.
  fs::last_write_time(h.right / "same.txt", fs::last_write_time(h.left / "same.txt"));
  h.refresh();
  h.command(CommandId::SyncDirs);
  const auto& d = h.open<dlg::Synchronize>();
  EXPECT_EQ(d.left_path, h.left.string());
  EXPECT_EQ(d.right_path, h.right.string());
  EXPECT_TRUE(d.compare_time);
  std::vector<std::string> names;
  for (const auto& r : d.rows)
    names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "left.txt", "right.txt", "same.txt"}));
  // "dir" gets 1 like right.txt: the folder on the left does not count, so the file exists on the
  // right only. same.txt matches in size and time and gets 2.
  EXPECT_EQ(directions(d), (std::vector<std::uint8_t>{1, 0, 1, 2}));
  EXPECT_EQ(d.rows[1].left_size, 1u);
  EXPECT_FALSE(d.rows[1].on_right);
  EXPECT_EQ(d.rows[3].status, 4);
}

TEST(SynchronizeDialog, CycleRowAndModeToggle) {
  Harness h(Files{{"both.txt", "newer"}, {"left.txt", "l"}}, Files{{"right.txt", "r"}});
  // Both texts are five bytes long, so only the time tells the copies apart. That is what makes
  // the switch to comparing by size visible below.
  write(h.right / "both.txt", "older", 3600);
  h.refresh();
  h.command(CommandId::SyncDirs);
  auto cycle = [&](std::uint64_t row) {
    h.dialog_msg(dmsg::Synchronize{synchronize_msg::CycleRow{row}});
    return h.open<dlg::Synchronize>().rows[row].direction;
  };
  // both.txt: 0 → 1 → 2 → 0; left.txt: 0 → 2 → 0; right.txt: 1 → 2 → 1.
  EXPECT_EQ(directions(h.open<dlg::Synchronize>()), (std::vector<std::uint8_t>{0, 0, 1}));
  // A braced list is evaluated from left to right, so the three calls step the row in the order
  // written. Plain function arguments would not promise that.
  EXPECT_EQ((std::vector<int>{cycle(0), cycle(0), cycle(0)}), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ((std::vector<int>{cycle(1), cycle(1)}), (std::vector<int>{2, 0}));
  EXPECT_EQ((std::vector<int>{cycle(2), cycle(2)}), (std::vector<int>{2, 1}));
  // A direction outside the row's cycle becomes the cycle's second code.
  h.open<dlg::Synchronize>().rows[1].direction = 1;
  EXPECT_EQ(cycle(1), 2);
  h.dialog_msg(dmsg::Synchronize{synchronize_msg::CycleRow{3}});  // past the end: nothing

  // By size only: equal sizes are the same; the rows and directions are computed again.
  cycle(2);
  h.dialog_msg(dmsg::Synchronize{synchronize_msg::CompareTimeToggled{false}});
  EXPECT_FALSE(h.open<dlg::Synchronize>().compare_time);
  EXPECT_EQ(directions(h.open<dlg::Synchronize>()), (std::vector<std::uint8_t>{2, 0, 1}));
  EXPECT_EQ(h.open<dlg::Synchronize>().rows[0].status, 4);
  h.dialog_msg(dmsg::Synchronize{synchronize_msg::CompareTimeToggled{true}});
  EXPECT_EQ(directions(h.open<dlg::Synchronize>()), (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(h.open<dlg::Synchronize>().rows[0].status, 2);
  h.dialog_msg(dmsg::Synchronize{synchronize_msg::ListScrolled{38, 190, 19}});
  EXPECT_EQ(h.app.dialogs.list_scroll.offset, 38);
}

TEST(SynchronizeDialog, ConfirmCopiesBothWaysThroughTheJobQueue) {
  Harness h(Files{{"both.txt", "newer left"}, {"left.txt", "l"}},
            {{"right.txt", "r"}, {"skip.txt", "right skip, longer"}});
  // The right copy was written during setup just now, so this one, two hours old, is the older and
  // the row starts as a copy to the left.
  write(h.left / "skip.txt", "left skip", 7200);
  write(h.right / "both.txt", "older", 3600);
  write(h.left / "back.txt", "left older", 3600);
  write(h.right / "back.txt", "right newer");
  h.refresh();
  h.command(CommandId::SyncDirs);
  // back.txt ←, both.txt →, left.txt →, right.txt ←, skip.txt ← (turned off below).
  EXPECT_EQ(directions(h.open<dlg::Synchronize>()), (std::vector<std::uint8_t>{1, 0, 0, 1, 1}));
  h.dialog_msg(dmsg::Synchronize{synchronize_msg::CycleRow{4}});
  EXPECT_EQ(h.open<dlg::Synchronize>().rows[4].direction, 2);
  // Left and right stay the sides the dialog was opened on, whichever panel is active when it is
  // confirmed.
  h.app.active_side = RIGHT;
  h.dialog_msg(dmsg::Synchronize{synchronize_msg::Confirm{}});
  EXPECT_FALSE(h.app.dialogs.current);
  h.settle();
  EXPECT_EQ(read(h.right / "both.txt"), "newer left");  // overwritten without a question
  EXPECT_EQ(read(h.right / "left.txt"), "l");
  EXPECT_EQ(read(h.left / "right.txt"), "r");
  EXPECT_EQ(read(h.left / "back.txt"), "right newer");
  // The row turned off leaves both copies as they were, although they differ.
  EXPECT_EQ(read(h.left / "skip.txt"), "left skip");
  EXPECT_EQ(read(h.right / "skip.txt"), "right skip, longer");
  EXPECT_FALSE(h.app.dialogs.current);
  // Each one-sided file now exists on both sides, so the panels agree on five names: back, both,
  // left, right and skip.
  EXPECT_EQ(h.panel_names(LEFT), h.panel_names(RIGHT));
  EXPECT_EQ(h.panel_names(LEFT).size(), 5u);
}

}  // namespace
}  // namespace plimbar::app
