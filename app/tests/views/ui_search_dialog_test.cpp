// The search dialog view offscreen: which controls it offers in each state, what they send,
// and how result paths are shortened to the list's width.
#include "views/dialogs/search_dialog_view.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <memory>

#include <gtest/gtest.h>

#include "views/dialogs/dialog_views.hpp"

namespace plimbar::views::dialogs {
namespace {

using Kind = SearchViewStatus::Kind;

// Holds a view built without a parent and the messages its controls send, in the order sent. The
// callback writes through `this`, so a Built has to stay where it was constructed: moved
// elsewhere, its view would still push into the old object.
struct Built {
  std::unique_ptr<QWidget> root;
  std::vector<SearchViewMessage> sent;

  explicit Built(const SearchViewState& s, float w = 1000, float h = 800) {
    // The view comes back as a raw pointer with no Qt parent to delete it, so root takes
    // ownership.
    root.reset(search_dialog_view(nullptr, s, w, h, std::nullopt,
                                  [this](SearchViewMessage m) { sent.push_back(std::move(m)); }));
  }
  template <class T = QWidget>
  T* find(const char* name) const {
    // findChild gives null when no widget has both this name and type T. The tests rely on that to
    // check that a control is absent, and the default T matches a widget of whatever class.
    return root->findChild<T*>(QString::fromLatin1(name));
  }
  std::vector<std::string> buttons() const {
    std::vector<std::string> out;
    // The names come in the order findChildren walks the widget tree, so comparing the result with
    // a list checks the order as well as the presence of the buttons.
    for (auto* b : root->findChildren<QPushButton*>())
      out.push_back(b->objectName().toStdString());
    return out;
  }
};

// The paths are plain strings, and no file is created for them. The status carries just its kind,
// so the Error case has to fill in its text itself.
SearchViewState with_results(Kind kind, std::size_t n) {
  SearchViewState s;
  s.status.kind = kind;
  for (std::size_t i = 0; i < n; ++i)
    s.results.push_back("/tmp/hit" + std::to_string(i));
  return s;
}

TEST(SearchDialogView, ButtonsPerStatus) {
  using V = std::vector<std::string>;
  const V idle_empty{"button-close", "search-search"};
  // Hits put three more buttons between Close and Search. A cancelled search with partial results
  // gets the same set as a finished one, while a running search offers Stop alone, even with 3
  // hits already listed.
  const V with_hits{"button-close", "search-preview", "search-edit", "search-show-in-panel",
                    "search-search"};
  struct Case {
    Kind kind;
    std::size_t results;
    V buttons;
    std::string status;
  };
  const Case cases[] = {
      {Kind::Idle, 0, idle_empty, "Enter a mask and press Enter to search."},
      {Kind::Running, 0, {"search-stop"}, "Searching… (0 found)"},
      {Kind::Running, 3, {"search-stop"}, "Searching… (3 found)"},
      {Kind::Done, 0, idle_empty, "Found 0 result(s)."},
      {Kind::Done, 2, with_hits, "Found 2 result(s)."},
      {Kind::Cancelled, 1, with_hits, "Cancelled. 1 partial result(s)."},
  };
  for (const auto& c : cases) {
    // The status texts differ from row to row, so the trace names the failing case without an
    // index.
    SCOPED_TRACE(c.status);
    Built b(with_results(c.kind, c.results));
    EXPECT_EQ(b.buttons(), c.buttons);
    EXPECT_EQ(b.find<QLabel>("search-status")->text().toStdString(), c.status);
  }
  SearchViewState err = with_results(Kind::Error, 0);
  err.status.error = "disk on fire";
  Built b(err);
  EXPECT_EQ(b.find<QLabel>("search-status")->text().toStdString(), "Error: disk on fire");
  EXPECT_EQ(b.buttons(), idle_empty);
}

TEST(SearchDialogView, ControlsSendTheirMessages) {
  SearchViewState s = with_results(Kind::Done, 2);
  // The content controls are built only with this on. Without it the lookups of the mode and
  // negative controls below would return null and the clicks would crash.
  s.find_content = true;
  Built b(s);
  b.find<QPushButton>("search-search")->click();
  b.find<QPushButton>("search-show-in-panel")->click();
  b.find<QPushButton>("button-close")->click();
  b.find<QLineEdit>("search-mask")->setFocus();
  // textEdited stands for typing by a user, and setText does not emit it. Emitting it by hand
  // gives one message with the whole text instead of one for each key.
  emit b.find<QLineEdit>("search-mask")->textEdited(QStringLiteral("*.txt"));
  emit b.find<QLineEdit>("search-exclude")->returnPressed();
  b.find<QRadioButton>("search-mode-regex")->click();
  b.find<QCheckBox>("search-negative")->click();
  // Three buttons, the mask edit, Enter in the exclude field, the mode and the negative box make
  // seven; setFocus adds none. The assertion also protects the indexing below.
  ASSERT_EQ(b.sent.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<search_msg::Start>(b.sent[0]));
  EXPECT_TRUE(std::holds_alternative<search_msg::ShowInPanel>(b.sent[1]));
  EXPECT_TRUE(std::holds_alternative<search_msg::Close>(b.sent[2]));
  EXPECT_EQ(std::get<search_msg::MaskChanged>(b.sent[3]).text, "*.txt");
  // Enter in the exclude field starts a search just as the Search button does.
  EXPECT_TRUE(std::holds_alternative<search_msg::Start>(b.sent[4]));
  EXPECT_EQ(std::get<search_msg::ModeSelected>(b.sent[5]).mode, app::ContentMode::Regex);
  EXPECT_TRUE(std::get<search_msg::NegativeToggled>(b.sent[6]).on);
  // The tag of each message is its place in the variant.
  EXPECT_EQ(SearchViewMessage(search_msg::ListScrolled{}).index(), 17u);
  EXPECT_EQ(SearchViewMessage(search_msg::ViewLog{}).index(), 16u);
}

TEST(SearchDialogView, HexDisablesCaseAndWord) {
  SearchViewState s;
  s.find_content = true;
  s.case_sensitive = true;
  s.whole_word = true;
  for (auto mode : {search_host::ContentMode::Literal, search_host::ContentMode::Hex,
                    search_host::ContentMode::Regex}) {
    s.mode = mode;
    Built b(s);
    const bool hex = mode == search_host::ContentMode::Hex;
    for (const char* key : {"search-case", "search-word"}) {
      auto* c = b.find<QCheckBox>(key);
      ASSERT_NE(c, nullptr);
      // Hex mode disables the two boxes but leaves their check marks as the state has them, so the
      // choice is still visible and applies again after a switch to another mode.
      EXPECT_TRUE(c->isChecked()) << key;
      EXPECT_EQ(c->isEnabled(), !hex) << key;
    }
    EXPECT_TRUE(b.find<QCheckBox>("search-negative")->isEnabled());
  }
  // Without "Find text in files" the content controls are gone.
  s.find_content = false;
  Built b(s);
  EXPECT_EQ(b.find("search-query"), nullptr);
  EXPECT_EQ(b.find("search-case"), nullptr);
  EXPECT_NE(b.find("search-find-content"), nullptr);
}

TEST(SearchDialogView, CursorAndFailuresRow) {
  SearchViewState s = with_results(Kind::Done, 3);
  // The selection lies past the three results on purpose: the cursor is held to the last row,
  // min(10, 3 - 1) = 2.
  s.selected = 10;
  s.failed_paths = {"/a"};
  s.crashed_paths = {"/b"};
  {
    Built b(s);  // no log path: no failures row
    EXPECT_EQ(*b.find<ui_widgets::VirtualList>("search-results")->config().cursor, 2u);
    EXPECT_EQ(b.find("search-failures"), nullptr);
    EXPECT_EQ(b.find("search-view-log"), nullptr);
  }
  // The same failures now get their row, because there is a log to open. One failed and one
  // crashed path are added up to the 2 in the text.
  s.log_path = "/tmp/x/plimbar_search-1.log";
  Built b(s);
  EXPECT_EQ(b.find<QLabel>("search-failures")->text().toStdString(),
            "⚠ 2 file(s) could not be inspected");
  b.find<QPushButton>("search-view-log")->click();
  ASSERT_EQ(b.sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<search_msg::ViewLog>(b.sent[0]));

  Built empty(with_results(Kind::Done, 0));
  const auto& cfg = empty.find<ui_widgets::VirtualList>("search-results")->config();
  EXPECT_EQ(cfg.row_count, 0u);
  // With no rows, the last index cannot be computed as count - 1, which would wrap around for an
  // unsigned zero. The cursor stays at 0 instead.
  EXPECT_EQ(*cfg.cursor, 0u);
}

TEST(SearchDialogView, ListClicksAndScroll) {
  Built b(with_results(Kind::Done, 5));
  // The callbacks are called directly, so the test depends neither on the list's geometry nor on
  // Qt's mouse handling.
  auto& cfg = b.find<ui_widgets::VirtualList>("search-results")->config();
  cfg.on_click(3);
  cfg.on_double_click(4);
  cfg.on_scroll(38.0f, 200.0f);
  ASSERT_EQ(b.sent.size(), 3u);
  EXPECT_EQ(std::get<search_msg::SelectRow>(b.sent[0]).row, 3u);
  EXPECT_EQ(std::get<search_msg::OpenRow>(b.sent[1]).row, 4u);
  const auto scrolled = std::get<search_msg::ListScrolled>(b.sent[2]);
  EXPECT_EQ(scrolled.offset, 38.0f);
  EXPECT_EQ(scrolled.viewport_height, 200.0f);
  // The scroll callback receives just the offset and the viewport height; the view adds its row
  // height of 19 to the message.
  EXPECT_EQ(scrolled.row_height, 19.0f);
}

TEST(SearchDialogView, PathBudget) {
  struct Case {
    float width;
    std::size_t budget;
  };
  // The budgets fit (width - 12) / 8.06 rounded down, and 0 below 12. Width 20.1 leaves 8.1 px,
  // enough for one character, while 20 leaves 8 px and gives none; 93 leaves 81 px, which is 10
  // characters.
  const Case budgets[] = {{0, 0}, {11.9f, 0}, {12, 0}, {20.1f, 1}, {20, 0}, {93, 10}, {500, 60}};
  for (const auto& c : budgets)
    EXPECT_EQ(result_path_budget(c.width), c.budget) << c.width;

  struct Shorten {
    const char* path;
    std::size_t max;
    const char* shown;
  };
  // In the second case "/file.txt" takes 9 of 16 characters, leaving 7 for the folder: three from
  // its start, the ellipsis and three from its end. In the third, the name and its slash take 17
  // of 18, so the whole path is cut in the middle instead, 9 characters before the ellipsis and 8
  // after it.
  const Shorten cases[] = {
      {"/home/u/file.txt", 16, "/home/u/file.txt"},              // fits
      {"/home/user/projects/file.txt", 16, "/ho…cts/file.txt"},  // folder shortened, name kept
      {"/home/user/projects/verylongname.txt", 18, "/home/use…name.txt"},  // name leaves < 3
      {"/a/bcdefghijklmnop", 10, "/a/bc…mnop"},  // name longer than the budget
      {"/abcdefghijklmnop", 10, "/abcd…mnop"},   // only a leading slash
      {"abcdefghijkl", 5, "ab…kl"},              // no slash at all
      {"/home/user/x", 0, "…"},                  // budget 0
      {"/home/user/x", 1, "…"},
      {"/hö/ünïcödé/näme", 12, "/hö…ödé/näme"},  // counted in characters, not bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(shorten_result_path(c.path, c.max), c.shown) << c.path << " / " << c.max;
}

TEST(SearchDialogView, RowsFitTheListWidth) {
  SearchViewState s;
  s.status.kind = Kind::Done;
  s.results = {"/home/user/projects/some/deeper/folder/report-final.txt"};
  Built b(s);
  auto* list = b.find<ui_widgets::VirtualList>("search-results");
  // The sum is 174.2 and resize cuts it to 174, so 162 / 8.06 still gives 20. Without the extra 1
  // it would be cut to 173, and 161 / 8.06 gives only 19.
  list->resize(12 + 8.06 * 20 + 1, 100);  // room for 20 characters
  const auto row = list->config().row_builder(0);
  ASSERT_EQ(row.cells.size(), 1u);
  // "/report-final.txt" takes 17 of the 20 characters. The 3 left are just enough for a shortened
  // folder: a slash, the ellipsis and one letter.
  EXPECT_EQ(row.cells[0].text.toStdString(), "/…r/report-final.txt");
  EXPECT_FALSE(row.cells[0].bold);
  // No new sync is needed after a resize: the next call of the row builder goes by the new width.
  // Eight pixels are less than the 12 set aside, so the budget is 0.
  list->resize(8, 100);
  EXPECT_EQ(list->config().row_builder(0).cells[0].text.toStdString(), "…");
}

TEST(SearchDialogView, DialogSize) {
  // Without a given size the dialog takes 82% of the width and 85% of the height, held between 440
  // and 1100 wide and 340 and 1400 high. A 300 by 200 window would give 246 by 170, so both
  // minimums apply, even beyond the window. A given size is taken as it is.
  EXPECT_EQ(search_dialog_size(1000, 800, std::nullopt), (std::pair{820.0f, 680.0f}));
  EXPECT_EQ(search_dialog_size(300, 200, std::nullopt), (std::pair{440.0f, 340.0f}));
  EXPECT_EQ(search_dialog_size(3000, 3000, std::nullopt), (std::pair{1100.0f, 1400.0f}));
  EXPECT_EQ(search_dialog_size(1000, 800, std::pair{500.0f, 400.0f}), (std::pair{500.0f, 400.0f}));
}

// The search dialog on the dialog layer: in the resizable frame, sending the dialog layer's
// messages, and following its hits in place while the controls stay the same.
TEST(SearchDialogOnTheLayer, BuiltOnceAndUpdatedInPlace) {
  app::dlg::Search d;
  d.root = "/home/u";
  d.status = app::search_status::Running{};
  d.results = {"/home/u/a.txt"};
  // Declared before the view, so it outlives the callback that refers to it.
  std::vector<app::DialogMessage> sent;
  std::unique_ptr<QWidget> view(
      dialog_view(nullptr, app::Dialog{d}, {}, [&](app::DialogMessage m) { sent.push_back(m); }));
  ASSERT_TRUE(dynamic_cast<ResizableHost*>(view.get()));
  auto* stop = view->findChild<QPushButton*>(QStringLiteral("search-stop"));
  ASSERT_TRUE(stop);
  stop->click();
  ASSERT_EQ(sent.size(), 1u);
  const auto* search = std::get_if<app::dmsg::Search>(&sent[0]);
  ASSERT_TRUE(search);
  EXPECT_TRUE(std::holds_alternative<app::search_msg::Stop>(search->message));
  auto* list = view->findChild<ui_widgets::VirtualList*>(QStringLiteral("search-results"));
  auto* status = view->findChild<QLabel*>(QStringLiteral("search-status"));
  // More hits: the same widgets show them.
  for (int i = 0; i < 300; ++i)
    d.results.push_back("/home/u/more" + std::to_string(i));
  d.selected = 5;
  d.scroll_request = {5, 77};
  // The update succeeds because the old hit is still first and the new ones follow it: 1 + 300 =
  // 301 rows.
  EXPECT_TRUE(update_dialog_view(view.get(), app::Dialog{d}));
  EXPECT_EQ(view->findChild<ui_widgets::VirtualList*>(QStringLiteral("search-results")), list);
  EXPECT_EQ(list->config().row_count, 301u);
  EXPECT_EQ(list->config().cursor, 5u);
  EXPECT_EQ(list->config().scroll_request.token, 77u);
  list->resize(600, 300);  // rows are shortened to the list's width
  // Row 0 is a.txt, so row 300 holds the last added path, number 299. At 600 px there is room for
  // 72 characters, and this path passes uncut.
  EXPECT_EQ(list->config().row_builder(300).cells.at(0).text.toStdString(), "/home/u/more299");
  EXPECT_EQ(status->text().toStdString(), "Searching… (301 found)");
  // A change of the controls shown, or a list that no longer continues the shown one, needs a
  // new build.
  app::dlg::Search done = d;
  // A finished search replaces Stop with other buttons, which an update in place does not do.
  done.status = app::search_status::Done{};
  EXPECT_FALSE(update_dialog_view(view.get(), app::Dialog{done}));
  app::dlg::Search restarted = d;
  restarted.results = {"/elsewhere"};
  EXPECT_FALSE(update_dialog_view(view.get(), app::Dialog{restarted}));
  EXPECT_FALSE(update_dialog_view(view.get(), app::Dialog{app::dlg::Alert{"t", "b"}}));
}

}  // namespace
}  // namespace plimbar::views::dialogs
