/*
 * Builds the search dialog from a `SearchViewState` and can add results to a built one in place.
 * `search_dialog_view` sizes and centres the box, and `search_dialog_content` fills it with the
 * inputs, options, status line, result list and buttons, whose actions go out as messages through
 * `send`. The result rows sit in a shared `ResultRows`, read by the list's row builder and
 * reachable through a named `SearchRows` object. `update_search_dialog_content` finds that object,
 * the list and the status line by name and appends the new rows; it returns false, with nothing
 * changed, when the results do not continue those shown.
 */
#include "views/dialogs/search_dialog_view.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

#include <ui_widgets/fonts.hpp>

#include "i18n/localizer.hpp"
#include "views/display_text.hpp"
#include "views/file_row.hpp"

namespace plimbar::views::dialogs {

namespace {

using Kind = SearchViewStatus::Kind;

QString q(const std::string& s) {
  return qtext(s);
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes of "é", C3 A9, count as one because A9 is skipped.
std::size_t scalar_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string count_text(std::size_t n) {
  return std::to_string(n);
}

QLabel* label(QWidget* parent, const std::string& text, int pixel_size) {
  QLabel* l = plain_label(text, parent);
  QFont f = l->font();
  f.setPixelSize(pixel_size);
  l->setFont(f);
  return l;
}

// The channels run from 0 to 1; 0.55, 0.55, 0.60 becomes "#8c8c99". The call replaces the widget's
// whole style sheet, so an earlier one would be lost.
void set_text_colour(QWidget* w, float r, float g, float b) {
  w->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgbF(r, g, b).name()));
}

QLineEdit* input(QWidget* parent, const char* name, const std::string& placeholder,
                 const std::string& value, std::function<SearchViewMessage(std::string)> changed,
                 const SendSearch& send) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  e->setPlaceholderText(q(placeholder));
  e->setText(q(value));
  e->setTextMargins(6, 6, 6, 6);
  // `send` and `changed` are captured by copy, since the parameters end with this call while the
  // input lives on.
  QObject::connect(e, &QLineEdit::textEdited, e,
                   [send, changed](const QString& t) { send(changed(t.toStdString())); });
  // Enter in each input made here starts the search, the same message as the Search button.
  QObject::connect(e, &QLineEdit::returnPressed, e, [send] { send(search_msg::Start{}); });
  return e;
}

QCheckBox* checkbox(QWidget* parent, const char* key, bool checked,
                    std::function<SearchViewMessage(bool)> toggled, const SendSearch& send) {
  auto* c = new QCheckBox(control_text(i18n::tr(key)), parent);
  c->setObjectName(QString::fromLatin1(key));
  // The state is set before the connection is made, because `toggled` also fires for changes made
  // in code: the other way round, building a ticked box would send a message.
  c->setChecked(checked);
  QObject::connect(c, &QCheckBox::toggled, c, [send, toggled](bool on) { send(toggled(on)); });
  return c;
}

enum class ButtonStyle { Standard, Suggested, Destructive };

QPushButton* button(QWidget* parent, const char* key, ButtonStyle style, SearchViewMessage message,
                    const SendSearch& send) {
  auto* b = new QPushButton(control_text(i18n::tr(key)), parent);
  b->setObjectName(QString::fromLatin1(key));
  b->setProperty("buttonStyle", style == ButtonStyle::Suggested     ? "suggested"
                                : style == ButtonStyle::Destructive ? "destructive"
                                                                    : "standard");
  QString css = QStringLiteral("padding: 4px 12px;");
  if (style == ButtonStyle::Suggested)
    css += QStringLiteral(" background: palette(highlight); color: palette(highlighted-text);");
  if (style == ButtonStyle::Destructive)
    css += QStringLiteral(" background: #c0392b; color: white;");
  b->setStyleSheet(css);
  if (style == ButtonStyle::Destructive) {
    QFont f = b->font();
    f.setBold(true);
    b->setFont(f);
  }
  // The message is fixed when the button is made, so each click sends a copy of the same one.
  QObject::connect(b, &QPushButton::clicked, b, [send, message] { send(message); });
  return b;
}

