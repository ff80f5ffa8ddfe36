// Marking, quick find and path completion of a panel over a real folder.
#include <gtest/gtest.h>

#include <algorithm>

#include "panel/panel_tasks.hpp"
#include "panel_test_support.hpp"
#include "test_env.hpp"

namespace plimbar::paneltest {
namespace {

using V = std::vector<std::string>;
using Set = std::unordered_set<std::string>;

// Folders "d1", "d2"; files "f1.txt" .. "f4.log"; a hidden ".h.txt". Row 0 is "..".
struct MarkFolder {
  // Rows in name order: 1 "d1", 2 "d2", 3 "f1.txt", 4 "f2.TXT", 5 "f3.txt", 6 "f4.log". The tests
  // below address entries by these numbers, so a new visible entry shifts them.
  testing::TempDir tmp;
  MarkFolder() {
    make_dir(tmp.path() / "d1");
    make_dir(tmp.path() / "d2");
    make_file(tmp.path() / "f1.txt", 1);
    make_file(tmp.path() / "f2.TXT", 1);
    make_file(tmp.path() / "f3.txt", 1);
    make_file(tmp.path() / "f4.log", 1);
    make_file(tmp.path() / ".h.txt", 1);
  }
};

Set marked_of(const PanelRig& rig) {
  return rig.panel.selection.marked;
}

// Each case plays its messages into a new panel, then compares the marks and the queue of folders
// waiting to be measured.
TEST(PanelMarking, SequencesOfMessages) {
  struct Case {
    const char* what;
    std::vector<PanelMessage> steps;
    Set marked;
    // A list and not a set, because order and repeats count: marking "d1" twice queues it twice.
    V size_queue;
  };
  // Toggling acts on the cursor's entry, so a click on the row has to come first.
  const auto row = [](std::size_t r) { return msg::RowClicked{r}; };
  const auto range = [](std::size_t r, bool keep = false) { return msg::RowRangeClicked{r, keep}; };
  // Toggling a mark on queues a folder's size; mark all, invert, masks and ranges queue nothing.
  // Unmarking does not take a name out of the queue, so "d1" can remain there without a mark. A
  // right click sets no range anchor either: after one on row 1, a shift-click on row 4 marks
  // "f2.TXT" alone and not rows 1 to 4.
  const Case cases[] = {
      {"toggle on the .. row does nothing", {msg::ToggleMark{}}, {}, {}},
      {"toggle a folder queues its size", {row(1), msg::ToggleMark{}}, {"d1"}, {"d1"}},
      {"toggle twice: unmarked, queued once",
       {row(1), msg::ToggleMark{}, msg::ToggleMark{}},
       {},
       {"d1"}},
      {"each toggle-on queues again",
       {row(1), msg::ToggleMark{}, msg::ToggleMark{}, msg::ToggleMark{}},
       {"d1"},
       {"d1", "d1"}},
      {"right click toggles", {msg::RowRightClicked{3}}, {"f1.txt"}, {}},
      {"past the end does nothing", {row(40), msg::ToggleMark{}}, {}, {}},
      {"mark all: visible entries only",
       {msg::MarkAll{}},
       {"d1", "d2", "f1.txt", "f2.TXT", "f3.txt", "f4.log"},
       {}},
      {"invert",
       {msg::RowRightClicked{3}, msg::InvertMarks{}},
       {"d1", "d2", "f2.TXT", "f3.txt", "f4.log"},
       {}},
      {"unmark all", {msg::MarkAll{}, msg::UnmarkAll{}}, {}, {}},
      {"mask, case-insensitive",
       {msg::MarkByMask{"*.txt", true, false}},
       {"f1.txt", "f2.TXT", "f3.txt"},
       {}},
      {"mask, case-sensitive", {msg::MarkByMask{"*.txt", true, true}}, {"f1.txt", "f3.txt"}, {}},
      {"mask unselects", {msg::MarkAll{}, msg::MarkByMask{"f*", false, false}}, {"d1", "d2"}, {}},
      {"bad mask does nothing",
       {msg::MarkAll{}, msg::MarkByMask{"[x", false, false}},
       {"d1", "d2", "f1.txt", "f2.TXT", "f3.txt", "f4.log"},
       {}},
      {"shift-click without anchor marks one", {range(3)}, {"f1.txt"}, {}},
      {"second shift-click marks the range",
       {range(3), range(5)},
       {"f1.txt", "f2.TXT", "f3.txt"},
       {}},
      {"range upwards", {range(5), range(2)}, {"d2", "f1.txt", "f2.TXT", "f3.txt"}, {}},
      {"plain shift-click drops other marks",
       {msg::RowRightClicked{1}, range(4)},
       {"f2.TXT"},
       {"d1"}},
      {"keep adds to the marks",
       {msg::RowRightClicked{1}, range(4, true)},
       {"d1", "f2.TXT"},
       {"d1"}},
      {"shift-click on .. marks nothing", {msg::RowRightClicked{1}, range(0)}, {"d1"}, {"d1"}},
  };
  MarkFolder f;
  for (const Case& c : cases) {
    // The folder is shared by the cases since marking leaves the files alone, but the panel is new
    // each time so that no marks, anchor or queue carry over.
    PanelRig rig(f.tmp.path());
    for (const PanelMessage& m : c.steps)
      rig.go(m);
    EXPECT_EQ(marked_of(rig), c.marked) << c.what;
    EXPECT_EQ(rig.panel.size_queue, c.size_queue) << c.what;
  }
}

TEST(PanelMarking, AnchorEndsWhenShiftIsReleased) {
  MarkFolder f;
  PanelRig rig(f.tmp.path());
  rig.go(msg::RowRangeClicked{3, false});
  // The anchor is kept as an entry name, not as a row number.
  EXPECT_EQ(rig.panel.selection.range_anchor, "f1.txt");
  rig.panel.selection.range_anchor.reset();  // what the application does when Shift goes up
  // Without an anchor this click marks row 5 alone and becomes the new anchor. Had the old one
  // stayed, rows 3 to 5 would be marked.
  rig.go(msg::RowRangeClicked{5, false});
  EXPECT_EQ(marked_of(rig), (Set{"f3.txt"}));
  EXPECT_EQ(rig.panel.selection.range_anchor, "f3.txt");
}

TEST(PanelMarking, MarksOnHiddenEntriesAndSelectedPaths) {
  MarkFolder f;
  PanelRig rig(f.tmp.path());
  const std::string dir = f.tmp.path().string();
  // No marks: the cursor's entry; none on the ".." row.
  EXPECT_TRUE(rig.panel.selected_paths().empty());
  // Row 4 is "f2.TXT", which stands in for the missing marks.
  rig.go(msg::RowClicked{4});
  EXPECT_EQ(rig.panel.selected_paths(), (V{dir + "/f2.TXT"}));
  // Marks win over the cursor and include entries the filter hides, in sort order.
  rig.go(msg::RowRightClicked{6});
  // Marked in the order row 6, row 3, so the expected list shows that sorting decides and not the
  // order of marking.
  rig.go(msg::RowRightClicked{3});
  // The filter respects letter case, so it hides "f2.TXT" as well as "f4.log", while folders stay
  // visible.
  rig.go(msg::SetFilter{"*.txt"});
  EXPECT_EQ(rig.panel.selected_paths(), (V{dir + "/f1.txt", dir + "/f4.log"}));
  // Invert touches visible entries only; the hidden f4.log keeps its mark.
  rig.go(msg::InvertMarks{});
  // "f1.txt" loses its mark and "d1", "d2" and "f3.txt" gain one. "f2.TXT" is hidden and unmarked,
  // and stays so.
  EXPECT_EQ(marked_of(rig), (Set{"d1", "d2", "f3.txt", "f4.log"}));
  // A plain shift-click drops every mark, hidden ones included.
  rig.go(msg::RowRangeClicked{3, false});
  // The filtered rows are "..", "d1", "d2", "f1.txt", "f3.txt", so row 3 is still "f1.txt".
  EXPECT_EQ(marked_of(rig), (Set{"f1.txt"}));
  // Marks survive a re-listing of the same folder and go with a move to another.
  rig.go(msg::Refresh{});
  EXPECT_EQ(marked_of(rig), (Set{"f1.txt"}));
  rig.go(msg::NavigateTo{dir + "/d1"});
  EXPECT_TRUE(rig.panel.selection.marked.empty());
}

TEST(PanelQuickFind, TypingMovesTheCursor) {
  struct Case {
    std::u32string typed;
    std::string cursor;  // the entry under the cursor afterwards
  };
  // Typed text is matched from the start of the name in any letter case. In "fx" the "f" has
  // already moved the cursor to "f1.txt", and the failed "x" does not take it back.
  const Case cases[] = {
      {U"f", "f1.txt"},    {U"F3", "f3.txt"}, {U"d2", "d2"},
      {U"f2.t", "f2.TXT"}, {U"fx", "f1.txt"},  // "x" matches nothing after "f": the cursor stays
      {U"zz", "d1"},                           // nothing found: where it was
  };
  MarkFolder f;
  for (const Case& c : cases) {
    PanelRig rig(f.tmp.path());
    // Starts on "d1", so that a search without a match has a known place to stay.
    rig.go(msg::RowClicked{1});
    for (char32_t ch : c.typed)
      rig.go(msg::QuickFindChar{ch});
    EXPECT_EQ(rig.cursor_name(), c.cursor);
  }
}

TEST(PanelQuickFind, AnyLetterCaseBeyondAscii) {
  testing::TempDir tmp;
  for (const char* name : {"Zebra", "Éclair", "ÖL", "öde"})
    make_file(tmp.path() / name, 1);
  struct Case {
    std::u32string typed;
    std::string cursor;
  };
  // "ÖL" and "öde" both match the first letter typed, so the second letter has to pick between
  // them.
  const Case cases[] = {{U"é", "Éclair"}, {U"ÉC", "Éclair"}, {U"öd", "öde"}, {U"Öl", "ÖL"}};
  for (const Case& c : cases) {
    PanelRig rig(tmp.path());
    for (char32_t ch : c.typed)
      rig.go(msg::QuickFindChar{ch});
    EXPECT_EQ(rig.cursor_name(), c.cursor);
  }
}

TEST(PanelQuickFind, SearchStartsAtTheTop) {
  MarkFolder f;
  PanelRig rig(f.tmp.path());
  // The cursor starts on "f4.log", below both folders. A search that only went down from there
  // would miss "d1".
  rig.go(msg::CursorLast{});
  rig.go(msg::QuickFindChar{U'd'});
  EXPECT_EQ(rig.cursor_name(), "d1");
  EXPECT_EQ(rig.panel.scroll_request.mode, ScrollRequest::MAKE_VISIBLE);
  EXPECT_EQ(rig.panel.scroll_request.row, 1u);
}

TEST(PanelQuickFind, OnlyTheLastKeystrokeExpires) {
  MarkFolder f;
  PanelRig rig(f.tmp.path());
  // Keys fall at 0, 500 and 1000 ms, and each starts its own 1.2 s timer, due at 1200, 1700 and
  // 2200 ms.
  rig.send(msg::QuickFindChar{U'f'});
  rig.advance(std::chrono::milliseconds(500));
  rig.send(msg::QuickFindChar{U'3'});
  rig.advance(std::chrono::milliseconds(500));
  rig.send(msg::QuickFindChar{U'.'});
  // A new key does not remove the earlier timers; they still fire, but must leave the text alone.
  EXPECT_EQ(rig.exec.pending_timers(), 3u);
  // The clock now reads 2100 ms, past the first two timers and 100 ms short of the third.
  rig.advance(std::chrono::milliseconds(1100));  // the first two timers fire
  EXPECT_EQ(rig.panel.finder.quick_find, "f3.");
  rig.advance(std::chrono::milliseconds(100));  // 1.2 s after the last keystroke
  EXPECT_EQ(rig.panel.finder.quick_find, "");
  rig.go(msg::QuickFindChar{U'd'});
  rig.go(msg::QuickFindClear{});
  EXPECT_EQ(rig.panel.finder.quick_find, "");
  rig.go(msg::QuickFindChar{U'd'});
  // Going to a folder clears the typed text at once, even when it is the folder already shown.
  rig.go(msg::NavigateTo{f.tmp.path().string()});
  EXPECT_EQ(rig.panel.finder.quick_find, "");
}

// Folders "Alpha", "alps", ".apex", "beta" and a file "apfel".
struct CompletionFolder {
  testing::TempDir tmp;
  CompletionFolder() {
    for (const char* d : {"Alpha", "alps", ".apex", "beta"})
      make_dir(tmp.path() / d);
    // Begins with "ap" like a possible match, yet must not be offered: completion lists folders
    // only.
    make_file(tmp.path() / "apfel", 1);
  }
};

TEST(PanelCompletion, CandidatesForTypedText) {
  struct Case {
    std::string suffix;  // typed after the folder path
    std::optional<V> candidates;
  };
  // Letter case is ignored. ".apex" is offered after "/.a" and after a bare "/", but "/a" does not
  // reach it. No match and an unreadable folder both give no completion at all, not an empty list.
  const Case cases[] = {
      {"/a", V{"Alpha", "alps"}}, {"/AL", V{"Alpha", "alps"}},
      {"/.a", V{".apex"}},        {"/", V{".apex", "Alpha", "alps", "beta"}},
      {"/q", std::nullopt},       {"/missing/x", std::nullopt},  // a folder that cannot be listed
  };
  CompletionFolder f;
  for (const Case& c : cases) {
    PanelRig rig(f.tmp.path());
    // The order matters: the edit starts the debounce, its end queues the listing job, and
    // settling lets the answer arrive.
    rig.send(msg::PathEdited{f.tmp.path().string() + c.suffix});
    rig.advance(COMPLETION_DEBOUNCE);
    rig.settle();
    ASSERT_EQ(rig.panel.path_editor.completion.has_value(), c.candidates.has_value()) << c.suffix;
    if (c.candidates) {
      EXPECT_EQ(rig.panel.path_editor.completion->candidates, *c.candidates) << c.suffix;
      // The base is the folder part without its trailing slash.
      EXPECT_EQ(rig.panel.path_editor.completion->base, f.tmp.path().string());
      // Nothing is selected until the first move, so a fresh list does not by itself change where
      // Enter goes.
      EXPECT_FALSE(rig.panel.path_editor.completion->selected.has_value());
    }
  }
}

TEST(PanelCompletion, TextWithoutSlashClosesIt) {
  CompletionFolder f;
  PanelRig rig(f.tmp.path());
  rig.send(msg::PathEdited{f.tmp.path().string() + "/a"});
  rig.advance(COMPLETION_DEBOUNCE);
  rig.settle();
  ASSERT_TRUE(rig.panel.path_editor.completion);
  rig.send(msg::PathEdited{"relative"});
  EXPECT_TRUE(rig.panel.path_editor.completion);  // stays while the debounce runs
  rig.advance(COMPLETION_DEBOUNCE);
  // No settling is needed here: text without a slash needs no listing, so the tick itself closes
  // the list.
  EXPECT_FALSE(rig.panel.path_editor.completion);
}

// Edits come at 0 and 100 ms with a debounce of 180 ms. At 200 ms the first tick has passed
// without starting a job; at 280 ms the second starts one.
TEST(PanelCompletion, OnlyTheLastEditTicks) {
  CompletionFolder f;
  PanelRig rig(f.tmp.path());
  rig.send(msg::PathEdited{f.tmp.path().string() + "/a"});
  rig.advance(std::chrono::milliseconds(100));
  rig.send(msg::PathEdited{f.tmp.path().string() + "/b"});
  rig.advance(std::chrono::milliseconds(100));  // the first edit's tick: stale
  EXPECT_EQ(rig.exec.pending_jobs(), 0u);
  rig.advance(std::chrono::milliseconds(80));  // 180 ms after the last edit
  EXPECT_EQ(rig.exec.pending_jobs(), 1u);
  // An answer overtaken by another edit is dropped.
  rig.send(msg::PathEdited{f.tmp.path().string() + "/al"});
  rig.settle();
  EXPECT_FALSE(rig.panel.path_editor.completion);
}

TEST(PanelCompletion, MovingAndPicking) {
  CompletionFolder f;
  PanelRig rig(f.tmp.path());
  rig.send(msg::PathEdited{f.tmp.path().string() + "/a"});
  rig.advance(COMPLETION_DEBOUNCE);
  rig.settle();
  struct Step {
    std::int32_t step;
    std::size_t selected;
  };
  // With the two candidates 0 and 1, the selection wraps at both ends. From none, -1 takes the
  // last; from 1, +1 gives 0; from 0, -3 lands on 1; a step of 0 stays.
  const Step steps[] = {{-1, 1}, {1, 0}, {1, 1}, {1, 0}, {-3, 1}, {0, 1}};
  for (const Step& s : steps) {
    rig.go(msg::CompletionMoved{s.step});
    EXPECT_EQ(rig.panel.path_editor.completion->selected, s.selected) << s.step;
  }
  // Enter with a selected candidate goes there, with a trailing "/".
  rig.go(msg::PathSubmitted{});
  // The steps ended on index 1, which is "alps".
  EXPECT_EQ(rig.panel.path_editor.path_text, f.tmp.path().string() + "/alps/");
  EXPECT_FALSE(rig.panel.path_editor.completion);
  EXPECT_FALSE(rig.panel.loading);
  // The starting folder and the one just entered.
  EXPECT_EQ(rig.panel.nav.history.size(), 2u);

  PanelRig other(f.tmp.path());
  other.send(msg::PathEdited{f.tmp.path().string() + "/a"});
  other.advance(COMPLETION_DEBOUNCE);
  other.settle();
  other.go(msg::CompletionPicked{7});  // out of range: nothing
  // The refused pick also leaves the list open, which the valid pick below relies on.
  EXPECT_EQ(other.panel.path, f.tmp.path().string());
  other.go(msg::CompletionPicked{0});
  EXPECT_EQ(other.panel.path, f.tmp.path().string() + "/Alpha/");
  other.go(msg::CompletionMoved{1});  // no completion: nothing
  EXPECT_FALSE(other.panel.path_editor.completion);
}

TEST(PanelPathEditor, SubmittedTextAndTilde) {
  CompletionFolder f;
  testing::ScopedEnv env;
  // Gives "~" a known target, independent of the user who runs the tests.
  env.set("HOME", f.tmp.path().string());
  struct Case {
    std::string typed;
    std::string path;
  };
  // Blanks around the text are dropped and a leading "~" becomes HOME. A typed path gets no
  // trailing "/" added, unlike a picked candidate.
  const Case cases[] = {
      {"  ~/beta ", f.tmp.path().string() + "/beta"},
      {"~", f.tmp.path().string()},
      {f.tmp.path().string() + "/alps", f.tmp.path().string() + "/alps"},
  };
  for (const Case& c : cases) {
    // Starting at "/" makes sure the expected path can only come from the submit.
    PanelRig rig(std::filesystem::path("/"));
    rig.go(msg::PathEdited{c.typed});
    rig.go(msg::PathSubmitted{});
    EXPECT_EQ(rig.panel.path, c.path) << c.typed;
  }
  // Other forms are taken as written.
  EXPECT_EQ(expand_tilde(" ~beta "), "~beta");
  // A "~" counts only at the start, alone or before a "/"; inside a path it is an ordinary
  // character.
  EXPECT_EQ(expand_tilde("/a/~/b"), "/a/~/b");
}

}  // namespace
}  // namespace plimbar::paneltest
