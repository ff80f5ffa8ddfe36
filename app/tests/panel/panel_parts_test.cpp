// The panel's parts on their own: what their updates decide that a panel's messages do not
// reach, and the local store a panel returns to.
#include <gtest/gtest.h>

#include "panel_test_support.hpp"
#include "test_env.hpp"

namespace plimbar::paneltest {
namespace {

using V = std::vector<std::string>;
using Set = std::unordered_set<std::string>;

// The anchor is the fixed end of a range and `position` the moving one, so the marks cover
// everything shown between them in either direction. Each case runs on a fresh Selection, which
// keeps the rows independent of their order.
TEST(PanelSelection, RangeFromTheAnchor) {
  const std::vector<VfsEntry> entries = {
      {.name = "a"}, {.name = "b"}, {.name = "c"}, {.name = "d"}, {.name = "e"}};
  // "e" is listed but hidden (by a filter, say): only the first four are shown.
  const std::vector<std::size_t> order = {0, 1, 2, 3};
  // `before` and `anchor` seed the selection, while `position` counts in the shown order, not in
  // the full listing. As `order` starts at 0 without gaps, position 2 is "c" here.
  struct Case {
    const char* what;
    std::optional<std::string> anchor;
    Set before;
    std::size_t position;
    bool keep;
    Set marked;
    std::optional<std::string> anchor_after;
  };
  // With the anchor "d" at shown position 3 and a target of 0, the range is 0 to 3, so four names
  // are marked and "d" stays the anchor. When the anchor is not shown there is no range to draw:
  // the target alone is marked and becomes the new anchor, and `keep` still decides whether older
  // marks survive.
  const Case cases[] = {
      {"no anchor: the entry alone, and it anchors", std::nullopt, {}, 2, false, {"c"}, "c"},
      {"down from the anchor", "b", {}, 3, false, {"b", "c", "d"}, "b"},
      {"up from the anchor", "d", {}, 0, false, {"a", "b", "c", "d"}, "d"},
      {"on the anchor itself", "b", {"d"}, 1, false, {"b"}, "b"},
      {"keep adds, hidden marks included", "a", {"e"}, 1, true, {"a", "b", "e"}, "a"},
      {"without keep the hidden mark goes too", "a", {"e"}, 1, false, {"a", "b"}, "a"},
      {"an anchor no longer shown is replaced", "e", {}, 1, false, {"b"}, "b"},
      {"an anchor no longer listed is replaced", "gone", {"a"}, 3, true, {"a", "d"}, "d"},
  };
  for (const Case& c : cases) {
    Selection s{c.before, c.anchor};
    s.mark_range(ShownEntries{entries, order}, c.position, c.keep);
    EXPECT_EQ(s.marked, c.marked) << c.what;
    EXPECT_EQ(s.range_anchor, c.anchor_after) << c.what;
  }
}

// The rows share one NavHistory, so each expects the state the rows before it left; a row put in
// or taken out changes what the later ones must say.
TEST(PanelNavHistory, StepsAndTheirEnds) {
  struct Step {
    const char* what;
    std::variant<std::string, NavHistory::Message> step;  // a visit, or back / forward
    std::optional<std::string> target;                    // where back / forward leads
    V history;
    std::size_t index;
  };
  const msg::HistoryBack back;
  const msg::HistoryForward forward;
  const Step steps[] = {
      {"forward at the end: nothing", NavHistory::Message{forward}, std::nullopt, {"/a"}, 0},
      {"back at the start: nothing", NavHistory::Message{back}, std::nullopt, {"/a"}, 0},
      {"visit", std::string("/a/b"), std::nullopt, {"/a", "/a/b"}, 1},
      {"visit", std::string("/a/b/c"), std::nullopt, {"/a", "/a/b", "/a/b/c"}, 2},
      {"back", NavHistory::Message{back}, "/a/b", {"/a", "/a/b", "/a/b/c"}, 1},
      {"the folder it stands on, spelled otherwise: the way forward stays",
       std::string("/a//b/"),
       std::nullopt,
       {"/a", "/a/b", "/a/b/c"},
       1},
      {"back to the start", NavHistory::Message{back}, "/a", {"/a", "/a/b", "/a/b/c"}, 0},
      {"another folder drops the way forward", std::string("/x"), std::nullopt, {"/a", "/x"}, 1},
      {"forward at the end again: nothing",
       NavHistory::Message{forward},
       std::nullopt,
       {"/a", "/x"},
       1},
  };
  NavHistory nav;
  // Restarting gives a history of one entry at index 0, which is both the start and the end, as
  // the first two rows need.
  nav.restart("/a");
  for (const Step& s : steps) {
    if (const auto* path = std::get_if<std::string>(&s.step)) {
      nav.visit(*path);
    } else {
      // The answer is the entry at the new index: back from index 2 gives index 1 and "/a/b". At
      // either end it is empty and the index stays.
      EXPECT_EQ(nav.update(std::get<NavHistory::Message>(s.step)), s.target) << s.what;
    }
    EXPECT_EQ(nav.history, s.history) << s.what;
    EXPECT_EQ(nav.history_index, s.index) << s.what;
  }
}

TEST(PanelStores, NavigateLocalReturnsToTheLocalStoreItWasGiven) {
  testing::TempDir tmp;
  make_dir(tmp.path() / "sub");
  auto share = std::make_shared<LabelledMemVfs>("sftp://host");
  share->add_dir("/pub");
  auto local = std::make_shared<vfs::LocalVfs>();
  // The third argument is the local store the panel keeps while it shows the share. The task is
  // left unrun, since store and path already change inside update, before any listing answers.
  auto [panel, task] = PanelState::create(share, "/pub", local);
  EXPECT_EQ(panel.local_vfs.get(), local.get());
  (void)panel.update(msg::NavigateLocal{(tmp.path() / "sub").string()});
  // Comparing addresses shows that the panel went back to this very object; another LocalVfs would
  // list the same folders and go unnoticed.
  EXPECT_EQ(panel.vfs.get(), local.get());
  EXPECT_EQ(panel.path, (tmp.path() / "sub").string());
  EXPECT_TRUE(panel.stores.nested.empty());
}

}  // namespace
}  // namespace plimbar::paneltest
