/*
 * Builds the window's content column once in the constructor, then refreshes it from a WindowInput
 * snapshot each time `sync` runs. User actions go the other way: child widgets and their lambdas
 * hand a ViewMessage to `send`, which passes it to the sink unless a sync is in progress. The
 * split is kept as a ratio, not as pixels, so a drag, a sync and a resize all meet in `ratio_` and
 * `apply_ratio`. Local helpers make the thin divider easier to grab, derive icons from the packer
 * plugins and word the label shown while rows are dragged.
 */
#include "views/main_content_view.hpp"

#include <cmath>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QSplitterHandle>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <fmt/format.h>

#include "i18n/localizer.hpp"
#include "views/display_text.hpp"
#include "views/view_styles.hpp"

namespace plimbar::views {
namespace {

QString q(const std::string& s) {
  return qtext(s);
}

// Touches only the bytes A to Z, so the result does not depend on the locale and the bytes of
// UTF-8 characters pass through unchanged.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void set_pixel_size(QWidget* w, int px) {
  QFont f = w->font();
  f.setPixelSize(px);
  w->setFont(f);
}

// How far on each side of the 2 px divider a press still grabs it.
constexpr int DIVIDER_GRAB = 10;

// Exists to reach QSplitter's protected `moveSplitter`. Handle 1 is the one between the first and
// the second pane.
class PaneSplitter : public QSplitter {
 public:
  using QSplitter::QSplitter;
  // Puts the divider's left edge as close to `x` (splitter coordinates) as the panes allow;
  // reported like a drag of the handle itself.
  void move_divider(int x) { moveSplitter(x, 1); }
};

// The divider's grab zone: the handle and DIVIDER_GRAB px on either side of it, over the panels'
// edges, which a press there does not reach. It draws nothing. It is a sibling of the splitter,
// which would take a child widget of its own for a third pane.
class DividerGrab : public QWidget {
 public:
  // Both panes must already be in the splitter, because `handle(1)` exists only from the second
  // widget on. The filters on the splitter and its handle keep the zone in place when either of
  // them moves, resizes or appears.
  DividerGrab(PaneSplitter* split, QWidget* parent) : QWidget(parent), split_(split) {
    setObjectName(QStringLiteral("dividerGrab"));
    setCursor(Qt::SplitHCursor);
    split_->installEventFilter(this);
    split_->handle(1)->installEventFilter(this);
    place();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
        event->type() == QEvent::Show)
      place();
    return QWidget::eventFilter(watched, event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return event->ignore();
    // Keeps the distance from the divider's drawn left edge to the press, so the divider does not
    // jump to the pointer. With the edge at 400 and a press at 407 the offset is 7, and moving the
    // pointer to 450 asks for 443. A press left of the edge gives a negative offset, which works
    // the same way.
    offset_ = in_split(event->position()).x() - visible_handle(split_).x();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!offset_ || !(event->buttons() & Qt::LeftButton)) return event->ignore();
    split_->move_divider(in_split(event->position()).x() - *offset_);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return event->ignore();
    offset_.reset();
  }
  // The wheel still scrolls the panel under the zone.
  void wheelEvent(QWheelEvent* event) override {
    const QPoint at = in_split(event->position());
    QWidget* below = split_->childAt(at);
    if (below == nullptr) return event->ignore();
    // The copy carries the position in the coordinates of the widget below; everything else is
    // taken over, so scroll phases and pixel deltas survive. `sendEvent` delivers before it
    // returns, which is why the event can live on the stack.
    QWheelEvent moved(below->mapFrom(split_, QPointF(at)), event->globalPosition(),
                      event->pixelDelta(), event->angleDelta(), event->buttons(),
                      event->modifiers(), event->phase(), event->inverted(), event->source());
    QCoreApplication::sendEvent(below, &moved);
  }

