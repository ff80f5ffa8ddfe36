#pragma once
// Applying the theme to the toolkit, and the desktop's colour-scheme preference.
#include <cstdint>
#include <optional>

#include "app/app_theme.hpp"

namespace plimbar::window {

// Read once per process from the desktop portal's settings, then kept.
std::optional<std::uint32_t> desktop_color_scheme();

// Makes the theme the application's palette.
void apply_theme(const app::ThemeSpec& spec);

}  // namespace plimbar::window
