/*
 * Checks the pure decisions made before a window opens: what the arguments mean, where the config
 * file lives and how large the window starts. Each test is a table whose rows go straight into one
 * function, so no files or environment variables are touched. The outcomes are independent here,
 * but a remembered size counts only if the config allows it and both dimensions are usable.
 */
#include "viewer_flags.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace plimbar::viewer {
namespace {

TEST(ViewerArgs, Cases) {
  using O = std::optional<std::string>;
  // A flag takes the next argument whatever it looks like: in "--plugin --theme dark f" the plugin
  // becomes "--theme", "dark" becomes the path and "f" is ignored. The last use of a flag wins,
  // and a trailing --plugin without a value clears the earlier "x". Empty arguments are skipped as
  // paths, while unknown options, including "--theme=dark", are taken as the path.
  const struct {
    std::vector<std::string> args;
    std::string path;
    std::string theme;
    O plugin;
    O manifest;
  } cases[] = {
      {{"a", "b"}, "a", "system", {}, {}},
      {{"", "b"}, "b", "system", {}, {}},
      {{"--theme"}, "", "system", {}, {}},
      {{"--theme", "Dark", "f"}, "f", "Dark", {}, {}},
      {{"--theme=dark", "f"}, "--theme=dark", "system", {}, {}},
      {{"--plugin", "x", "f", "--plugin"}, "f", "system", {}, {}},
      {{"--plugin", "--theme", "dark", "f"}, "dark", "system", "--theme", {}},
      {{"--manifest", "m", "f"}, "f", "system", {}, "m"},
      {{"--theme", "light", "--theme", "dark"}, "", "dark", {}, {}},
      {{"--unknown", "f"}, "--unknown", "system", {}, {}},
      {{"name\xff\xfe.txt"}, "name\xff\xfe.txt", "system", {}, {}},
      {{"--manifest"}, "", "system", {}, {}},
  };
  for (const auto& c : cases) {
    const ViewerFlags f = parse_viewer_args(c.args);
    // Brackets keep empty arguments visible in a failure message, as in "[][b]".
    std::string joined;
    for (const auto& a : c.args)
      joined += "[" + a + "]";
    EXPECT_EQ(f.path, c.path) << joined;
    EXPECT_EQ(f.theme, c.theme) << joined;
    EXPECT_EQ(f.plugin, c.plugin) << joined;
    EXPECT_EQ(f.manifest, c.manifest) << joined;
  }
}

TEST(ViewerConfigPath, Cases) {
  using O = std::optional<std::string>;
  using P = std::optional<std::filesystem::path>;
  // An absolute xdg replaces home/.config; an empty or relative one is ignored. An empty home
  // falls back to user, yet xdg alone is not enough: with neither home nor user set, "/x" still
  // yields no path.
  const struct {
    O home, xdg, user;
    P want;
  } cases[] = {
      {"/h", {}, "/u", "/h/.config/plimbar/viewer.toml"},
      {"/h", "/x", "/u", "/x/plimbar/viewer.toml"},
      {"/h", "rel/x", "/u", "/h/.config/plimbar/viewer.toml"},
      {"/h", "", "/u", "/h/.config/plimbar/viewer.toml"},
      {"", {}, "/u", "/u/.config/plimbar/viewer.toml"},
      {{}, "/x", "/u", "/x/plimbar/viewer.toml"},
      {{}, "/x", {}, {}},
      {"", "/x", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(viewer_config_path(c.home, c.xdg, c.user), c.want)
        << c.home.value_or("-") << " " << c.xdg.value_or("-");
}

TEST(InitialWindowSize, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Small sizes are raised to the minimum, so 200 by 100 becomes 320 by 240. One missing or
  // non-finite dimension discards both, so 2000 with no height gives 1024 by 768, not 2000 by 768.
  const struct {
    bool remember;
    std::optional<float> w, h;
    WindowSize want;
  } cases[] = {
      {true, 200, 100, {320, 240}},     {true, 2000, 1500, {2000, 1500}},
      {false, 2000, 1500, {1024, 768}}, {true, 2000, {}, {1024, 768}},
      {true, nan, 500, {1024, 768}},    {true, 500, inf, {1024, 768}},
      {true, {}, {}, {1024, 768}},
  };
  for (const auto& c : cases) {
    ViewerConfig config;
    config.remember_window_size = c.remember;
    config.window_width = c.w;
    config.window_height = c.h;
    EXPECT_EQ(initial_window_size(config), c.want) << c.w.value_or(-1);
  }
}

}  // namespace
}  // namespace plimbar::viewer
