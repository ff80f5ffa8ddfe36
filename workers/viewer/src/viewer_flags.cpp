/*
 * Settles what the viewer starts with: its options from the command line, the settings path from
 * the environment and user database, and the first window size from loaded settings.
 */
#include "viewer_flags.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace plimbar::viewer {

// An option takes the next argument whatever it looks like: "--plugin --theme dark" sets plugin to
// "--theme" and path to "dark". Repeated options keep the last value, while the path keeps the
// first non-empty one.
ViewerFlags parse_viewer_args(const std::vector<std::string>& args) {
  ViewerFlags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--plugin" || a == "--manifest") {
      auto& slot = a == "--plugin" ? f.plugin : f.manifest;
      if (has_value)
        slot = args[++i];
      else
        slot.reset();  // a trailing option with no value unsets it
    } else if (a == "--theme") {
      if (has_value) f.theme = args[++i];
    } else if (f.path.empty()) {
      f.path = a;
    }
  }
  return f;
}

// An empty home counts as unset. A home is required even when `xdg_config_home` supplies the
// folder.
std::optional<std::filesystem::path> viewer_config_path(
    const std::optional<std::string>& home, const std::optional<std::string>& xdg_config_home,
    const std::optional<std::string>& user_home) {
  std::string h;
  if (home && !home->empty())
    h = *home;
  else if (user_home && !user_home->empty())
    h = *user_home;
  else
    return std::nullopt;
  std::filesystem::path dir;
  // A relative value is ignored in favour of .config under the home.
  if (xdg_config_home && xdg_config_home->starts_with('/'))
    dir = *xdg_config_home;
  else
    dir = std::filesystem::path(h) / ".config";
  return dir / "plimbar" / "viewer.toml";
}

std::optional<std::filesystem::path> viewer_config_path_from_env() {
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  std::optional<std::string> user_home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    user_home = pw->pw_dir;
  return viewer_config_path(env("HOME"), env("XDG_CONFIG_HOME"), user_home);
}

// Both sizes must be present and finite, since std::max would let a NaN through. A saved 200 by
// 900 opens as 320 by 900.
WindowSize initial_window_size(const ViewerConfig& c) {
  if (c.remember_window_size && c.window_width && c.window_height &&
      std::isfinite(*c.window_width) && std::isfinite(*c.window_height))
    return {std::max(*c.window_width, MIN_WINDOW.width),
            std::max(*c.window_height, MIN_WINDOW.height)};
  return DEFAULT_WINDOW;
}

}  // namespace plimbar::viewer
