// Tab lists of a side, tab labels and their shortening, saved locations and the trash test.
#include <gtest/gtest.h>

#include "i18n/localizer.hpp"
#include "panel/panel_tabs.hpp"
#include "panel/text_case.hpp"
#include "panel_test_support.hpp"
#include "test_env.hpp"
#include "vfs/results_vfs.hpp"

namespace plimbar::paneltest {
namespace {

// Drops the task that create returns, so no listing is ever run; enough for tests that look only
// at a panel's path and label.
PanelState panel_at(const std::string& path) {
  return PanelState::create(vfs::local_vfs(), path, vfs::local_vfs()).first;
}

// `active` is passed on unchecked, so a test can hand in an index past the end and watch the list
// lower it.
TabList three_tabs(std::size_t active) {
  std::vector<PanelState> panels;
  for (const char* p : {"/one", "/two", "/three"})
    panels.push_back(panel_at(p));
  return TabList(std::move(panels), active);
}

std::vector<std::string> paths_of(const TabList& tabs) {
  std::vector<std::string> out;
  for (const PanelState& p : tabs.tabs())
    out.push_back(p.path);
  return out;
}

TEST(TabList, CloseRules) {
  struct Case {
    std::size_t active;
    std::size_t close;
    bool closed;
    std::size_t active_after;
    std::string active_path;
  };
  // In the second row "/two" is active at index 1; removing index 0 shifts it to 0, so the index
  // changes while the panel does not. In the fourth row two tabs remain and index 2 would lie past
  // the end, so it falls back to 1.
  const Case cases[] = {
      {1, 1, true, 1, "/three"},  // the active tab: its right neighbour
      {1, 0, true, 0, "/two"},    // left of the active one: the same panel stays
      {1, 2, true, 1, "/two"},    // right of it: nothing moves
      {2, 2, true, 1, "/two"},    // the last and active tab: its left neighbour
      {0, 3, false, 0, "/one"},   // out of range
  };
  for (const Case& c : cases) {
    TabList tabs = three_tabs(c.active);
    EXPECT_EQ(tabs.remove(c.close), c.closed);
    EXPECT_EQ(tabs.active_index(), c.active_after) << c.active << "/" << c.close;
    EXPECT_EQ(tabs.active().path, c.active_path) << c.active << "/" << c.close;
    EXPECT_EQ(tabs.size(), c.closed ? 2u : 3u);
  }
}

// A list must hold at least one tab, because active() needs something to return. The refusal in
// remove and the `closable` flag of the bar have to agree, or the bar would offer a close that
// does nothing.
TEST(TabList, NeverEmpty) {
  TabList tabs(panel_at("/only"));
  EXPECT_FALSE(tabs.remove(0));
  EXPECT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs.active().path, "/only");
  const auto entries = tabs.bar_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].closable);
  EXPECT_TRUE(entries[0].selected);
}

TEST(TabList, PushSelectCycleAndKeys) {
  TabList tabs = three_tabs(7);  // a saved index past the end is lowered
  EXPECT_EQ(tabs.active_index(), 2u);
  // A pushed tab becomes the active one, here moving the index from 2 to 3.
  tabs.push(panel_at("/four"));
  EXPECT_EQ(tabs.active_index(), 3u);
  EXPECT_EQ(paths_of(tabs), (std::vector<std::string>{"/one", "/two", "/three", "/four"}));
  // Stepping wraps round at both ends: from 3 forward to 0, then from 0 back to 3.
  tabs.select_next();
  EXPECT_EQ(tabs.active_index(), 0u);
  tabs.select_previous();
  EXPECT_EQ(tabs.active_index(), 3u);
  // An index equal to the size is refused, and the active tab stays as it was.
  EXPECT_FALSE(tabs.select(4));
  EXPECT_EQ(tabs.active_index(), 3u);
  EXPECT_TRUE(tabs.select(1));
  // Keys stay with their tabs when others close.
  const auto key_three = tabs.key_at(2);
  ASSERT_TRUE(tabs.remove(0));
  // "/three" had index 2 when its key was read and has index 1 once "/one" is gone. Code that must
  // find a tab again later should hold the key, not the index.
  EXPECT_EQ(tabs.index_of_key(key_three), 1u);
  EXPECT_FALSE(tabs.index_of_key(0));
  const auto entries = tabs.bar_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].key, key_three);
  EXPECT_EQ(entries[1].label, "three");
  EXPECT_TRUE(entries[0].selected);  // "/two" stayed active
  EXPECT_TRUE(entries[2].closable);
}