// The number of hits appears in the running, done and cancelled texts; an error shows its own
// message instead. The return after the switch covers a value outside the listed kinds.
std::string status_text(const SearchViewStatus& status, std::size_t hits) {
  const std::string count = count_text(hits);
  switch (status.kind) {
    case Kind::Idle:
      return i18n::tr("search-status-idle");
    case Kind::Running:
      return i18n::tr_args("search-status-running", {{"count", count}});
    case Kind::Done:
      return i18n::tr_args("search-status-done", {{"count", count}});
    case Kind::Cancelled:
      return i18n::tr_args("search-status-cancelled", {{"count", count}});
    case Kind::Error:
      return i18n::tr_args("search-status-error", {{"error", status.error}});
  }
  return {};
}

// The result rows a built dialog shows: those it was built with, taken over whole, then those
// an update in place appends. The appended ones live in a deque, which grows without moving the
// rows it already holds, so no single update has to move every row taken so far.
struct ResultRows {
  std::vector<std::string> built;
  std::deque<std::string> appended;

  std::size_t size() const { return built.size() + appended.size(); }
  // With 100 built rows, index 103 reads `appended[3]`. There is no range check here, so callers
  // compare with `size()` first.
  const std::string& operator[](std::size_t i) const {
    return i < built.size() ? built[i] : appended[i - built.size()];
  }
};

// The list's row builder reads the rows through this holder; an update in place finds it by name.
class SearchRows : public QObject {
 public:
  // The class has no Q_OBJECT macro, so `findChild` cannot look for it by its own type. The update
  // looks for a plain QObject of this name and casts it, which requires that no other object in
  // the content is called "searchRows".
  explicit SearchRows(QObject* parent, std::vector<std::string>&& taken)
      : QObject(parent), rows(std::make_shared<ResultRows>(ResultRows{std::move(taken), {}})) {
    setObjectName(QStringLiteral("searchRows"));
  }
  // Shared with the list's row builder, so the rows last as long as either of the two holds them.
  std::shared_ptr<ResultRows> rows;
};

}  // namespace

// Gives the number of characters that fit in a list of this width: 500 leaves 488 after the
// insets, and 488 / 8.06 rounds down to 60. The lower bound of 0 matters for a very narrow list,
// as converting a negative float to an unsigned type is undefined.
std::size_t result_path_budget(float width) {
  return static_cast<std::size_t>(std::floor(std::max(width - 8.0f - 4.0f, 0.0f) / 8.06f));
}

// Keeps the file name whole where it can and shortens the folder instead. For
// "/home/user/projects/readme.txt" with a limit of 20, "/readme.txt" takes 11 characters and the
// folder is cut to the other 9.
std::string shorten_result_path(std::string_view path, std::size_t max_chars) {
  if (scalar_count(path) <= max_chars) return std::string(path);
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos && slash != 0) {
    const std::string_view folder = path.substr(0, slash);
    const std::string_view name = path.substr(slash);
    const std::size_t name_chars = scalar_count(name);
    // The comparison avoids an unsigned wrap when the name alone is longer than the limit.
    const std::size_t budget = max_chars > name_chars ? max_chars - name_chars : 0;
    // With fewer than 3 characters for the folder, the path is shortened as a whole below, and the
    // name may lose characters too. The same happens to a path with no slash or with its only
    // slash at the start.
    if (budget >= 3) return ellipsize_middle(folder, budget) + std::string(name);
  }
  return ellipsize_middle(path, max_chars);
}

// A saved size is returned as it is; the minimum is applied later, in `search_dialog_view`.
// Otherwise a window of 1000 by 600 gives 820 by 510, while a width of 2000 would give 1640 and is
// held to 1100.
std::pair<float, float> search_dialog_size(float window_width, float window_height,
                                           std::optional<std::pair<float, float>> saved) {
  if (saved) return *saved;
  return {std::min(std::max(0.82f * window_width, 440.0f), 1100.0f),
          std::min(std::max(0.85f * window_height, 340.0f), 1400.0f)};
}