 private:
  // Goes through the common parent, since the zone and the splitter are siblings and neither can
  // map directly into the other.
  QPoint in_split(QPointF local) const {
    return split_->mapFrom(parentWidget(), mapToParent(local.toPoint()));
  }
  // The drawn part of the handle in `in`'s coordinates: the toolkit widens the handle's widget
  // by a pixel or so on either side and draws only its contents rectangle.
  QRect visible_handle(const QWidget* in) const {
    const QSplitterHandle* handle = split_->handle(1);
    const QRect drawn = handle->contentsRect();
    return {handle->mapTo(in, drawn.topLeft()), drawn.size()};
  }
  // A handle drawn 2 px wide at x = 400 gives a zone 22 px wide that starts at 390.
  void place() {
    const QRect handle = visible_handle(parentWidget());
    setGeometry(handle.adjusted(-DIVIDER_GRAB, 0, DIVIDER_GRAB, 0));
  }

  PaneSplitter* split_;
  // Where in the handle the press grabbed it, while a drag lasts.
  std::optional<int> offset_;
};

}  // namespace

using C = cmd::CommandId;
// The order matters: the constructor makes one button per entry and `sync` labels `fn_buttons_` by
// the same index.
const std::array<FunctionKeyEntry, 9> FUNCTION_KEYS = {{
    {"F1", C::KeyboardShortcuts, "fnbar-help"},
    {"F2", C::RenameOnly, "fnbar-rename"},
    {"F3", C::List, "fnbar-view"},
    {"F4", C::Edit, "fnbar-edit"},
    {"F5", C::Copy, "fnbar-copy"},
    {"F6", C::RenameOrMove, "fnbar-move"},
    {"F7", C::MkDir, "fnbar-mkdir"},
    {"F8", C::Delete, "fnbar-delete"},
    {"F10", C::ExitApp, "fnbar-quit"},
}};

ExtensionIcons build_extension_icons(const std::vector<plugin_host::PluginManifest>& enabled) {
  ExtensionIcons out;
  for (const auto& plugin : enabled) {
    if (!plugin.packer) continue;
    const char32_t icon = plugin.packer->icon.value_or(DEFAULT_PACKER_ICON);
    for (const auto& ext : plugin.packer->extensions) {
      std::string key = ext;
      // Leading dots go, so ".ZIP" and "zip" share a key. An entry of nothing but dots finds no
      // other character, is erased whole and is skipped below.
      key.erase(0, key.find_first_not_of('.'));
      key = lower_ascii(std::move(key));
      if (key.empty()) continue;
      out.try_emplace(key, icon);
      // The short form is claimed at once, so a plugin with "tar.gz" keeps "gz" even against a
      // later plugin that lists "gz" itself. A key ending in a dot has no last part and adds
      // nothing.
      if (const auto dot = key.rfind('.'); dot != std::string::npos) {
        const std::string last = key.substr(dot + 1);
        if (!last.empty() && last != key) out.try_emplace(last, icon);
      }
    }
  }
  return out;
}

std::optional<std::string> drag_label_text(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  if (paths.size() > 1) return fmt::format("Dragging {} files…", paths.size());
  std::string_view p = paths.front();
  // Drops trailing slashes so that "/home/docs/" yields "docs". One character is always left, so
  // the root "/" stays and is returned as it is.
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= p.size()) return paths.front();
  return std::string(p.substr(slash + 1));
}

