/*
 * Carries UTF-8 texts into Qt widgets, and lays out wrapped text by hand. The set_shown functions
 * convert first and then compare with what the widget holds. WrappedText measures and paints
 * through the same lay_out routine, so the height it asks for is the height its lines fill; that
 * height is cached for one width and dropped when the text or the font changes.
 */
#include "views/display_text.hpp"

#include <QAbstractButton>
#include <QEvent>
#include <QPainter>
#include <QTabBar>
#include <QTextLayout>
#include <QTextOption>
#include <cmath>

namespace plimbar::views {

QString qtext(std::string_view text) {
  // The length is passed because a string_view need not end in a zero byte.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString control_text(std::string_view text) {
  QString out = qtext(text);
  out.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return out;
}

QLabel* plain_label(std::string_view text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(qtext(text));
  return label;
}

void set_shown_text(QAbstractButton* control, std::string_view text) {
  // The comparison uses the doubled form, as text() returns what was set: "A && B" would never
  // equal a plain "A & B", and the control would be set on every call.
  const QString shown = control_text(text);
  if (control->text() != shown) control->setText(shown);
}

void set_shown_text(QLabel* label, std::string_view text) {
  // Set even when the text is unchanged, since the label may have been made elsewhere with
  // automatic format detection.
  label->setTextFormat(Qt::PlainText);
  const QString shown = qtext(text);
  if (label->text() != shown) label->setText(shown);
}

void set_shown_tab_text(QTabBar* tabs, int index, std::string_view text) {
  const QString shown = control_text(text);
  if (tabs->tabText(index) != shown) tabs->setTabText(index, shown);
}

// WrappedText --------------------------------------------------------------------------------

namespace {

// The text laid out in lines of `width`; returns the height the lines take.
int lay_out(QTextLayout& layout, qreal width) {
  QTextOption option(Qt::AlignLeft);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  // Runs until the layout has no text left and returns an invalid line. A line needs its width
  // before the next is created, because that decides where the next one starts.
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  // Rounded up so that the last line is not clipped: a sum of 49.2 asks for 50 pixels.
  return static_cast<int>(std::ceil(y));
}

// Line feeds of the text break lines; the layout takes them as line separators.
QString layout_text(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return out;
}

}  // namespace

WrappedText::WrappedText(std::string_view text, QWidget* parent)
    : QWidget(parent), text_(qtext(text)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag layouts would not ask heightForWidth, and wrapped lines could be cut off.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void WrappedText::set_text(std::string_view text) {
  const QString next = qtext(text);
  if (next == text_) return;
  text_ = next;
  // No width asked for is expected to be -1, so the next request measures again.
  cached_width_ = -1;
  updateGeometry();
  update();
}

QSize WrappedText::sizeHint() const {
  const QFontMetrics metrics(font());
  int width = 0;
  // Measures the widest line between line feeds, so the hint wraps nothing beyond the breaks
  // already in the text.
  for (const QString& line : text_.split(QLatin1Char('\n')))
    width = std::max(width, metrics.horizontalAdvance(line));
  width += 1;  // the advance is rounded; a pixel more keeps the last glyph on its line
  return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const {
  const QFontMetrics metrics(font());
  // Lets a layout squeeze the text to about four characters, or to its full width when it is
  // shorter than that.
  return {std::min(sizeHint().width(), metrics.averageCharWidth() * 4), metrics.height()};
}

int WrappedText::heightForWidth(int width) const {
  if (width != cached_width_) {
    QTextLayout layout(layout_text(text_), font());
    // An empty text still takes one line of height, and a width of 0 or less is laid out as 1.
    cached_height_ = std::max(lay_out(layout, std::max(width, 1)), QFontMetrics(font()).height());
    cached_width_ = width;
  }
  return cached_height_;
}

void WrappedText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  // Text, font and width clamp must match heightForWidth, or the painted lines would break
  // elsewhere than the measured ones.
  QTextLayout layout(layout_text(text_), font());
  lay_out(layout, std::max(width(), 1));
  layout.draw(&painter, QPointF(0, 0));
}

void WrappedText::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    // The cached height belongs to the old font.
    cached_width_ = -1;
    updateGeometry();
  }
}

}  // namespace plimbar::views
