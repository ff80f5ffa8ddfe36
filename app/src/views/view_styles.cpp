#include "views/view_styles.hpp"

namespace plimbar::ui {
namespace {

Rgba of(const QPalette& p, QPalette::ColorGroup g, QPalette::ColorRole r) {
  return Rgba::from_qcolor(p.color(g, r));
}

}  // namespace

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

ContainerStyle handle_style(const ThemeRoles& t) {
  return {std::nullopt, t.component, {}, 0, 0};
}

ContainerStyle drawer_style(const ThemeRoles& t) {
  return {std::nullopt, t.background, t.component_divider, 1, 0};
}

ContainerStyle popup_style(const ThemeRoles& t) {
  return {t.component_text, t.component, t.accent, 1, 3};
}

ContainerStyle panel_frame_style(const ThemeRoles& t, bool active) {
  return {std::nullopt, std::nullopt, active ? t.accent : t.component_divider, active ? 2.0f : 1.0f,
          2};
}

ButtonStyle button_style(const QPalette& p, bool selected, bool rounded_left, ButtonState state) {
  // The suggested set is the highlight; the standard set is the button colour.
  const QPalette::ColorRole base = selected ? QPalette::Highlight : QPalette::Button;
  const QPalette::ColorRole text = selected ? QPalette::HighlightedText : QPalette::ButtonText;
  ButtonStyle s;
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
  if (state == ButtonState::Disabled) {
    s.text = of(p, QPalette::Disabled, text);
  } else if (selected) {
    s.text = of(p, QPalette::Active, text);
  }
  constexpr float R = 4;
  s.radii = rounded_left ? std::array<float, 4>{R, 0, 0, R} : std::array<float, 4>{0, R, R, 0};
  return s;
}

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
  if (s.border && s.border_width > 0) {
    css += QStringLiteral(" border: %1px solid %2;").arg(s.border_width).arg(css_color(*s.border));
  } else {
    css += QStringLiteral(" border: none;");
  }
  css += QStringLiteral(" border-radius: %1px; }").arg(s.radius);
  return css;
}

std::function<ListScroll(float, float, float)> list_scroll_report(std::uint64_t n) {
  return [n](float offset, float viewport, float content_height) {
    return ListScroll{offset, viewport, n == 0 ? 0.0f : content_height / static_cast<float>(n)};
  };
}

}  // namespace plimbar::ui
