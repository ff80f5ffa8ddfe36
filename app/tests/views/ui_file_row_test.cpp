/*
 * Checks how a directory entry turns into the text, colour and weight of one row in a file panel.
 * The first tests feed tables of cases to the small text helpers for names, shortening,
 * permissions and dates. The later ones list a real temporary folder into a panel and read
 * finished rows through a context that fetches the panel by a callback. Because that callback
 * returns the live panel, a test can change marks, folder sizes or the file system behind it and
 * see the effect in the next row it asks for.
 */
#include "views/file_row.hpp"

#include <gtest/gtest.h>

#include "vfs/results_vfs.hpp"
#include "view_fixture.hpp"

namespace plimbar::views {
namespace {

using testing::TempDir;

// Gives the cell text as UTF-8, the encoding in which the expected literals with icon glyphs are
// compared.
std::string text_of(const ui_widgets::VirtualCell& c) {
  return c.text.toStdString();
}

// The last dot splits the name, so "archive.tar.gz" keeps "archive.tar" as its stem. A dot in
// first place does not split, a trailing dot is dropped with an empty extension, and a folder
// keeps its whole name.
TEST(FileRow, SplitName) {
  struct Case {
    const char* name;
    bool folder;
    const char* stem;
    const char* ext;
  };
  const Case cases[] = {
      {"archive.tar.gz", false, "archive.tar", "gz"},
      {".bashrc", false, ".bashrc", ""},
      {"README", false, "README", ""},
      {"name.", false, "name", ""},
      {"Photo.JPG", false, "Photo", "JPG"},
      {"dir.d", true, "dir.d", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_name(c.name, c.folder), (std::pair<std::string, std::string>{c.stem, c.ext}))
        << c.name;
  }
}

// The result has n characters including the ellipsis, and the head gets the odd one: with n = 6,
// five characters remain, three in front and two behind. A text of exactly n characters stays as
// it is, and n = 0 still yields the ellipsis.
TEST(FileRow, EllipsizeMiddle) {
  struct Case {
    const char* text;
    std::size_t n;
    const char* expect;
  };
  const Case cases[] = {
      {"abc", 16, "abc"},
      {"abcdefghij", 1, "…"},
      {"abcdefghij", 0, "…"},
      {"abcdefghij", 5, "ab…ij"},
      {"abcdefghij", 6, "abc…ij"},
      {"żółwżółwżółw", 5, "żó…łw"},  // counts characters, not bytes
      {"abcdefghij", 10, "abcdefghij"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ellipsize_middle(c.text, c.n), c.expect) << c.text;
}

// The first character tells only links from everything else: the folder mode 040755 starts with a
// dash, just as a plain file does.
TEST(FileRow, AttributeText) {
  struct Case {
    std::uint32_t mode;
    bool link;
    const char* expect;
  };
  const Case cases[] = {
      {0100644, false, "-rw-r--r--"}, {040755, false, "-rwxr-xr-x"},
      {0120777, true, "lrwxrwxrwx"},  {0104755, false, "-rwxr-xr-x"},  // set-user-id is not shown
      {0, false, "----------"},
  };
  for (const auto& c : cases) {
    plugin_host::VfsEntry e;
    e.mode = c.mode;
    e.is_symlink = c.link;
    EXPECT_EQ(attribute_text(e), c.expect);
  }
}

TEST(FileRow, Dates) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // An absent time and one too large for a calendar date both give an empty text, while a time
  // before 1970 is still a valid date. The zone is pinned to UTC above so that the expected hours
  // hold on any machine.
  struct Case {
    std::optional<plugin_host::VfsTime> t;
    const char* expect;
  };
  const Case cases[] = {
      {plugin_host::VfsTime{1709647620, 0}, "2024-03-05 14:07"},
      {plugin_host::VfsTime{-86400, 0}, "1969-12-31 00:00"},
      {std::nullopt, ""},
      {plugin_host::VfsTime{INT64_MAX, 0}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(date_text(c.t), c.expect);
  EXPECT_FALSE(file_time_utc(INT64_MIN).has_value());
}

// Rows are looked up by the text of their first cell, so the test does not depend on the sort
// order of the panel.
TEST(FileRow, RowsOfARealFolder) {
  TempDir dir;
  dir.folder("sub");
  dir.file("notes.txt", 1500);
  dir.file("Photo.JPG", 10);
  dir.file("README", 3, 0600);
  auto panel = testing::listed_panel(dir.path.string());
  panel.selection.marked.insert("notes.txt");
  // The key is lower case while the file is "Photo.JPG": the icon lookup has to ignore case, yet
  // the extension cell keeps the spelling on disk.
  auto icons = std::make_shared<const ExtensionIcons>(ExtensionIcons{{"jpg", 0xF1C5}});
  FileRowContext ctx{[&panel] { return &panel; }, icons, 140, false, 1};

  // Row 0 leads to the parent folder and has three cells, where an entry has five.
  const auto up = file_row(ctx, 0);
  ASSERT_EQ(up.cells.size(), 3u);
  EXPECT_EQ(text_of(up.cells[0]), " \uE5FF\u00A0..");
  EXPECT_TRUE(up.cells[0].bold);
  EXPECT_EQ(text_of(up.cells[2]), "<UP>");

  std::map<std::string, std::vector<std::string>> rows;
  std::map<std::string, bool> accent, bold;
  for (std::uint64_t r = 1; r < panel.row_count(); ++r) {
    const auto row = file_row(ctx, r);
    ASSERT_EQ(row.cells.size(), 5u);
    std::vector<std::string> cells;
    for (const auto& c : row.cells)
      cells.push_back(text_of(c));
    rows[cells[0]] = cells;
    // The mark on notes.txt appears as the accent colour of its name; the background stays unset
    // even for that row.
    accent[cells[0]] = row.cells[0].color.kind == ui_widgets::CellColor::Kind::Accent;
    bold[cells[0]] = row.cells[0].bold;
    EXPECT_FALSE(row.background.has_value());
    EXPECT_EQ(row.cells[4].width, ui_widgets::CellWidth::fixed(110));
  }
  const std::string sub = " \uE5FF\u00A0sub", notes = " \uEA7B\u00A0notes",
                    photo = " \uF1C5\u00A0Photo", readme = " \uEA7B\u00A0README";
  // Four keys prove that no two entries collapsed into the same first cell, which carries the icon
  // and the stem without the extension.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[sub][2], "<DIR>");
  EXPECT_TRUE(bold[sub]);
  EXPECT_EQ(rows[notes][1], "txt");
  EXPECT_EQ(rows[notes][2], "1.5 kB");
  EXPECT_TRUE(accent[notes]);
  EXPECT_FALSE(accent[readme]);
  EXPECT_EQ(rows[readme][1], "");
  EXPECT_EQ(rows[readme][4], "-rw-------");
  EXPECT_EQ(rows[photo][1], "JPG");
  EXPECT_EQ(rows[sub][3].size(), 16u);  // "YYYY-MM-DD HH:MM"
  // Past the end: an empty row.
  EXPECT_TRUE(file_row(ctx, panel.row_count()).cells.empty());

  // A folder measured at 0 bytes shows the size, not <DIR>.
  panel.folder_sizes["sub"] = 0;
  // The size was put into the panel after the context was made, so these rows have to be built
  // anew to show it.
  for (std::uint64_t r = 1; r < panel.row_count(); ++r) {
    const auto row = file_row(ctx, r);
    if (text_of(row.cells[0]) == sub) {
      EXPECT_EQ(text_of(row.cells[2]), "0 B");
    }
  }
}

TEST(FileRow, LongNamesAreShortenedInTheMiddle) {
  TempDir dir;
  const std::string name = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // 40 characters
  dir.folder(name);
  auto panel = testing::listed_panel(dir.path.string());
  // The icon map is null here; the folder glyph does not come from it.
  FileRowContext ctx{[&panel] { return &panel; }, nullptr, 140, true, 1};
  // n = floor((140 - 4) / 8.06) = 16: space, glyph, no-break space, 5 + "…" + 7.
  EXPECT_EQ(text_of(file_row(ctx, 1).cells[0]), " \uE5FF\u00A0abcde…789ABCD");
}

TEST(FileRow, ListingsOfFullPathsShowTheLastComponent) {
  TempDir dir;
  dir.file("a.txt", 4);
  const std::string full = (dir.path / "a.txt").string();
  auto panel = testing::listed_panel(dir.path.string());
  plugin_host::VfsEntry e;
  e.name = full;
  panel.entries = {e};
  // The entries were replaced by hand, so the row order has to be computed again before a row is
  // requested.
  panel.recompute_order();
  FileRowContext ctx{[&panel] { return &panel; }, nullptr, 300, true, 1};
  // A parent row, if the panel has one, pushes the only entry from row 0 to row 1.
  const std::uint64_t row = panel.has_parent_row() ? 1 : 0;
  for (const char* scheme : {"search", "trash"}) {
    // Only the file system changes between rounds; the entry keeps its full path as name, and the
    // name cell must still show just "a".
    panel.vfs = std::make_shared<vfs::ResultsVfs>(std::vector<std::string>{full}, scheme);
    const auto r = file_row(ctx, row);
    ASSERT_EQ(r.cells.size(), 5u) << scheme;
    EXPECT_EQ(text_of(r.cells[0]), " \uEA7B\u00A0a") << scheme;
    EXPECT_EQ(text_of(r.cells[1]), "txt") << scheme;
  }
  panel.vfs = vfs::local_vfs();
  EXPECT_EQ(text_of(file_row(ctx, row).cells[1]), "txt");
}

// On the cursor row the mark colour is blended with the row's text colour at 0.35, while elsewhere
// it is used pure. Setting just the last flag also gives the row a background.
TEST(FileRow, CursorRowMixesTheMarkAccent) {
  const auto theme = ui_widgets::Theme::from_palette(QPalette());
  const auto cursor = panel_row_style(theme, 3, true, false);
  const auto plain = panel_row_style(theme, 3, false, false);
  EXPECT_TRUE(cursor.background.has_value());
  EXPECT_EQ(cursor.accent, ui_widgets::mix_colors(cursor.text, MARK_ACCENT, 0.35f));
  EXPECT_EQ(plain.accent, MARK_ACCENT);
  EXPECT_FALSE(plain.background.has_value());
  EXPECT_TRUE(panel_row_style(theme, 3, false, true).background.has_value());
}

}  // namespace
}  // namespace plimbar::views