// The state is taken by value because its results are moved into the list's rows further down.
QWidget* search_dialog_content(QWidget* parent, SearchViewState s, const SendSearch& send) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("searchContent"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);

  col->addWidget(label(box, i18n::tr("search-title"), 18));
  auto* under = label(box, i18n::tr_args("search-under", {{"path", s.root}}), 12);
  set_text_colour(under, 0.55f, 0.55f, 0.60f);
  col->addWidget(under);

  auto* mask = input(
      box, "search-mask", i18n::tr("search-mask-placeholder"), s.mask,
      [](std::string t) { return SearchViewMessage(search_msg::MaskChanged{std::move(t)}); }, send);
  mask->setProperty("dialogInput", true);
  col->addWidget(mask);
  col->addWidget(input(
      box, "search-exclude", i18n::tr("search-exclude-placeholder"), s.exclude,
      [](std::string t) { return SearchViewMessage(search_msg::ExcludeChanged{std::move(t)}); },
      send));

  auto* content = new QVBoxLayout;
  content->setSpacing(6);
  content->addWidget(checkbox(
      box, "search-find-content", s.find_content,
      [](bool on) { return SearchViewMessage(search_msg::FindContentToggled{on}); }, send));
  // These options exist only in content built with the box ticked. The update in place does not
  // add or remove them, so a toggle needs new content to show.
  if (s.find_content) {
    auto* query = input(
        box, "search-query", i18n::tr("search-query-placeholder"), s.query,
        [](std::string t) { return SearchViewMessage(search_msg::QueryChanged{std::move(t)}); },
        send);
    QFont f = query->font();
    f.setPixelSize(12);
    query->setFont(f);
    content->addWidget(query);

    auto* modes = new QHBoxLayout;
    modes->setSpacing(12);
    auto* group = new QButtonGroup(box);
    using search_host::ContentMode;
    for (auto [key, mode] : {std::pair{"search-mode-literal", ContentMode::Literal},
                             std::pair{"search-mode-regex", ContentMode::Regex},
                             std::pair{"search-mode-hex", ContentMode::Hex}}) {
      auto* r = new QRadioButton(control_text(i18n::tr(key)), box);
      r->setObjectName(QString::fromLatin1(key));
      QFont rf = r->font();
      rf.setPixelSize(12);
      r->setFont(rf);
      r->setChecked(s.mode == mode);
      group->addButton(r);
      // `clicked` is not raised by `setChecked`, so preselecting the mode sends nothing. The cast
      // carries the mode's number over, so the modes must have equal values in both namespaces.
      QObject::connect(r, &QRadioButton::clicked, r, [send, m = mode] {
        send(search_msg::ModeSelected{static_cast<app::ContentMode>(m)});
      });
      modes->addWidget(r);
    }
    modes->addStretch();
    content->addLayout(modes);

    auto* flags = new QHBoxLayout;
    flags->setSpacing(16);
    const bool hex = s.mode == ContentMode::Hex;
    auto* case_box = checkbox(
        box, "search-case", s.case_sensitive,
        [](bool on) { return SearchViewMessage(search_msg::CaseToggled{on}); }, send);
    auto* word_box = checkbox(
        box, "search-word", s.whole_word,
        [](bool on) { return SearchViewMessage(search_msg::WholeWordToggled{on}); }, send);
    // A hex pattern has no letter case and no words: both flags show their value but are inert.
    case_box->setEnabled(!hex);
    word_box->setEnabled(!hex);
    flags->addWidget(case_box);
    flags->addWidget(word_box);
    flags->addWidget(checkbox(
        box, "search-negative", s.negative,
        [](bool on) { return SearchViewMessage(search_msg::NegativeToggled{on}); }, send));
    flags->addStretch();
    content->addLayout(flags);
  }
  col->addLayout(content);

  // The hits are counted here while `s.results` still holds them. The name set below is how the
  // update finds this line.
  auto* status = label(box, status_text(s.status, s.results.size()), 12);
  status->setObjectName(QStringLiteral("search-status"));
  if (s.status.kind == Kind::Error) set_text_colour(status, 0.9f, 0.3f, 0.3f);
  col->addWidget(status);

  // The result list, in a bordered area that takes the remaining room.
  auto* area = new QWidget(box);
  area->setObjectName(QStringLiteral("searchResultArea"));
  area->setAttribute(Qt::WA_StyledBackground);
  // The selector names this one widget, so the border and background do not spread to the list
  // inside.
  area->setStyleSheet(QStringLiteral(
      "QWidget#searchResultArea { background: palette(base); border: 2px solid palette(mid); "
      "border-radius: 0px; }"));
  auto* area_layout = new QVBoxLayout(area);
  area_layout->setContentsMargins(2, 2, 2, 2);
  auto* list = new ui_widgets::VirtualList(area);
  list->setObjectName(QStringLiteral("search-results"));
  // A clicked row takes the keyboard, so that Enter opens it rather than restarting the search.
  list->setFocusPolicy(Qt::ClickFocus);
  ui_widgets::VirtualListConfig cfg;
  // Taken before the results are moved away; the cursor and the buttons below use this number.
  const std::uint64_t n = s.results.size();
  cfg.row_count = n;
  // A selection past the end falls on the last row: 9 with 4 rows gives 3. The test for 0 keeps `n
  // - 1` from wrapping.
  cfg.cursor = n == 0 ? 0 : std::min<std::uint64_t>(s.selected, n - 1);
  cfg.default_font = ui_widgets::monospace_font(13);
  cfg.scroll_request = s.scroll_request;
  cfg.row_height = kSearchRowHeight;
  cfg.text_size = 13;
  cfg.inset_x = 4;
  cfg.striped = true;
  cfg.row_style = &panel_row_style;
  // Rows are built for the width the list has when they are painted.
  // The list takes the rows over; what follows asks only whether there were any.
  auto* rows = new SearchRows(box, std::move(s.results));
  // The builder holds the shared rows rather than a copy, so rows appended later are seen without
  // replacing it. It is stored in the configuration of the very list it points to.
  cfg.row_builder = [list, results = rows->rows](std::uint64_t row) {
    ui_widgets::VirtualRow r;
    // A row beyond the end yields an empty row instead of an invalid read.
    if (row >= results->size()) return r;
    ui_widgets::VirtualCell cell;
    cell.text = q(shorten_result_path((*results)[row],
                                      result_path_budget(static_cast<float>(list->width()))));
    r.cells.push_back(std::move(cell));
    return r;
  };
  cfg.on_click = [send](std::uint64_t row) { send(search_msg::SelectRow{row}); };
  cfg.on_double_click = [send](std::uint64_t row) { send(search_msg::OpenRow{row}); };
  cfg.on_right_click = [](std::uint64_t) {};
  cfg.on_scroll = [send](float offset, float viewport) {
    send(search_msg::ListScrolled{offset, viewport, kSearchRowHeight});
  };
  list->set_config(std::move(cfg));
  area_layout->addWidget(list);
  col->addWidget(area, 1);

  // The line needs both a failure and a log, as its button would otherwise have nothing to open.
  const std::size_t problems = s.failed_paths.size() + s.crashed_paths.size();
  if (problems > 0 && s.log_path) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* text =
        label(box, i18n::tr_args("search-failures", {{"count", count_text(problems)}}), 12);
    text->setObjectName(QStringLiteral("search-failures"));
    set_text_colour(text, 0.92f, 0.55f, 0.20f);
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addStretch();
    auto* view_log =
        button(box, "search-view-log", ButtonStyle::Standard, search_msg::ViewLog{}, send);
    QFont f = view_log->font();
    f.setPixelSize(11);
    view_log->setFont(f);
    // Replaces the style given by `button`, leaving smaller padding to go with the smaller font.
    view_log->setStyleSheet(QStringLiteral("padding: 2px 8px;"));
    row->addWidget(view_log, 0, Qt::AlignVCenter);
    col->addLayout(row);
  }

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch();
  // A running search offers only Stop. When it is over, Close and Search are there in any case,
  // and the actions on results only if there are some. The choice is made at build time and is not
  // revisited by the update in place.
  if (s.status.kind == Kind::Running) {
    buttons->addWidget(
        button(box, "search-stop", ButtonStyle::Destructive, search_msg::Stop{}, send));
  } else {
    buttons->addWidget(
        button(box, "button-close", ButtonStyle::Standard, search_msg::Close{}, send));
    if (n > 0) {
      buttons->addWidget(
          button(box, "search-preview", ButtonStyle::Standard, search_msg::Preview{}, send));
      buttons->addWidget(
          button(box, "search-edit", ButtonStyle::Standard, search_msg::Edit{}, send));
      buttons->addWidget(button(box, "search-show-in-panel", ButtonStyle::Standard,
                                search_msg::ShowInPanel{}, send));
    }
    buttons->addWidget(
        button(box, "search-search", ButtonStyle::Suggested, search_msg::Start{}, send));
  }
  col->addLayout(buttons);
  return box;
}

