#pragma once
// The viewer's own settings, viewer.toml: the two find-bar toggles and the remembered window
// size. Read once at start; every change is merged into the file's current content and written
// through a temporary file and a rename, so viewers running side by side never see half a file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace plimbar::viewer {

struct ViewerConfig {
  bool search_case_sensitive = false;
  bool search_unicode = false;
  bool remember_window_size = true;
  std::optional<float> window_width;
  std::optional<float> window_height;
  bool operator==(const ViewerConfig&) const = default;
};

// The defaults when the file is missing, unreadable or malformed in any way.
ViewerConfig load_viewer_config(const std::filesystem::path& path);

// The file's text: one `key = value` line per key, in field order.
std::string viewer_config_toml(const ViewerConfig& config);

// Writes `config` to `path`, creating missing folders; the error text of the failed step.
std::expected<void, std::string> save_viewer_config(const std::filesystem::path& path,
                                                    const ViewerConfig& config);

// The float as TOML writes it: shortest form that reads back, ".0" on whole numbers, nan/inf.
std::string toml_float(float value);

}  // namespace plimbar::viewer
