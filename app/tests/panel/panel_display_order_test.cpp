// Sorting, hidden names, the display filter and name masks of a panel over a real folder.
#include <gtest/gtest.h>

#include "panel_test_support.hpp"
#include "test_env.hpp"

namespace plimbar::paneltest {
namespace {

using V = std::vector<std::string>;

// Two folders, a hidden folder, five files (one hidden) with distinct sizes and times.
struct SortFolder {
  testing::TempDir tmp;
  SortFolder() {
    const auto& d = tmp.path();
    make_dir(d / "Alpha", 1000);
    make_dir(d / "beta", 900);
    make_dir(d / ".hid", 950);
    make_file(d / "b.TXT", 30, 300);
    make_file(d / "a.txt", 10, 100);
    make_file(d / "C.md", 20, 200);
    make_file(d / ".dot", 5, 50);
    make_file(d / "noext", 40, 400);
  }
};

TEST(PanelSort, EveryColumnBothDirectionsKeepsFoldersFirst) {
  struct Case {
    SortColumn column;
    bool ascending;
    V expected;
  };
  const Case cases[] = {
      {SortColumn::Name, true, {"Alpha", "beta", "a.txt", "b.TXT", "C.md", "noext"}},
      {SortColumn::Name, false, {"beta", "Alpha", "noext", "C.md", "b.TXT", "a.txt"}},
      {SortColumn::Ext, true, {"Alpha", "beta", "noext", "C.md", "a.txt", "b.TXT"}},
      {SortColumn::Ext, false, {"beta", "Alpha", "b.TXT", "a.txt", "C.md", "noext"}},
      // Folder sizes as measured: Alpha 500, beta 5.
      {SortColumn::Size, true, {"beta", "Alpha", "a.txt", "C.md", "b.TXT", "noext"}},
      {SortColumn::Size, false, {"Alpha", "beta", "noext", "b.TXT", "C.md", "a.txt"}},
      {SortColumn::Date, true, {"beta", "Alpha", "a.txt", "C.md", "b.TXT", "noext"}},
      {SortColumn::Date, false, {"Alpha", "beta", "noext", "b.TXT", "C.md", "a.txt"}},
  };
  SortFolder f;
  for (const Case& c : cases) {
    PanelRig rig(f.tmp.path());
    rig.panel.folder_sizes = {{"Alpha", 500}, {"beta", 5}};
    if (c.column != SortColumn::Name) rig.go(msg::SortBy{c.column});
    if (!c.ascending) rig.go(msg::SortBy{c.column});
    EXPECT_EQ(rig.panel.sort_column, c.column);
    EXPECT_EQ(rig.panel.sort_ascending, c.ascending);
    EXPECT_EQ(rig.names(), c.expected) << int(c.column) << " asc=" << c.ascending;
  }
}

TEST(PanelSort, EqualKeysKeepThePreviousOrder) {
  testing::TempDir tmp;
  make_dir(tmp.path() / "zeta");
  make_dir(tmp.path() / "eta");
  make_file(tmp.path() / "f", 1);
  PanelRig rig(tmp.path());
  ASSERT_EQ(rig.names(), (V{"eta", "zeta", "f"}));
  // No folder sizes measured: both folders count 0 and stay as the name sort left them.
  rig.go(msg::SortBy{SortColumn::Size});
  EXPECT_EQ(rig.names(), (V{"eta", "zeta", "f"}));
  // A folder size arrives: sorted again, the cursor stays on its entry.
  rig.go(msg::RowClicked{static_cast<std::size_t>(rig.row_of("zeta"))});
  ASSERT_EQ(rig.cursor_name(), "zeta");
  rig.panel.folder_sizes["eta"] = 100;
  rig.panel.sort_keeping_cursor();
  EXPECT_EQ(rig.names(), (V{"zeta", "eta", "f"}));
  EXPECT_EQ(rig.cursor_name(), "zeta");
}

// Folder sizes that arrive one turn at a time move only their folders; the order is the one a
// full stable sort gives, ties and both directions included, and the cursor keeps its entry.
TEST(PanelSort, PlacingChangedFoldersMatchesAFullSort) {
  testing::TempDir tmp;
  for (int i = 0; i < 40; ++i)
    make_dir(tmp.path() / ("d" + std::to_string(i)));
  make_file(tmp.path() / "file", 3);
  for (bool ascending : {true, false}) {
    PanelRig placed(tmp.path()), sorted(tmp.path());
    for (PanelRig* rig : {&placed, &sorted}) {
      rig->go(msg::SortBy{SortColumn::Size});
      if (!ascending) rig->go(msg::SortBy{SortColumn::Size});
      rig->go(msg::RowClicked{static_cast<std::size_t>(rig->row_of("d7"))});
    }
    // Turns of one and of several sizes, with repeats and ties (sizes modulo 5).
    const std::vector<std::vector<int>> turns = {{3}, {9, 1}, {3, 20, 21, 22}, {7}, {0, 39}};
    std::uint64_t next = 11;
    for (const auto& turn : turns) {
      for (int i : turn) {
        const std::string name = "d" + std::to_string(i);
        next = next * 7 % 13;
        for (PanelRig* rig : {&placed, &sorted})
          rig->panel.folder_sizes[name] = next % 5;
        placed.panel.resort_names.push_back(name);
      }
      placed.panel.place_resorted_entries();
      sorted.panel.sort_keeping_cursor();
      ASSERT_EQ(placed.names(), sorted.names()) << "ascending=" << ascending;
      EXPECT_EQ(placed.cursor_name(), "d7");
      EXPECT_TRUE(placed.panel.resort_names.empty());
    }
  }
}

// The same with a large folder, where turns of many sizes are placed without a full sort: the
// entries, hidden ones included, end in the order a full stable sort gives. Long names that
// share their first and last bytes and differ only in the middle are told apart.
TEST(PanelSort, PlacingManyChangedFoldersMatchesAFullSort) {
  testing::TempDir tmp;
  std::vector<std::string> folders;
  for (int i = 0; i < 1100; ++i) {
    const std::string n = std::to_string(i);
    folders.push_back(i % 3 == 0   ? "folder-" + std::string(4 - n.size(), '0') + n + "-of-many"
                      : i % 7 == 0 ? ".d" + n
                                   : "d" + n);
    make_dir(tmp.path() / folders.back());
  }
  for (int i = 0; i < 5; ++i)
    make_file(tmp.path() / ("file" + std::to_string(i)), static_cast<std::size_t>(i * 3));
  for (bool ascending : {true, false}) {
    PanelRig placed(tmp.path()), sorted(tmp.path());
    for (PanelRig* rig : {&placed, &sorted}) {
      rig->go(msg::SortBy{SortColumn::Size});
      if (!ascending) rig->go(msg::SortBy{SortColumn::Size});
      rig->go(msg::RowClicked{static_cast<std::size_t>(rig->row_of("d500"))});
    }
    // Turns of 2 to 68 sizes (the most a folder of this size places without a full sort),
    // measured again later with other sizes, ties among them.
    const std::size_t turns[] = {2, 3, 30, 65, 68, 17, 68, 5};
    std::uint64_t next = 11;
    std::size_t at = 0;
    for (std::size_t count : turns) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = folders[(at * 37) % 150];
        ++at;
        next = next * 7 % 101;
        for (PanelRig* rig : {&placed, &sorted})
          rig->panel.folder_sizes[name] = next % 9;
        placed.panel.resort_names.push_back(name);
      }
      placed.panel.place_resorted_entries();
      sorted.panel.sort_keeping_cursor();
      ASSERT_EQ(placed.panel.entries, sorted.panel.entries) << "ascending=" << ascending;
      ASSERT_EQ(placed.names(), sorted.names());
      EXPECT_EQ(placed.cursor_name(), "d500");
    }
  }
}

