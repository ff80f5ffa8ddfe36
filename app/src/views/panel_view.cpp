/*
 * Builds one pane of the window and keeps its widgets in step with a panel's state. sync() pushes
 * the state into tabs, drive bar, frame, path editor, completion rows, file list and status line,
 * while user actions travel the other way through the sink as view messages tagged with the pane's
 * side. The flag syncing_ separates the two directions: while it is set, the handlers here send
 * nothing. Tab handlers turn a bar index into a key through tab_models_, so that copy has to match
 * the tabs shown. The free functions hold the text rules, and path_bar_text and route_path_edit
 * must agree on the same prefix.
 */
#include "views/panel_view.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "i18n/localizer.hpp"
#include "util/format_size.hpp"
#include "views/display_text.hpp"
#include "views/drive_bar_view.hpp"
#include "views/view_styles.hpp"

namespace plimbar::views {

// The body of a pane: a press that no control inside takes makes the side active.
class PanelBody : public QFrame {
 public:
  // The object name is what the "QFrame#panelBody" selector matches, so the frame style reaches
  // this widget and not the frames inside it.
  explicit PanelBody(std::function<void()> on_press) : on_press_(std::move(on_press)) {
    setObjectName(QStringLiteral("panelBody"));
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && on_press_) on_press_();
    // Accepting a press of any button stops it from travelling on to the parent widgets.
    event->accept();
  }

 private:
  std::function<void()> on_press_;
};