// Labels are limited to 28 characters, and a longer text is cut to exactly 28 with the ellipsis
// counted as one.
TEST(TabLabel, ShortenLabel) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  // Without a path to respect, 16 characters, the ellipsis and the last 11 remain: 16 + 1 + 11 =
  // 28. In the first path row "/src" takes 4 and the ellipsis 1, leaving the budget of 23, which
  // is shared as 13 in front and 10 behind. The row of "ä" letters, two bytes each in UTF-8, shows
  // that characters are counted and no letter is cut in half.
  const Case cases[] = {
      {"short", "short"},
      {std::string(28, 'x'), std::string(28, 'x')},
      // A 41-character path ending in a three-letter folder: a budget of 23 for its head.
      {"/home/someone/projects/plimbar-wip-io/src", "/home/someone…bar-wip-io/src"},
      {forty, "abcdefghijklmnop…3456789ABCD"},
      {"sftp://user@example.org:2222/very/long/path/to/share", "sftp://user@exa…ath/to/share"},
      // The prefix and the last component leave no room: 16 + … + 11.
      {"sftp://host/a-very-long-last-component-name", "sftp://host/a-ve…ponent-name"},
      {"/ääääääääääääääääääääääääääääää/bin", "/ääääääääääää…ääääääääää/bin"},
  };
  for (const Case& c : cases) {
    const std::string got = shorten_tab_label(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
    // A text of up to 28 characters comes back unchanged, so the exact length can be demanded only
    // above that; the row of 28 "x" sits right on the limit.
    if (char_count(c.text) > 28) {
      EXPECT_EQ(char_count(got), 28u) << c.text;
    }
  }
}

TEST(TabLabel, PerKindOfPanel) {
  testing::TempDir tmp;
  make_file(tmp.path() / "Backup.TAR.GZ", 1);
  make_file(tmp.path() / "data.zip", 1);
  make_file(tmp.path() / "plain", 1);
  make_dir(tmp.path() / std::string(40, 'n'));
  struct Case {
    std::string entered;  // a name the panel enters as an archive
    std::string label;
  };
  const Case cases[] = {
      {"Backup.TAR.GZ", "tar.gz://Backup.TAR.GZ"},
      {"data.zip", "zip://data.zip"},
      {"plain", "plain://plain"},
  };
  for (const Case& c : cases) {
    PanelRig rig(tmp.path());
    // The click puts the cursor on the archive's row, and that must come before enter_vfs: the
    // store passed there carries no file name, so the one in the label has to come from the panel.
    rig.go(msg::RowClicked{static_cast<std::size_t>(rig.row_of(c.entered))});
    auto mem = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
    rig.exec.run(rig.panel.enter_vfs(mem));
    rig.settle();
    EXPECT_EQ(tab_label(rig.panel), c.label);
  }
  // The root has no last component, so its whole path is the label; elsewhere a trailing slash is
  // ignored.
  EXPECT_EQ(tab_label(panel_at("/")), "/");
  EXPECT_EQ(tab_label(panel_at("/usr/share/")), "share");
  // Only the last component is labelled and shortened, so "/x/" takes no share of the 28
  // characters.
  EXPECT_EQ(tab_label(panel_at("/x/" + std::string(40, 'n'))),
            std::string(16, 'n') + "…" + std::string(11, 'n'));
  i18n::init_localizer("en");  // the process keeps the first language set
  // The two stores differ only in their second argument, so that text is what selects the label.
  auto trash = std::make_shared<vfs::ResultsVfs>(std::vector<std::string>{}, "trash");
  auto search = std::make_shared<vfs::ResultsVfs>(std::vector<std::string>{}, "search");
  EXPECT_EQ(tab_label(PanelState::create(trash, "/", vfs::local_vfs()).first),
            i18n::tr("tab-trash"));
  EXPECT_EQ(tab_label(PanelState::create(search, "/", vfs::local_vfs()).first),
            i18n::tr("tab-search"));
  // If the lookup merely handed back its key, the two comparisons above could pass without a
  // translation; this rules that out.
  EXPECT_NE(i18n::tr("tab-trash"), "tab-trash");
}

