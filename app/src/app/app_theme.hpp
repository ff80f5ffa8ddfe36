#pragma once
// The window's theme from the settings: the standard light or dark look, or the custom one (a
// palette with its own background and accent), or, for "system", the desktop's preference.
#include <cstdint>
#include <functional>
#include <optional>

#include "app/layer_names.hpp"
#include "config/config.hpp"

namespace plimbar::app {

struct ThemeColor {
  float r = 0, g = 0, b = 0, a = 1;
  bool operator==(const ThemeColor&) const = default;
};

struct ThemeSpec {
  bool dark = true;
  // Set for the custom theme only; the standard themes keep the palette's own.
  std::optional<ThemeColor> background;
  std::optional<ThemeColor> accent;
  bool operator==(const ThemeSpec&) const = default;
};

// The desktop portal's colour-scheme answer (1 prefer dark, 2 prefer light, 0 none), or none
// when it could not be read.
using DesktopPreference = std::function<std::optional<std::uint32_t>()>;

ThemeSpec theme_from_config(const config::Config& config, const DesktopPreference& desktop);

}  // namespace plimbar::app