namespace {

constexpr int COMPLETION_ROW = 22;
constexpr std::size_t COMPLETION_ROWS_SHOWN = 8;

QString q(const std::string& s) {
  return qtext(s);
}

// Joins the labels of the entered stores, each followed by a slash: frames "a.zip" and "b.tar"
// give "a.zip/b.tar/". The caller must have checked that the nested list is not empty, because
// labels.back() needs an element.
std::string nested_prefix(const panel::PanelState& panel) {
  std::vector<std::string> labels;
  for (const auto& f : panel.stores.nested)
    labels.push_back(frame_label(f));
  // In a special listing the innermost frame shows the translated listing name instead of its own
  // label. A null vfs gives an empty scheme, which matches no listing.
  if (auto special = special_listing_label(panel.vfs ? panel.vfs->scheme() : std::string())) {
    labels.back() = *special;
  }
  std::string out;
  for (const auto& l : labels)
    out += l + "/";
  return out;
}

// The prefix already ends in a slash, so the inner path loses its own: "a.zip/" and "/docs" join
// as "a.zip/docs", not "a.zip//docs".
std::string strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/')
    s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> special_listing_label(std::string_view scheme) {
  if (scheme == "trash") return i18n::tr("tab-trash");
  if (scheme == "search") return i18n::tr("tab-search");
  return std::nullopt;
}

std::string frame_label(const panel::NestedVfsFrame& frame) {
  return frame.reselect_name.empty() ? std::string(panel::MOUNT_LABEL) : frame.reselect_name;
}

// Inside a store the root label is left out and the store labels lead. Otherwise the root label
// goes in front unless the display path already begins with it, so it is not shown twice.
std::string path_bar_text(const panel::PanelState& panel) {
  const std::string display = panel.display_path();
  if (!panel.stores.nested.empty()) return nested_prefix(panel) + strip_leading_slashes(display);
  const std::string root = panel.vfs ? panel.vfs->root_label() : std::string();
  if (root.empty() || display.starts_with(root)) return display;
  return root + display;
}

// Undoes path_bar_text: the same prefix or root label decides whether a text belongs to the
// current panel or is a local location. A change to the shown form has to be made in both
// functions.
PathEditRoute route_path_edit(const panel::PanelState& panel, const std::string& text) {
  if (!panel.stores.nested.empty()) {
    const std::string prefix = nested_prefix(panel);
    if (text.starts_with(prefix)) {
      // With prefix "a.zip/", the text "a.zip/docs" reaches the panel as "/docs", and the bare
      // prefix as "/".
      return {panel::msg::PathEdited{"/" + text.substr(prefix.size())},
              panel::msg::PathSubmitted{}};
    }
    // Deleting the last slash, as in "a.zip" for the prefix "a.zip/", still means the root of the
    // store rather than a local file of that name.
    if (text == prefix.substr(0, prefix.size() - 1)) {
      return {panel::msg::PathEdited{"/"}, panel::msg::PathSubmitted{}};
    }
    // No edit message goes out here, so the panel's state stays as it is while the user types; the
    // whole text travels with the submission, its tilde expanded.
    return {std::nullopt, panel::msg::NavigateLocal{panel::expand_tilde(text)}};
  }
  const std::string root = panel.vfs ? panel.vfs->root_label() : std::string();
  // The root label stays in the text passed on, unlike the store labels above. With an empty root
  // every text goes to the panel unchanged.
  if (root.empty() || text.starts_with(root)) {
    return {panel::msg::PathEdited{text}, panel::msg::PathSubmitted{}};
  }
  return {std::nullopt, panel::msg::NavigateLocal{panel::expand_tilde(text)}};
}

// Counts just the visible entries, so a marked name that is not listed adds nothing. Directories
// count as items but not towards the sizes: files of 100 and 50 bytes plus one directory, with the
// first file marked, give "1 of 3 files selected" with the sizes of 100 and 150 bytes.
std::string status_line(const panel::PanelState& panel, bool binary_units, std::uint8_t decimals) {
  std::uint64_t n = 0, m = 0, total = 0, marked = 0;
  for (const auto* e : panel.visible_entries()) {
    ++n;
    const bool is_marked = panel.selection.marked.contains(e->name);
    if (is_marked) ++m;
    if (!e->is_dir) {
      total += e->size;
      if (is_marked) marked += e->size;
    }
  }
  auto size = [&](std::uint64_t b) { return util::format_size(binary_units, decimals, b); };
  std::vector<std::string> parts;
  if (m != 0) {
    parts.push_back(
        fmt::format("{} of {} files selected ({} of {})", m, n, size(marked), size(total)));
  } else {
    parts.push_back(fmt::format("{} items ({})", n, size(total)));
  }
  if (panel.show_hidden) parts.emplace_back("[hidden]");
  if (panel.filter) parts.push_back(fmt::format("filter: {}", panel.filter->text));
  if (!panel.finder.quick_find.empty())
    parts.push_back(fmt::format("find: {}", panel.finder.quick_find));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "  ";
    out += parts[i];
  }
  return out;
}