TEST(TabLocation, SavedFormsAndArchiveLookup) {
  testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  make_file(tmp.path() / "data.zip", 1);
  make_dir(tmp.path() / "sub");
  std::vector<PanelState> panels;
  panels.push_back(panel_at(dir + "/sub"));
  PanelRig inside(tmp.path());
  inside.go(msg::RowClicked{static_cast<std::size_t>(inside.row_of("data.zip"))});
  auto mem = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
  // The folder has to exist in the store, as the panel later navigates into it and its path
  // becomes part of the saved text.
  mem->add_dir("/docs/deep");
  inside.exec.run(inside.panel.enter_vfs(mem));
  inside.settle();
  inside.go(msg::NavigateTo{"/docs/deep"});
  // The panel is moved out after settle, when no job for it is waiting; the rig must not be driven
  // from here on.
  panels.push_back(std::move(inside.panel));
  auto share = std::make_shared<LabelledMemVfs>("sftp://host");
  panels.push_back(PanelState::create(share, "/pub", vfs::local_vfs()).first);
  const TabList tabs(std::move(panels), 0);
  // Each kind of store has its own form: a plain local path, the archive file's path followed by
  // the path inside it, and the connection's label followed by the path there.
  EXPECT_EQ(
      tab_locations(tabs),
      (std::vector<std::string>{dir + "/sub", dir + "/data.zip/docs/deep", "sftp://host/pub"}));
  // Coming back: the saved text is split where the archive file lies.
  struct Case {
    std::string location;
    std::optional<ArchiveLocation> found;
  };
  // The lookup depends on what is on disk: data.zip is a real file, so the text is split after it
  // and the rest is the inner path, or "/" when nothing follows. A folder, a missing path and a
  // remote location hold no archive file and give nothing.
  const Case cases[] = {
      {dir + "/data.zip/docs/deep", ArchiveLocation{dir + "/data.zip", "/docs/deep"}},
      {dir + "/data.zip", ArchiveLocation{dir + "/data.zip", "/"}},
      {dir + "/sub", std::nullopt},
      {dir + "/missing/x", std::nullopt},
      {"sftp://host/pub", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_archive_in_location(c.location), c.found) << c.location;
}

TEST(TabTrash, IsTrashPath) {
  struct Case {
    const char* path;
    bool trash;
  };
  // A component such as ".Trash-1000", ".Trashes" or ".Trash" is enough, even at the end of the
  // path. A plain "Trash" folder counts in the row where "files" follows it but not when it ends
  // the path, and "files" without it means nothing.
  const Case cases[] = {
      {"/home/u/.local/share/Trash/files/doc.txt", true},
      {"/media/usb/.Trash-1000/files/x", true},
      {"/media/usb/.Trashes/501", true},
      {"/media/usb/.Trash", true},
      {"/home/u/files/x", false},
      {"/home/u/.local/share/Trash", false},
      {"/home/u/trash/files", false},  // case matters
      {"/", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_trash_path(c.path), c.trash) << c.path;
}

}  // namespace
}  // namespace plimbar::paneltest
