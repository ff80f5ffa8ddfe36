#pragma once
// The record of config.toml: one field per key, in the order the file is written.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <plimbar/expected.hpp>
#include <self_update/cached_update.hpp>

namespace plimbar::config {

struct EditorEntry {
  std::string mime;
  std::string command;
  bool operator==(const EditorEntry&) const = default;
};

struct ButtonDef {
  std::string label;
  std::string command;
  bool operator==(const ButtonDef&) const = default;
};

struct Bookmark {
  std::string label;
  std::string path;
  std::string group;
  bool operator==(const Bookmark&) const = default;
};

struct NetworkShare {
  std::string label;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // 0: none given, the plugin's default applies
  std::string user;
  std::map<std::string, std::string> fields;  // the plugin's other non-empty, non-secret fields
  bool operator==(const NetworkShare&) const = default;

  // "scheme:user@host:port", then "#k=v,k=v" with the fields sorted by key when there are any.
  // A host that holds an "@" and a field value that holds a "," are written escaped ("%" as
  // "%25", then "@" as "%40" or "," as "%2C"): unescaped, "a" at "b@c" and "a@b" at "c", or
  // the field values "1,y=2" and "1" beside y=2, would name one connection and share one
  // password. Every other identity is the plain form above.
  std::string identity() const;
  // The identity as it was written before that escaping, under which older passwords are
  // stored; equal to `identity()` for every share that needs no escape.
  std::string unescaped_identity() const;
};

struct ColorScheme {
  std::string background = "#1e1e2e";
  std::string text = "#cdd6f4";
  std::string primary = "#89b4fa";
  std::string success = "#a6e3a1";
  std::string warning = "#f9e2af";
  std::string danger = "#f38ba8";
  bool operator==(const ColorScheme&) const = default;
};

struct DialogSize {
  float width = 0;
  float height = 0;
  bool operator==(const DialogSize&) const = default;
};

struct PackPrefs {
  std::string last_packer;
  std::string compression;
  std::string chunk_size;
  bool operator==(const PackPrefs&) const = default;
};

// The update found by the last check, kept in the configuration file.
using CachedUpdate = selfupdate::CachedUpdate;

struct Config {
  std::vector<std::string> left_tabs;
  std::vector<std::string> right_tabs;
  std::uint64_t left_active = 0;
  std::uint64_t right_active = 0;
  float split_ratio = 0.5f;
  std::string theme = "system";
  ColorScheme colors;
  std::string custom_base = "dark";
  std::string language = "en";
  std::string log_level = "info";
  bool quiet_ui_logs = true;
  std::vector<NetworkShare> network_shares;
  std::vector<Bookmark> bookmarks;
  std::vector<ButtonDef> button_bar;
  bool auto_close_progress = true;
  std::map<std::string, std::string> keybindings;  // chord text -> command name ("" unbinds)
  std::vector<std::string> disabled_plugins;
  std::vector<EditorEntry> editors;
  std::string terminal_command;
  float window_width = 1100.0f;
  float window_height = 720.0f;
  float queue_panel_height = 168.0f;
  std::map<std::string, DialogSize> dialog_sizes;
  PackPrefs pack;
  std::uint64_t watch_debounce_secs = 10;
  std::uint64_t size_jobs_max = 4;
  std::uint8_t size_decimals = 1;
  bool size_binary_units = true;
  bool auto_check_updates = true;
  std::uint64_t update_check_interval_hours = 6;
  bool single_instance = false;
  std::optional<std::string> last_update_check;
  std::optional<CachedUpdate> cached_update;
  std::optional<std::string> left_path;
  std::optional<std::string> right_path;

  bool operator==(const Config&) const = default;

  // The default record: both tab lists hold the start folder (home, or "/").
  static Config defaults();
  // Reads config.toml; never fails (defaults for anything it cannot read). A missing path
  // or file is not reported; other failures log one warning.
  static Config load(const std::optional<std::filesystem::path>& path);
};

// `language`: "pl" in any letter case selects Polish.
bool is_polish(std::string_view language);
// Whether an editor's MIME pattern matches a type.
bool mime_pattern_matches(std::string_view pattern, std::string_view mime);

// Parses the text of config.toml and maps it onto a record (tab lists not yet finished).
// The error is the display text of the fault, naming its line and column.
plimbar::expected<Config, std::string> parse_config(std::string_view text);
// Fills empty tab lists (from the older `left_path`/`right_path` or the start folder),
// clears those two keys and makes the active indices valid.
void finish_loaded_config(Config& config, const std::string& start_folder);

// The file's text, in the fixed layout.
std::string render_config(const Config& config);

}  // namespace plimbar::config