// Creates the widgets from top to bottom and connects them once. Nothing shows panel data until
// the first sync(), and the handlers cope with a panel_ that is still unset.
PanelView::PanelView(std::uint8_t side, ViewSink sink, QWidget* parent)
    : QWidget(parent), side_(side), sink_(std::move(sink)) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);

  drive_slot_ = new QWidget(this);
  auto* drive_row = new QHBoxLayout(drive_slot_);
  drive_row->setContentsMargins(4, 3, 4, 3);
  // The drive bar's messages are complete view messages already, so they go to the sink without
  // the side that emit_panel adds.
  drive_bar_ = new DriveBarView(
      [this](ViewMessage m) {
        if (!syncing_ && sink_) sink_(std::move(m));
      },
      drive_slot_);
  drive_row->addWidget(drive_bar_);
  col->addWidget(drive_slot_);

  auto* tab_box = new QWidget(this);
  auto* tab_row = new QHBoxLayout(tab_box);
  tab_row->setContentsMargins(4, 3, 4, 3);
  tabs_ = new QTabBar(tab_box);
  tabs_->setExpanding(false);
  tabs_->setFocusPolicy(Qt::NoFocus);
  // The tabs carry their own borders; the base line under the whole bar would run past them.
  tabs_->setDrawBase(false);
  tab_row->addWidget(tabs_);
  tab_row->addStretch(1);
  col->addWidget(tab_box);
  // Qt reports index -1 when no tab is current, hence the lower bound; the upper one protects the
  // lookup in tab_models_.
  connect(tabs_, &QTabBar::currentChanged, this, [this](int i) {
    if (syncing_ || i < 0 || static_cast<std::size_t>(i) >= tab_models_.size()) return;
    if (sink_) sink_(view_msg::TabActivated{side_, tab_models_[static_cast<std::size_t>(i)].key});
  });
  connect(tabs_, &QTabBar::tabCloseRequested, this, [this](int i) {
    if (syncing_ || i < 0 || static_cast<std::size_t>(i) >= tab_models_.size()) return;
    if (sink_) sink_(view_msg::TabClosed{side_, tab_models_[static_cast<std::size_t>(i)].key});
  });
  tabs_->installEventFilter(this);

  // A press on the body has no panel action to report, so a Noop carries the side to the sink.
  body_ = new PanelBody([this] { emit_panel(panel::msg::Noop{}); });
  auto* body_outer = new QVBoxLayout(body_);
  body_outer->setContentsMargins(2, 2, 2, 2);
  auto* inner = new QVBoxLayout;
  inner->setContentsMargins(4, 4, 4, 4);
  inner->setSpacing(2);
  body_outer->addLayout(inner);

  path_ = new QLineEdit(body_);
  path_->setStyleSheet(QStringLiteral("QLineEdit { padding: 4px; }"));
  inner->addWidget(path_);
  // Reads the panel afresh on each keystroke, since its stores decide how the text is routed. A
  // route without an edit sends nothing.
  connect(path_, &QLineEdit::textEdited, this, [this](const QString& text) {
    const panel::PanelState* p = panel_ ? panel_() : nullptr;
    if (syncing_ || !p) return;
    if (auto route = route_path_edit(*p, text.toStdString()); route.edit) {
      emit_panel(std::move(*route.edit));
    }
  });
  connect(path_, &QLineEdit::returnPressed, this, [this] {
    const panel::PanelState* p = panel_ ? panel_() : nullptr;
    if (syncing_ || !p) return;
    // PathSubmitted carries no text, so for a path inside the panel the submission relies on the
    // edits sent while typing; NavigateLocal brings its own.
    emit_panel(route_path_edit(*p, path_->text().toStdString()).submit);
  });

  completion_ = new QScrollArea(body_);
  completion_->setObjectName(QStringLiteral("completionList"));
  completion_->setWidgetResizable(true);
  completion_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  completion_column_ = new QWidget;
  auto* ccol = new QVBoxLayout(completion_column_);
  ccol->setContentsMargins(0, 0, 0, 0);
  ccol->setSpacing(0);
  // The column is created without a parent; setWidget hands its ownership to the scroll area.
  completion_->setWidget(completion_column_);
  completion_->hide();
  inner->addWidget(completion_);

  list_ = new FileListView([this](panel::PanelMessage m) { emit_panel(std::move(m)); }, body_);
  inner->addWidget(list_, 1);

  status_ = plain_label({}, body_);
  QFont sf = status_->font();
  sf.setPixelSize(12);
  status_->setFont(sf);
  inner->addWidget(status_);

  col->addWidget(body_, 1);
  // Has to come last, as it touches the tab bar, body and completion list. At this point it styles
  // just the tab bar: active_ is unset and the completion list has no sheet yet.
  apply_theme_styles();
}

// Defined here because the conversion to QFrame needs the full PanelBody class, which the header
// only declares.
QFrame* PanelView::body() const {
  return body_;
}

// The desktop theme's "window-close-symbolic" at 16 px, in the tab text's colour.
QIcon PanelView::close_icon() const {
  const QIcon icon = QIcon::fromTheme(QStringLiteral("window-close-symbolic"),
                                      style()->standardIcon(QStyle::SP_TitleBarCloseButton));
  return tinted_icon(icon, ThemeRoles::from_palette(palette()).component_text, QSize(16, 16));
}