MainContentView::MainContentView(ViewSink sink, QWidget* parent)
    : QWidget(parent), sink_(std::move(sink)) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  button_bar_ = new QWidget(this);
  auto* bar = new QHBoxLayout(button_bar_);
  bar->setContentsMargins(4, 2, 4, 2);
  bar->setSpacing(3);
  button_bar_->hide();
  col->addWidget(button_bar_);

  auto* split = new PaneSplitter(Qt::Horizontal, this);
  split_ = split;
  split_->setHandleWidth(2);
  split_->setChildrenCollapsible(false);
  // The order of insertion makes side 0 the left pane, which the ratio code relies on when it
  // reads `sizes()` by index.
  for (std::uint8_t side = 0; side < 2; ++side) {
    panels_[side] = new PanelView(
        side, [this](ViewMessage m) { send(std::move(m)); }, split_);
    split_->addWidget(panels_[side]);
  }
  // Made after the splitter, so it lies above the panels.
  new DividerGrab(split, this);
  // Sizes of 300 and 700 give a ratio of 0.3. It is stored before it is sent, so when the same
  // value comes back through `sync` the panes are not laid out again.
  connect(split_, &QSplitter::splitterMoved, this, [this](int, int) {
    const auto sizes = split_->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    if (total <= 0) return;
    const float ratio = static_cast<float>(sizes.value(0)) / static_cast<float>(total);
    ratio_ = ratio;
    send(view_msg::PaneResized{ratio});
  });
  col->addWidget(split_, 1);

  drawer_slot_ = new QWidget(this);
  new QVBoxLayout(drawer_slot_);
  drawer_slot_->layout()->setContentsMargins(0, 0, 0, 0);
  drawer_ = new JobDrawerView([this](ViewMessage m) { send(std::move(m)); }, drawer_slot_);
  drawer_slot_->layout()->addWidget(drawer_);
  drawer_slot_->hide();
  col->addWidget(drawer_slot_);

  auto* shell_box = new QWidget(this);
  auto* shell_row = new QHBoxLayout(shell_box);
  shell_row->setContentsMargins(2, 2, 2, 2);
  shell_ = new QLineEdit(shell_box);
  shell_->setPlaceholderText(QStringLiteral("shell command…"));
  // Only a click or the insert-path keys put the keyboard here: focus that moves on by itself
  // (a control that held it disappears) never lands in a line that runs what is typed.
  shell_->setFocusPolicy(Qt::ClickFocus);
  set_pixel_size(shell_, 13);
  shell_->setStyleSheet(QStringLiteral("QLineEdit { padding: 6px; }"));
  // `textEdited` fires for typing but not for `setText`, so text written by `sync` is not reported
  // as a user's edit.
  connect(shell_, &QLineEdit::textEdited, this,
          [this](const QString& t) { send(view_msg::ShellLineChanged{t.toStdString()}); });
  connect(shell_, &QLineEdit::returnPressed, this,
          [this] { send(view_msg::ShellLineSubmitted{}); });
  shell_row->addWidget(shell_);
  col->addWidget(shell_box);

  auto* fn_box = new QWidget(this);
  auto* fn_row = new QHBoxLayout(fn_box);
  fn_row->setContentsMargins(2, 2, 2, 2);
  fn_row->setSpacing(2);
  for (const auto& entry : FUNCTION_KEYS) {
    auto* b = new QPushButton(fn_box);
    set_pixel_size(b, 13);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(
        QStringLiteral("QPushButton { padding: 4px 8px; background-color: palette(highlight);"
                       " color: palette(highlighted-text); border-radius: 4px; }"));
    const cmd::CommandId id = entry.command;
    connect(b, &QPushButton::clicked, this, [this, id] { send(view_msg::Command{id}); });
    fn_buttons_.push_back(b);
    fn_row->addWidget(b);
  }
  fn_row->addStretch(1);
  col->addWidget(fn_box);

  // Belongs to no layout, so `sync_drag` can place it freely. It lets mouse events through and
  // thus cannot get in the way of the drag it follows.
  drag_label_ = plain_label({}, this);
  drag_label_->setObjectName(QStringLiteral("dragLabel"));
  drag_label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  set_pixel_size(drag_label_, 12);
  drag_label_->hide();
  // Needed from the start: a first sync without plugins matches the empty `plugins_` and builds no
  // map, and the panels would be given a null pointer.
  icons_ = std::make_shared<const ExtensionIcons>();
}

void MainContentView::send(ViewMessage m) {
  if (syncing_ || !sink_) return;
  sink_(std::move(m));
}

// Holds `syncing_` for the whole run, so a message that a child raises while it is being updated
// is dropped instead of echoing state back to the application.
void MainContentView::sync(const WindowInput& input) {
  syncing_ = true;
  const QSignalBlocker block_split(split_);
  const QSignalBlocker block_shell(shell_);
  sync_button_bar(input.button_bar);
  if (input.enabled_plugins != plugins_) {
    plugins_ = input.enabled_plugins;
    // A new map replaces the old one instead of changing it, as the panels are handed shared
    // pointers to it.
    icons_ = std::make_shared<const ExtensionIcons>(build_extension_icons(plugins_));
  }
  for (std::uint8_t side = 0; side < 2; ++side) {
    const auto& s = input.sides[side];
    panels_[side]->sync({side, s.panel, input.active_side == side, s.tabs, s.active_tab, icons_,
                         input.size_binary_units, input.size_decimals, s.drive_bar});
  }
  // The first sync always applies the ratio. Later ones do so only beyond 0.001, so rounding in a
  // ratio that comes back does not disturb the panes.
  if (!ratio_ || std::abs(*ratio_ - input.split_ratio) > 0.001f) {
    ratio_ = input.split_ratio;
    apply_ratio();
  }
  const QString shell = q(input.shell_line);
  // Setting equal text again would still move the cursor to the end and lose the selection while
  // the user types.
  if (shell_->text() != shell) shell_->setText(shell);
  for (std::size_t i = 0; i < FUNCTION_KEYS.size(); ++i) {
    set_shown_text(fn_buttons_[i], std::string(FUNCTION_KEYS[i].key_label) + " " +
                                       i18n::tr(FUNCTION_KEYS[i].fluent_id));
  }
  sync_drag(input);
  drawer_->sync(input.drawer);
  drawer_slot_->setVisible(drawer_shown(input.drawer));
  syncing_ = false;
}