bool update_search_dialog_content(QWidget* content, const SearchViewStatus& status,
                                  const std::vector<std::string>& results, std::uint64_t selected,
                                  const ui_widgets::ListScrollRequest& scroll) {
  if (content == nullptr) return false;
  auto* holder = content->findChild<QObject*>(QStringLiteral("searchRows"));
  auto* list = content->findChild<ui_widgets::VirtualList*>(QStringLiteral("search-results"));
  auto* status_line = content->findChild<QLabel*>(QStringLiteral("search-status"));
  // All three parts are required before anything is touched, so a failed lookup leaves the content
  // as it was.
  if (holder == nullptr || list == nullptr || status_line == nullptr) return false;
  auto& rows = *static_cast<SearchRows*>(holder)->rows;
  // Rows only ever grow while one search runs; anything else is a new list.
  if (results.size() < rows.size()) return false;
  // Compares only the last row shown, so the cost does not grow with the list. With a, b, c shown,
  // the results a, b, c, d, e match at index 2 and add d and e, while x, y, z, d are refused
  // because z is not c.
  if (rows.size() > 0 && results[rows.size() - 1] != rows[rows.size() - 1]) return false;
  rows.appended.insert(rows.appended.end(),
                       results.begin() + static_cast<std::ptrdiff_t>(rows.size()), results.end());
  // Starts from the list's present configuration, so the callbacks, font and row builder stay, and
  // only the count, cursor and scroll request are new.
  ui_widgets::VirtualListConfig cfg = list->config();
  const std::uint64_t n = rows.size();
  cfg.row_count = n;
  cfg.cursor = n == 0 ? 0 : std::min<std::uint64_t>(selected, n - 1);
  cfg.scroll_request = scroll;
  list->set_config(std::move(cfg));
  list->update();
  const QString text = q(status_text(status, n));
  // Setting an unchanged text is skipped, which spares the label needless work during frequent
  // updates.
  if (status_line->text() != text) status_line->setText(text);
  return true;
}