QToolButton* PanelView::make_close_button() {
  auto* b = new QToolButton(tabs_);
  b->setIcon(close_icon());
  b->setIconSize(QSize(16, 16));
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);
  // The button stores no index; the click finds its tab by comparing the buttons, then takes the
  // key from tab_models_.
  connect(b, &QToolButton::clicked, this, [this, b] {
    for (int i = 0; i < tabs_->count(); ++i) {
      if (tabs_->tabButton(i, QTabBar::RightSide) == b && !syncing_ && sink_ &&
          static_cast<std::size_t>(i) < tab_models_.size()) {
        sink_(view_msg::TabClosed{side_, tab_models_[static_cast<std::size_t>(i)].key});
      }
    }
  });
  return b;
}

// A middle click on a tab closes it, like its close button.
bool PanelView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tabs_ && event->type() == QEvent::MouseButtonRelease) {
    auto* me = static_cast<QMouseEvent*>(event);
    const int i = tabs_->tabAt(me->position().toPoint());
    // A release outside the tabs gives index -1 and goes on to the normal handling, as do the
    // other mouse buttons.
    if (me->button() == Qt::MiddleButton && i >= 0 &&
        static_cast<std::size_t>(i) < tab_models_.size()) {
      if (!syncing_ && sink_) {
        sink_(view_msg::TabClosed{side_, tab_models_[static_cast<std::size_t>(i)].key});
      }
      // The release is consumed even during a sync, when no message is sent.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void PanelView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
    apply_theme_styles();
}

void PanelView::apply_theme_styles() {
  const ThemeRoles roles = ThemeRoles::from_palette(palette());
  const QString tab_sheet = tab_bar_style_sheet(roles);
  // Setting even an equal sheet makes Qt restyle the bar, so it is compared first.
  if (tabs_->styleSheet() != tab_sheet) tabs_->setStyleSheet(tab_sheet);
  const QIcon icon = close_icon();
  for (int i = 0; i < tabs_->count(); ++i)
    if (auto* b = qobject_cast<QToolButton*>(tabs_->tabButton(i, QTabBar::RightSide)))
      b->setIcon(icon);
  // Before the first sync the active state is unknown, and apply_frame will set the style then.
  if (active_) {
    body_->setStyleSheet(container_style_sheet(panel_frame_style(roles, *active_),
                                               QStringLiteral("QFrame#panelBody")));
  }
  // An empty sheet means no candidates have been shown yet; sync_completion sets the first one.
  if (!completion_->styleSheet().isEmpty()) {
    completion_->setStyleSheet(
        container_style_sheet(popup_style(roles), QStringLiteral("QScrollArea#completionList")));
  }
}

void PanelView::emit_panel(panel::PanelMessage m) {
  if (syncing_ || !sink_) return;
  sink_(view_msg::Panel{side_, std::move(m)});
}

// The flag covers the child views' callbacks and the blockers cover Qt's own signals. With a null
// panel the path and status keep their last text, while tabs, drive bar and frame are still
// updated and the completion list is hidden.
void PanelView::sync(const PanelViewInput& input) {
  syncing_ = true;
  const QSignalBlocker block_tabs(tabs_);
  const QSignalBlocker block_path(path_);
  panel_ = input.panel;
  const panel::PanelState* p = panel_ ? panel_() : nullptr;
  sync_tabs(input);
  drive_bar_->sync(input.drive_bar);
  apply_frame(input.active);
  if (p) {
    // The editor is only rewritten when the panel's own text changed, so that a location the
    // user is typing (or a cursor position) is never thrown away by an unrelated sync.
    const std::string text = path_bar_text(*p);
    if (synced_path_text_ != text) {
      synced_path_text_ = text;
      // setText moves the cursor to the end, so it is skipped when the editor already holds this
      // text.
      if (path_->text().toStdString() != text) path_->setText(q(text));
    }
    const QString status = q(status_line(*p, input.binary_units, input.decimals));
    if (status_->text() != status) status_->setText(status);
  }
  sync_completion(p);
  list_->sync({input.panel, input.extension_icons, input.binary_units, input.decimals});
  syncing_ = false;
}

// Reuses tabs by position: going from three tabs to two removes the last and relabels the others.
// The keys live in tab_models_, so it is replaced even when just a key differs.
void PanelView::sync_tabs(const PanelViewInput& input) {
  if (tab_models_ != input.tabs) {
    while (tabs_->count() > static_cast<int>(input.tabs.size()))
      tabs_->removeTab(tabs_->count() - 1);
    for (std::size_t i = 0; i < input.tabs.size(); ++i) {
      const std::string& label = input.tabs[i].label;
      if (static_cast<int>(i) < tabs_->count()) {
        set_shown_tab_text(tabs_, static_cast<int>(i), label);
      } else {
        const int index = tabs_->addTab(control_text(label));
        tabs_->setTabButton(index, QTabBar::RightSide, make_close_button());
      }
    }
    tab_models_ = input.tabs;
  }
  if (tabs_->currentIndex() != static_cast<int>(input.active_tab)) {
    tabs_->setCurrentIndex(static_cast<int>(input.active_tab));
  }
}

void PanelView::sync_completion(const panel::PanelState* p) {
  const bool show =
      p && p->path_editor.completion && !p->path_editor.completion->candidates.empty();
  std::vector<std::string> candidates =
      show ? p->path_editor.completion->candidates : std::vector<std::string>{};
  const std::optional<std::size_t> selected =
      show ? p->path_editor.completion->selected : std::nullopt;
  // Rows are rebuilt only on a change of candidates or selection, so an unrelated sync leaves the
  // buttons and the scroll position alone.
  if (candidates != candidates_ || selected != selected_) {
    auto* layout = completion_column_->layout();
    // takeAt gives up the layout's ownership of the item, and the item does not own its widget, so
    // both are deleted.
    while (auto* item = layout->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto* b = new QPushButton(control_text(candidates[i] + "/"), completion_column_);
      QFont f = b->font();
      f.setPixelSize(13);
      b->setFont(f);
      // An empty selection differs from every index, which leaves all rows flat; otherwise just
      // the selected row is raised.
      b->setFlat(selected != i);
      b->setFocusPolicy(Qt::NoFocus);
      b->setFixedHeight(COMPLETION_ROW);
      b->setStyleSheet(QStringLiteral("QPushButton { padding: 2px 6px; text-align: left; }"));
      connect(b, &QPushButton::clicked, this,
              [this, i] { emit_panel(panel::msg::CompletionPicked{i}); });
      layout->addWidget(b);
    }
    candidates_ = std::move(candidates);
    selected_ = selected;
    // Three candidates give 3 * 22 = 66 pixels plus the frame; twenty stop at 8 * 22 = 176, and
    // the rest is reached by scrolling.
    const auto rows = std::min(candidates_.size(), COMPLETION_ROWS_SHOWN);
    completion_->setFixedHeight(static_cast<int>(rows) * COMPLETION_ROW +
                                2 * completion_->frameWidth());
    const ThemeRoles roles = ThemeRoles::from_palette(palette());
    completion_->setStyleSheet(
        container_style_sheet(popup_style(roles), QStringLiteral("QScrollArea#completionList")));
  }
  completion_->setVisible(!candidates_.empty());
}

void PanelView::apply_frame(bool active) {
  // active_ starts empty, which equals neither true nor false, so the first call sets the style in
  // either case.
  if (active_ == active) return;
  active_ = active;
  const ThemeRoles roles = ThemeRoles::from_palette(palette());
  body_->setStyleSheet(
      container_style_sheet(panel_frame_style(roles, active), QStringLiteral("QFrame#panelBody")));
}

}  // namespace plimbar::views
