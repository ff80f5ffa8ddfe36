/*
 * Turns palette colours into the styles the views apply. ThemeRoles::from_palette takes a snapshot
 * of the palette, small functions pick roles from it for one kind of container, and the style
 * sheet functions write the result as Qt style sheet text. Since a snapshot does not follow the
 * palette, callers have to build the styles again after a theme change. Button styles read the
 * palette directly, and two helpers recolour icons and report list scrolling.
 */
#include "views/view_styles.hpp"

#include <QPainter>
#include <QPixmap>

namespace plimbar::views {
namespace {

Rgba of(const QPalette& p, QPalette::ColorGroup g, QPalette::ColorRole r) {
  return Rgba::from_qcolor(p.color(g, r));
}

}  // namespace

// Reads the Active group except for the two disabled roles, so the colours do not depend on
// whether the window has the focus. The button radius keeps its default.
ThemeRoles ThemeRoles::from_palette(const QPalette& p) {
  ThemeRoles t;
  t.background = of(p, QPalette::Active, QPalette::Window);
  t.text = of(p, QPalette::Active, QPalette::WindowText);
  t.component = of(p, QPalette::Active, QPalette::Button);
  t.component_text = of(p, QPalette::Active, QPalette::ButtonText);
  t.component_divider = of(p, QPalette::Active, QPalette::Mid);
  t.accent = of(p, QPalette::Active, QPalette::Highlight);
  t.text_on_accent = of(p, QPalette::Active, QPalette::HighlightedText);
  t.button_disabled = of(p, QPalette::Disabled, QPalette::Button);
  t.button_disabled_text = of(p, QPalette::Disabled, QPalette::ButtonText);
  return t;
}

// The values stand in field order: text, background, border, border width, radius. An empty border
// means none is drawn.
ContainerStyle handle_style(const ThemeRoles& t) {
  return {std::nullopt, t.component, {}, 0, 0};
}

ContainerStyle drawer_style(const ThemeRoles& t) {
  return {std::nullopt, t.background, t.component_divider, 1, 0};
}

ContainerStyle popup_style(const ThemeRoles& t) {
  return {t.component_text, t.component, t.accent, 1, 3};
}

// The active side has a 2 pixel accent border, the other a 1 pixel divider border. With no
// background set, the sheet says "transparent" and the parent shows through.
ContainerStyle panel_frame_style(const ThemeRoles& t, bool active) {
  return {std::nullopt, std::nullopt, active ? t.accent : t.component_divider, active ? 2.0f : 1.0f,
          2};
}

ButtonStyle button_style(const QPalette& p, bool selected, bool rounded_left, ButtonState state) {
  // The suggested set is the highlight; the standard set is the button colour.
  const QPalette::ColorRole base = selected ? QPalette::Highlight : QPalette::Button;
  const QPalette::ColorRole text = selected ? QPalette::HighlightedText : QPalette::ButtonText;
  ButtonStyle s;
  // The hover and press shades derive from this colour by Qt's percentages: 110 is a tenth
  // brighter, and 115 divides the brightness by 1.15. The disabled state takes its own palette
  // group instead.
  const QColor c = p.color(QPalette::Active, base);
  switch (state) {
    case ButtonState::Active:
      s.background = Rgba::from_qcolor(c);
      break;
    case ButtonState::Hovered:
      s.background = Rgba::from_qcolor(c.lighter(110));
      break;
    case ButtonState::Pressed:
      s.background = Rgba::from_qcolor(c.darker(115));
      break;
    case ButtonState::Disabled:
      s.background = of(p, QPalette::Disabled, base);
      break;
  }
  // An enabled, unselected half leaves the text unset, which stands for the default colour; a
  // disabled half gets a text colour whether selected or not.
  if (state == ButtonState::Disabled) {
    s.text = of(p, QPalette::Disabled, text);
  } else if (selected) {
    s.text = of(p, QPalette::Active, text);
  }
  constexpr float R = 4;
  // Corners run clockwise from the top left, so the left half rounds the first and last, {4, 0, 0,
  // 4}, and the edge where the halves meet stays square.
  s.radii = rounded_left ? std::array<float, 4>{R, 0, 0, R} : std::array<float, 4>{0, R, R, 0};
  return s;
}

// Colour channels are scaled from 0..1 to 0..255 and rounded, so 0.5 becomes 128; alpha is written
// as the fraction it is.
QString css_color(const Rgba& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(qRound(c.r * 255))
      .arg(qRound(c.g * 255))
      .arg(qRound(c.b * 255))
      .arg(static_cast<double>(c.a));
}

QString container_style_sheet(const ContainerStyle& s, const QString& selector) {
  QString css = selector + QStringLiteral(" {");
  if (s.text) css += QStringLiteral(" color: %1;").arg(css_color(*s.text));
  css += QStringLiteral(" background-color: %1;")
             .arg(s.background ? css_color(*s.background) : QStringLiteral("transparent"));
  // A border needs both a colour and a positive width. Otherwise "none" is written out, so that no
  // native frame is drawn in its place.
  if (s.border && s.border_width > 0) {
    css += QStringLiteral(" border: %1px solid %2;").arg(s.border_width).arg(css_color(*s.border));
  } else {
    css += QStringLiteral(" border: none;");
  }
  css += QStringLiteral(" border-radius: %1px; }").arg(s.radius);
  return css;
}

QString tab_bar_style_sheet(const ThemeRoles& t) {
  const QString bg = css_color(t.background), text = css_color(t.text);
  const QString comp = css_color(t.component), comp_text = css_color(t.component_text);
  const QString divider = css_color(t.component_divider), accent = css_color(t.accent);
  return QStringLiteral(
             "QTabBar { background-color: transparent; }"
             " QTabBar::tab { height: 28px; min-width: 48px; max-width: 300px;"
             " background-color: %1; color: %2; border: 1px solid %3;"
             " border-top-left-radius: %6px; border-top-right-radius: %6px;"
             " padding: 0px 6px; margin-right: 2px; }"
             " QTabBar::tab:selected { background-color: %4; color: %5;"
             " border-bottom: 2px solid %7; }"
             " QTabBar::tab:hover:!selected { background-color: %8; }"
             " QTabBar QToolButton { background-color: transparent; color: %2; border: none;"
             " border-radius: 3px; }"
             " QTabBar QToolButton:hover { background-color: %3; }")
      .arg(comp, comp_text, divider, bg, text)
      .arg(t.button_radius)
      .arg(accent, css_color(Rgba::from_qcolor(t.component.to_qcolor().lighter(115))));
}

QString header_style_sheet(const ThemeRoles& t) {
  // The four colours fill %1 to %4 in one call, then the radius takes %5 and the disabled text %6.
  return QStringLiteral(
             "QToolBar#header { background-color: %1; color: %2; border: none;"
             " border-bottom: 1px solid %3; spacing: 2px; }"
             " QToolBar#header QPushButton { background-color: transparent; color: %2;"
             " border: none; border-radius: %5px; padding: 4px 6px; }"
             " QToolBar#header QPushButton:hover { background-color: %4; }"
             " QToolBar#header QPushButton:disabled { color: %6; }")
      .arg(css_color(t.background), css_color(t.text), css_color(t.component_divider),
           css_color(t.component))
      .arg(t.button_radius)
      .arg(css_color(t.button_disabled_text));
}

QIcon tinted_icon(const QIcon& icon, const Rgba& color, QSize size) {
  QIcon out;
  // Draws one pixmap for normal and one for double density screens: a 16 pixel icon is requested
  // at 16 and 32 device pixels.
  for (const qreal scale : {1.0, 2.0}) {
    QPixmap pm = icon.pixmap(size, scale);
    if (pm.isNull()) continue;
    QPainter painter(&pm);
    // SourceIn keeps the icon's alpha and replaces its colour, so the shape and its soft edges
    // survive the fill.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pm.rect(), color.to_qcolor());
    // Painting has to end before the pixmap is copied into the icon.
    painter.end();
    out.addPixmap(pm);
  }
  // If no size could be rendered, the icon is returned untinted rather than empty.
  return out.isNull() ? icon : out;
}

// The row height is an average: 240 pixels of content over 10 rows give 24. No rows give 0 instead
// of a division by zero. The count is captured by value, so a list of another length needs a new
// callable.
std::function<ListScroll(float, float, float)> list_scroll_report(std::uint64_t n) {
  return [n](float offset, float viewport, float content_height) {
    return ListScroll{offset, viewport, n == 0 ? 0.0f : content_height / static_cast<float>(n)};
  };
}

}  // namespace plimbar::views
