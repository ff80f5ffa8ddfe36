#pragma once
// The viewer's command line, where its settings file lies and the first window size.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "viewer_config.hpp"

namespace plimbar::viewer {

struct ViewerFlags {
  // Raw bytes: a local file name need not be UTF-8.
  std::string path;
  std::string theme = "system";
  std::optional<std::string> plugin;
  std::optional<std::string> manifest;
  std::optional<std::filesystem::path> config_path;
  ViewerConfig config;
};

// Fills path, theme, plugin and manifest from the arguments after the program name. Never fails.
ViewerFlags parse_viewer_args(const std::vector<std::string>& args);

// <config dir>/plimbar/viewer.toml, or none without a home directory. `home` and
// `xdg_config_home` are the environment values (none when unset); `user_home` is the user
// database's home directory of the real user.
std::optional<std::filesystem::path> viewer_config_path(
    const std::optional<std::string>& home, const std::optional<std::string>& xdg_config_home,
    const std::optional<std::string>& user_home);

// The same from the process environment and the user database.
std::optional<std::filesystem::path> viewer_config_path_from_env();

struct WindowSize {
  float width = 0;
  float height = 0;
  bool operator==(const WindowSize&) const = default;
};

inline constexpr WindowSize MIN_WINDOW{320, 240};
inline constexpr WindowSize MAX_WINDOW{16384, 16384};
inline constexpr WindowSize DEFAULT_WINDOW{1024, 768};

WindowSize initial_window_size(const ViewerConfig& config);

}  // namespace plimbar::viewer
