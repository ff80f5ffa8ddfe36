/*
 * Turns the theme setting into a ThemeSpec: fixed answers for "light" and "dark", a built palette
 * for "custom", and a question to the desktop only when none of these match.
 */
#include "app/app_theme.hpp"

#include "runtime/dirs.hpp"

namespace plimbar::app {

ThemeSpec theme_from_config(const config::Config& config, const DesktopPreference& desktop) {
  if (config.theme == "light") return ThemeSpec{false, {}, {}};
  if (config.theme == "dark") return ThemeSpec{true, {}, {}};
  if (config.theme == "custom") {
    const bool light = config.custom_base == "light";
    ThemeSpec spec;
    spec.dark = !light;
    spec.background =
        light ? ThemeColor{0.98f, 0.98f, 0.98f, 1.0f} : ThemeColor{0.10f, 0.10f, 0.12f, 1.0f};
    spec.accent =
        light ? ThemeColor{0.92f, 0.50f, 0.10f, 1.0f} : ThemeColor{0.98f, 0.55f, 0.15f, 1.0f};
    const std::string& primary = config.colors.primary;
    if (!primary.empty() && primary.front() == '#') {
      // Text that does not parse leaves the base's accent in place. Parsed channels are scaled
      // from 0-255 to 0-1, so 51 becomes 0.2.
      if (auto rgb = runtime::parse_hex_color(primary))
        spec.accent = ThemeColor{(*rgb)[0] / 255.0f, (*rgb)[1] / 255.0f, (*rgb)[2] / 255.0f, 1.0f};
    }
    return spec;
  }
  // "system" and anything else: the desktop's preference, dark unless it prefers light.
  const auto answer = desktop ? desktop() : std::nullopt;
  return ThemeSpec{!(answer && *answer == 2), {}, {}};
}

}  // namespace plimbar::app