TEST(PanelSort, CompareRules) {
  const auto file = [](std::string name, std::uint64_t size = 0) {
    VfsEntry e;
    e.name = std::move(name);
    e.size = size;
    return e;
  };
  VfsEntry dir = file("zz");
  dir.is_dir = true;
  VfsEntry dated = file("d");
  dated.mtime = plugin_host::VfsTime{5, 1};
  VfsEntry later = file("d");
  later.mtime = plugin_host::VfsTime{5, 2};
  struct Case {
    VfsEntry a, b;
    SortColumn column;
    bool ascending;
    bool before;
  };
  const Case cases[] = {
      {dir, file("a"), SortColumn::Name, true, true},
      {dir, file("a"), SortColumn::Name, false, true},
      {file("a"), dir, SortColumn::Name, false, false},
      {file("Abc"), file("abc"), SortColumn::Name, true, false},  // equal
      {file("abc"), file("Abc"), SortColumn::Name, true, false},
      {file("ab"), file("abc"), SortColumn::Name, true, true},
      {file("Éa"), file("éb"), SortColumn::Name, true, true},        // full lower-casing
      {file(".profile"), file("a.c"), SortColumn::Ext, true, true},  // no extension
      {file("x.b"), file("y.a"), SortColumn::Ext, true, false},
      {file("b.a"), file("a.a"), SortColumn::Ext, false, true},
      {file("big", 9), file("small", 2), SortColumn::Size, true, false},
      {file("big", 9), file("small", 2), SortColumn::Size, false, true},
      {file("d"), dated, SortColumn::Date, true, true},  // no time sorts first
      {dated, later, SortColumn::Date, true, true},      // sub-second part decides
      {dated, later, SortColumn::Date, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(entry_order_compare(c.a, c.b, c.column, c.ascending, {}), c.before)
        << c.a.name << " vs " << c.b.name << " col " << int(c.column);
}

TEST(PanelHidden, ToggleShowsDotNamesFoldersIncluded) {
  SortFolder f;
  PanelRig rig(f.tmp.path());
  rig.go(msg::CursorLast{});
  rig.go(msg::ToggleHidden{});
  EXPECT_TRUE(rig.panel.show_hidden);
  EXPECT_EQ(rig.panel.cursor, 0u);
  EXPECT_EQ(rig.names(), (V{".hid", "Alpha", "beta", ".dot", "a.txt", "b.TXT", "C.md", "noext"}));
  rig.go(msg::ToggleHidden{});
  EXPECT_EQ(rig.names(), (V{"Alpha", "beta", "a.txt", "b.TXT", "C.md", "noext"}));
}

TEST(PanelFilter, SetFilterCases) {
  struct Case {
    std::optional<std::string> before;  // filter set first
    std::optional<std::string> text;
    std::optional<std::string> kept;  // the filter text in force afterwards
    V expected;
  };
  const Case cases[] = {
      {{}, "*.txt; *.md", "*.txt; *.md", {"Alpha", "beta", "a.txt", "C.md"}},
      {{}, "  *.TXT  ", "*.TXT", {"Alpha", "beta", "b.TXT"}},
      {"*.md", "   ", {}, {"Alpha", "beta", "a.txt", "b.TXT", "C.md", "noext"}},
      {"*.md", {}, {}, {"Alpha", "beta", "a.txt", "b.TXT", "C.md", "noext"}},
      {"*.md", "[abc", "*.md", {"Alpha", "beta", "C.md"}},  // unclosed class: kept
      {{}, "{a,n}*", "{a,n}*", {"Alpha", "beta", "a.txt", "noext"}},
      {{}, ".*", ".*", {"Alpha", "beta"}},  // hidden rule still applies
  };
  SortFolder f;
  for (const Case& c : cases) {
    PanelRig rig(f.tmp.path());
    rig.panel.selection.marked = {"a.txt"};
    if (c.before) rig.go(msg::SetFilter{c.before});
    rig.go(msg::CursorLast{});
    rig.go(msg::SetFilter{c.text});
    EXPECT_EQ(rig.panel.filter ? std::optional(rig.panel.filter->text) : std::nullopt, c.kept)
        << c.text.value_or("<none>");
    EXPECT_EQ(rig.names(), c.expected) << c.text.value_or("<none>");
    EXPECT_EQ(rig.panel.cursor, 0u);
    EXPECT_EQ(rig.panel.selection.marked, (std::unordered_set<std::string>{"a.txt"}));
  }
}

TEST(PanelMask, CompileAndMatch) {
  struct Case {
    const char* mask;
    bool case_insensitive;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.txt", false, "a.txt", true},
      {"*.txt", false, "a.TXT", false},
      {"*.txt", true, "a.TXT", true},
      {"*", false, "dir/with/slash", true},
      {"a?c", false, "abc", true},
      {"a?c", false, "ac", false},
      {"[a-c]*", false, "beta", true},
      {"[!a-c]*", false, "beta", false},
      {"[A-C]x", true, "bx", true},
      {"{foo,bar}.c", false, "bar.c", true},
      {"{foo,bar}.c", false, "baz.c", false},
      {"\\*.c", false, "*.c", true},
      {"\\*.c", false, "a.c", false},
      {"*.a;*.b", false, "x.b", true},
      {" *.a ; ; *.b ", false, "x.a", true},
      {"ÄB*", true, "äbc", true},
      {"*.*.*", false, "a.b", false},
      {"*a*a*a*a*a*b", false, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases) {
    auto m = compile_mask(c.mask, c.case_insensitive);
    ASSERT_TRUE(m.has_value()) << c.mask;
    EXPECT_EQ(m->matches(c.name), c.matches) << c.mask << " ~ " << c.name;
  }
  for (const char* bad : {"", "  ;  ", "[abc", "{a,b", "abc\\", "[z-a]"})
    EXPECT_FALSE(compile_mask(bad, false).has_value()) << bad;
}

}  // namespace
}  // namespace plimbar::paneltest
