// The theme the settings and the desktop's preference choose.
#include <gtest/gtest.h>

#include "app/app_theme.hpp"

namespace plimbar::app {
namespace {

// Each row pairs settings and a desktop preference with the theme they must give. Names match
// exactly: the custom base "Light" gives a dark theme, and "Dark" is treated like "system".
TEST(AppTheme, SettingsChooseTheTheme) {
  struct Case {
    const char* theme;
    const char* base;
    const char* primary;
    // In the rows that ask the desktop, 2 gives light, while 1 and no answer give dark.
    std::optional<std::uint32_t> desktop;
    bool dark;
    std::optional<ThemeColor> accent;
  };
  // Expected when a custom primary is not # and six hex digits, as with "89b4fa" and "#12345"; the
  // base picks which fallback.
  const ThemeColor dark_fallback{0.98f, 0.55f, 0.15f, 1.0f};
  const ThemeColor light_fallback{0.92f, 0.50f, 0.10f, 1.0f};
  const ThemeColor blue{0x89 / 255.0f, 0xb4 / 255.0f, 0xfa / 255.0f, 1.0f};
  const Case cases[] = {
      {"light", "dark", "#89b4fa", std::nullopt, false, std::nullopt},
      {"dark", "dark", "#89b4fa", 2, true, std::nullopt},
      {"custom", "light", "#89b4fa", std::nullopt, false, blue},
      {"custom", "Light", "#89b4fa", std::nullopt, true, blue},
      {"custom", "dark", "89b4fa", std::nullopt, true, dark_fallback},
      {"custom", "light", "#12345", std::nullopt, false, light_fallback},
      {"system", "dark", "", 2, false, std::nullopt},
      {"system", "dark", "", 1, true, std::nullopt},
      {"system", "dark", "", std::nullopt, true, std::nullopt},
      {"Dark", "dark", "", 2, false, std::nullopt},  // not "dark": the desktop decides
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.theme = c.theme;
    cfg.custom_base = c.base;
    cfg.colors.primary = c.primary;
    auto spec = theme_from_config(cfg, [&] { return c.desktop; });
    EXPECT_EQ(spec.dark, c.dark) << c.theme << " " << c.base << " " << c.primary;
    EXPECT_EQ(spec.accent, c.accent) << c.theme << " " << c.base << " " << c.primary;
    // A custom theme sets a background even when its primary colour fell back.
    EXPECT_EQ(spec.background.has_value(), std::string(c.theme) == "custom");
  }
}

}  // namespace
}  // namespace plimbar::app
