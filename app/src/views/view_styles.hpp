#pragma once
// Container and button styles shared by the views, read from the widget palette, and the scroll
// report of dialog lists that use an ordinary scroll area.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QIcon>
#include <QPalette>
#include <QWidget>

#include "ui_widgets/virtual_list.hpp"

namespace plimbar::views {

using ui_widgets::Rgba;

// The palette roles the styles use.
struct ThemeRoles {
  Rgba background;         // window background
  Rgba text;               // text on the background
  Rgba component;          // controls on the background
  Rgba component_text;     // text on controls
  Rgba component_divider;  // dividers of controls
  Rgba accent;             // highlight
  Rgba text_on_accent;     // text on the highlight
  Rgba button_disabled;    // disabled control background
  Rgba button_disabled_text;
  float button_radius = 4;
  static ThemeRoles from_palette(const QPalette& palette);
};

struct ContainerStyle {
  std::optional<Rgba> text;
  std::optional<Rgba> background;
  std::optional<Rgba> border;
  float border_width = 0;
  float radius = 0;
  bool operator==(const ContainerStyle&) const = default;
};

ContainerStyle handle_style(const ThemeRoles& t);
ContainerStyle drawer_style(const ThemeRoles& t);
ContainerStyle popup_style(const ThemeRoles& t);
ContainerStyle panel_frame_style(const ThemeRoles& t, bool active);

// One half of a split button: selected halves take the suggested colours; the rounded side
// forms the outer end of the pill.
enum class ButtonState : std::uint8_t { Active, Hovered, Pressed, Disabled };
struct ButtonStyle {
  Rgba background;
  std::optional<Rgba> text;      // none: the default text colour
  std::array<float, 4> radii{};  // top left, top right, bottom right, bottom left
  bool operator==(const ButtonStyle&) const = default;
};
ButtonStyle button_style(const QPalette& palette, bool selected, bool rounded_left,
                         ButtonState state);

// A style sheet for `selector` (for example "QFrame#panelBody") with the container style.
QString container_style_sheet(const ContainerStyle& style, const QString& selector);
QString css_color(const Rgba& c);

// The tab bar of a panel: tabs on the control colour with the control text, the current tab on
// the window background, and the close buttons on the same colours.
QString tab_bar_style_sheet(const ThemeRoles& t);
// The header toolbar `QToolBar#header` and its flat buttons on the window background.
QString header_style_sheet(const ThemeRoles& t);
// `icon` at `size` redrawn in one colour, so that a symbolic icon drawn for a light desktop
// stays visible on a dark theme.
QIcon tinted_icon(const QIcon& icon, const Rgba& color, QSize size);

// The on-scroll callable of a dialog list in an ordinary scroll area: (offset, viewport height,
// average row height) from the viewport and the content height over n rows.
struct ListScroll {
  float offset = 0;
  float viewport = 0;
  float row_height = 0;
  bool operator==(const ListScroll&) const = default;
};
std::function<ListScroll(float offset, float viewport, float content_height)> list_scroll_report(
    std::uint64_t n);

}  // namespace plimbar::views