QWidget* search_dialog_view(QWidget* parent, const SearchViewState& s, float window_width,
                            float window_height, std::optional<std::pair<float, float>> saved_size,
                            const SendSearch& send) {
  // The layer around the dialog: fills the window and centres the dialog.
  auto* outer = new QWidget(parent);
  outer->setObjectName(QStringLiteral("searchDialogLayer"));
  auto* outer_layout = new QVBoxLayout(outer);
  outer_layout->setContentsMargins(12, 12, 12, 12);
  outer_layout->setAlignment(Qt::AlignCenter);

  auto* box = new QWidget(outer);
  box->setObjectName(QStringLiteral("searchDialog"));
  box->setAttribute(Qt::WA_StyledBackground);
  box->setStyleSheet(
      QStringLiteral("QWidget#searchDialog { background: palette(window); "
                     "border: 1px solid palette(mid); border-radius: 6px; }"));
  const auto [w, h] = search_dialog_size(window_width, window_height, saved_size);
  box->setMinimumSize(static_cast<int>(kSearchDialogMinWidth),
                      static_cast<int>(kSearchDialogMinHeight));
  // Raises a size below the minimum, which a saved size or a small window can give.
  box->resize(static_cast<int>(std::max(w, kSearchDialogMinWidth)),
              static_cast<int>(std::max(h, kSearchDialogMinHeight)));
  // Pins the box to the size just set, so that the surrounding layout centres it without
  // stretching or shrinking it.
  box->setFixedSize(box->size());
  outer_layout->addWidget(box, 0, Qt::AlignCenter);

  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(16, 16, 16, 16);
  // Passing the state copies it, so the caller's results remain after the content has moved its
  // own copy into the list.
  col->addWidget(search_dialog_content(box, s, send));
  return outer;
}

}  // namespace plimbar::views::dialogs
