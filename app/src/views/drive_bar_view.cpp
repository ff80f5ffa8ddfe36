/*
 * Turns drive entries into a row of styled buttons. When the key of the entries changes, sync
 * empties the row and builds it anew, storing each button's shape and selection as properties on
 * the button. Then apply_styles reads those properties back and makes the style sheets, so a
 * palette change can restyle the buttons without the entries. Presses go out through sink_ as the
 * message each entry carried.
 */
#include "views/drive_bar_view.hpp"

#include <QEvent>
#include <QHBoxLayout>

#include "i18n/localizer.hpp"
#include "views/display_text.hpp"
#include "views/view_styles.hpp"

namespace plimbar::views {

namespace {

// One button's colours and corners: `halves` says which ends are rounded (left, right).
QString button_sheet(const QPalette& palette, bool selected, bool round_left, bool round_right,
                     const char* padding) {
  // Writes one rule per state, with the plain one first as the base. Order matters: when a button
  // is both hovered and pressed, the later rule of equal weight wins, so pressed must follow
  // hover.
  QString sheet;
  for (auto [pseudo, state] :
       {std::pair{"", ButtonState::Active}, std::pair{":hover", ButtonState::Hovered},
        std::pair{":pressed", ButtonState::Pressed},
        std::pair{":disabled", ButtonState::Disabled}}) {
    const ButtonStyle s = button_style(palette, selected, true, state);
    // The first radius serves for whichever corners are rounded; the others get 0.
    const float r = s.radii[0];
    // The first arg call fills %1 to %4 in one go, and the two after it take the lowest markers
    // left, %5 for the left corners and %6 for the right. A style without a text colour writes no
    // color rule.
    sheet += QStringLiteral(
                 "QPushButton%1 { background: %2; %3 border: none; padding: %4; "
                 "border-top-left-radius: %5px; border-bottom-left-radius: %5px; "
                 "border-top-right-radius: %6px; border-bottom-right-radius: %6px; }\n")
                 .arg(QString::fromLatin1(pseudo), css_color(s.background),
                      s.text ? QStringLiteral("color: %1;").arg(css_color(*s.text)) : QString(),
                      QString::fromLatin1(padding))
                 .arg(round_left ? r : 0)
                 .arg(round_right ? r : 0);
  }
  return sheet;
}

// How a button is drawn, kept on it so that its style sheet can be made again from another
// palette.
constexpr const char* ROUND_LEFT = "driveRoundLeft";
constexpr const char* ROUND_RIGHT = "driveRoundRight";
constexpr const char* PADDING = "drivePadding";

// Call this for every button before apply_styles: missing properties read back as false and an
// empty text, which gives square corners and a padding rule without a value.
void set_shape(QPushButton* b, bool round_left, bool round_right, const char* padding) {
  b->setProperty(ROUND_LEFT, round_left);
  b->setProperty(ROUND_RIGHT, round_right);
  b->setProperty(PADDING, QString::fromLatin1(padding));
}

}  // namespace

DriveBarView::DriveBarView(ViewSink sink, QWidget* parent)
    : QWidget(parent), sink_(std::move(sink)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
}

QPushButton* DriveBarView::make_button(const std::string& text, bool glyph,
                                       const std::optional<app::AppMessage>& press) {
  auto* b = new QPushButton(control_text(text), this);
  // A click must not take the keyboard focus from the widget that has it.
  b->setFocusPolicy(Qt::NoFocus);
  QFont f = font();
  if (glyph) f.setFamily(QStringLiteral("JetBrainsMono NFM"));
  f.setPointSize(11);
  b->setFont(f);
  // An entry without a message gives a disabled button with no handler.
  b->setEnabled(press.has_value());
  if (press) {
    // The message is copied into the handler, because the entries passed to sync may be gone when
    // the click comes.
    connect(b, &QPushButton::clicked, this, [this, m = *press] {
      if (sink_) sink_(view_msg::App{m});
    });
  }
  return b;
}

void DriveBarView::sync(const std::vector<app::DriveBarEntry>& entries) {
  // Equal keys skip the rebuild, so whatever app::drive_bar_key leaves out of the key will not
  // reach buttons that already exist.
  const std::string key = app::drive_bar_key(entries);
  if (key == key_) return;
  key_ = key;
  auto* row = static_cast<QHBoxLayout*>(layout());
  // takeAt hands the item over but not its widget, so both are disposed of here. The widget goes
  // through deleteLater because one of these buttons may still be delivering the click that led to
  // this call.
  while (QLayoutItem* item = row->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  using K = app::DriveBarEntry::Kind;
  for (const auto& e : entries) {
    const bool glyph = e.kind != K::Drive;
    QPushButton* b = make_button(e.text, glyph, e.press);
    // Read back by apply_styles, like the shape.
    b->setProperty("selected", e.selected);
    b->setObjectName(e.kind == K::Home    ? QStringLiteral("homeButton")
                     : e.kind == K::Trash ? QStringLiteral("trashButton")
                                          : QStringLiteral("driveButton"));
    if (!e.tooltip_id.empty()) b->setToolTip(qtext(i18n::tr(e.tooltip_id)));
    // The stretch goes in before the button and pushes it, with anything after it, to the right
    // end.
    if (e.kind == K::Trash) row->addStretch(1);
    if (!e.split) {
      set_shape(b, true, true, "2px 6px");
      row->addWidget(b);
      continue;
    }
    // A split button: the drive half and, 1 px to its right, the action half.
    auto* pair = new QWidget(this);
    auto* pair_row = new QHBoxLayout(pair);
    pair_row->setContentsMargins(0, 0, 0, 0);
    pair_row->setSpacing(1);
    b->setParent(pair);
    // The halves are square where they meet: this one is rounded on the left, the action half on
    // the right.
    set_shape(b, true, false, "2px 6px");
    QPushButton* action = make_button(e.action_glyph, true, e.action_press);
    action->setParent(pair);
    action->setObjectName(QStringLiteral("driveAction"));
    // The action half stays unselected even when its drive is selected.
    action->setProperty("selected", false);
    action->setToolTip(qtext(i18n::tr(e.action_tooltip_id)));
    set_shape(action, false, true, "2px 4px");
    pair_row->addWidget(b);
    pair_row->addWidget(action);
    row->addWidget(pair);
  }
  // Has to follow the loop, since it finds the buttons by walking the finished row.
  apply_styles();
}

// Each button's colours come from the palette the bar has now; a new palette (the theme set at
// start-up or changed later) draws them again, so no button keeps the colours of the palette
// it happened to be built under.
void DriveBarView::apply_styles() {
  const QPalette& colours = palette();
  for (QPushButton* b : buttons()) {
    const QString sheet = button_sheet(
        colours, b->property("selected").toBool(), b->property(ROUND_LEFT).toBool(),
        b->property(ROUND_RIGHT).toBool(), b->property(PADDING).toString().toLatin1().constData());
    // Setting a sheet makes Qt restyle the button, so an identical one is skipped.
    if (b->styleSheet() != sheet) b->setStyleSheet(sheet);
  }
}

void DriveBarView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
    apply_styles();
}

// Reads the layout rather than the child widgets, so old buttons still waiting for deletion are
// not returned.
std::vector<QPushButton*> DriveBarView::buttons() const {
  std::vector<QPushButton*> out;
  const auto* row = layout();
  for (int i = 0; i < row->count(); ++i) {
    QWidget* w = row->itemAt(i)->widget();
    // A stretch has no widget.
    if (!w) continue;
    if (auto* b = qobject_cast<QPushButton*>(w)) {
      out.push_back(b);
    } else {
      // Children come in the order they were parented, which is why sync parents the drive half
      // before the action half.
      for (auto* child : w->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        out.push_back(child);
    }
  }
  return out;
}

}  // namespace plimbar::views