// The panes keep the ratio when the window is first laid out or resized.
void MainContentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Keeps the layout done here from being reported as a drag, which would replace the wanted ratio
  // with a rounded one.
  const QSignalBlocker block(split_);
  apply_ratio();
}

// Does nothing until the first sync has supplied a ratio. For a width of 1002, a handle of 2 and a
// ratio of 0.3, the panes get 300 and 700; the right one takes the remainder, so rounding loses no
// pixel. The minimum of 2 covers a splitter that has no width yet.
void MainContentView::apply_ratio() {
  if (!ratio_) return;
  const int total = std::max(2, split_->width() - split_->handleWidth());
  const int left = static_cast<int>(std::lround(static_cast<float>(total) * *ratio_));
  split_->setSizes({left, total - left});
}

void MainContentView::sync_button_bar(const std::vector<config::ButtonDef>& defs) {
  if (defs == button_defs_) return;
  button_defs_ = defs;
  auto* layout = button_bar_->layout();
  // Deleting a layout item does not delete its widget, so both are deleted. The trailing stretch
  // has no widget, and deleting null is harmless.
  while (auto* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  int shown = 0;
  for (const auto& def : defs) {
    auto parsed = cmd::Command::from_str(def.command);
    if (!parsed) continue;  // unknown command names are left out
    auto* b = new QPushButton(control_text(def.label), button_bar_);
    set_pixel_size(b, 11);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton { padding: 2px 8px; }"));
    connect(b, &QPushButton::clicked, this, [this, c = *parsed] { send(view_msg::Command{c}); });
    layout->addWidget(b);
    ++shown;
  }
  static_cast<QHBoxLayout*>(layout)->addStretch(1);
  // Counts the buttons made, not the definitions, so a bar whose commands are all unknown stays
  // hidden.
  button_bar_->setVisible(shown > 0);
}

// The label needs a started drag, a known pointer position, a panel state and at least one
// selected path; if one is missing, it is hidden.
void MainContentView::sync_drag(const WindowInput& input) {
  std::optional<std::string> text;
  QPointF at;
  if (input.row_drag && input.row_drag->started && input.row_drag->pointer) {
    const auto& side = input.sides[input.row_drag->source_side & 1];
    if (const panel::PanelState* p = side.panel ? side.panel() : nullptr) {
      text = drag_label_text(p->selected_paths());
      at = *input.row_drag->pointer;
    }
  }
  if (!text) {
    drag_label_->hide();
    return;
  }
  const QString label = q(*text);
  if (drag_label_->text() != label) drag_label_->setText(label);
  const ThemeRoles roles = ThemeRoles::from_palette(palette());
  // Cuts the last character, the rule's closing brace, so that the padding joins the same rule
  // before it is closed again.
  const QString css =
      container_style_sheet(popup_style(roles), QStringLiteral("QLabel#dragLabel")).chopped(1) +
      QStringLiteral(" padding: 4px 8px; }");
  if (drag_label_->styleSheet() != css) drag_label_->setStyleSheet(css);
  // Comes after the text and the style, since both affect the size.
  drag_label_->adjustSize();
  drag_label_->move(static_cast<int>(at.x()) + 16, static_cast<int>(at.y()) + 16);
  drag_label_->raise();
  drag_label_->show();
}

}  // namespace plimbar::views
