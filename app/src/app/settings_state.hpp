#pragma once
// The settings dialog's record: a snapshot of the configuration, the plugin registry and the
// key map taken when it opens (and rebuilt after each change), plus the few fields that live
// only while it is open. Its messages, one per control.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/layer_names.hpp"
#include "cmd/keymap.hpp"
#include "config/config.hpp"
#include "plugin_host/manifest.hpp"

namespace plimbar::app {

// The page shown.
enum class SettingsCategory : std::uint8_t {
  General = 0,
  Theme = 1,
  Plugins = 2,
  Editors = 3,
  Keybindings = 4,
  Misc = 5,
};

struct SettingsColor {
  float r = 0, g = 0, b = 0, a = 1;
  bool operator==(const SettingsColor&) const = default;
};

struct PluginRow {
  std::string id;
  std::string label;  // "name   (kind)"
  std::optional<std::string> version;
  bool enabled = true;
  bool removable = false;
  bool operator==(const PluginRow&) const = default;
};

struct KeyBindingRow {
  std::string command;  // "cm_Copy"
  std::string label;    // "Copy"
  std::string chord;    // empty when none is bound
  bool operator==(const KeyBindingRow&) const = default;
};

struct EditorRow {
  std::string mime;
  std::string command;
  bool operator==(const EditorRow&) const = default;
};

// What the terminal hint looks at: TERMINAL, DESKTOP_SESSION and PATH (none when unset).
struct TerminalEnv {
  std::optional<std::string> terminal;
  std::optional<std::string> desktop_session;
  std::optional<std::string> path;
  static TerminalEnv from_process();
};

struct SettingsState {
  SettingsCategory category = SettingsCategory::General;
  // General.
  std::string language;
  std::string terminal_command;
  std::string terminal_hint;
  bool auto_close_progress = false;
  bool single_instance = false;
  std::uint8_t size_decimals = 1;
  bool size_binary_units = true;
  // Theme.
  std::string theme;
  std::string custom_base;
  SettingsColor primary_color;
  // Plugins.
  std::vector<PluginRow> plugins;
  bool installing = false;
  std::optional<std::string> install_error;
  // Editors.
  std::vector<EditorRow> editors;
  std::string new_editor_mime;
  std::string new_editor_command;
  // Keybindings.
  std::vector<KeyBindingRow> keybindings;
  std::optional<std::string> capturing;
  // Misc.
  std::string refresh_delay_text;
  std::string size_jobs_text;
  std::string log_level;
  bool quiet_ui_logs = false;
  bool auto_check_updates = false;

  bool operator==(const SettingsState&) const = default;

  // The snapshot of the live settings, showing `category`.
  static SettingsState make(const config::Config& config,
                            const std::vector<plugin_host::PluginManifest>& plugins,
                            const cmd::Keymap& keymap, SettingsCategory category,
                            const std::optional<std::filesystem::path>& user_plugins_dir,
                            const TerminalEnv& env);
};

// The placeholder of the terminal field.
std::string terminal_hint(const TerminalEnv& env);

// "#rrggbb" of a colour's red, green and blue, each rounded half away from zero and clamped.
std::string color_hex(const SettingsColor& color);
// A number field's text: digits with one optional leading "+", surrounding white space
// ignored, at least 1, no overflow; none otherwise.
std::optional<std::uint64_t> parse_setting_number(std::string_view text);

namespace settings_msg {
struct StartRebind {
  std::string command;
};
struct ResetKeybindings {};
struct TogglePlugin {
  std::string id;
  bool enabled = false;
};
struct SetTheme {
  std::string name;
};
struct SetCustomBase {
  std::string name;
};
struct SetLogLevel {
  std::string level;
};
struct NewEditorMimeChanged {
  std::string text;
};
struct NewEditorCommandChanged {
  std::string text;
};
struct AddEditor {};
struct RemoveEditor {
  std::uint64_t index = 0;
};
struct SelectCategory {
  SettingsCategory category = SettingsCategory::General;
};
struct SetLanguage {
  std::string code;
};
struct SetAutoClose {
  bool on = false;
};
struct SetQuietUiLogs {
  bool on = false;
};
struct SetAutoCheckUpdates {
  bool on = false;
};
struct SetSingleInstance {
  bool on = false;
};
struct PickPrimaryColor {
  SettingsColor color;
};
struct ResetColors {};
struct RefreshDelayChanged {
  std::string text;
};
struct SizeJobsChanged {
  std::string text;
};
struct SetSizeDecimals {
  std::uint8_t count = 1;
};
struct SetBinaryUnits {
  bool on = false;
};
struct TerminalChanged {
  std::string text;
};
struct InstallPlugin {};
struct DismissInstallError {};
struct RemovePlugin {
  std::string id;
};
struct Close {};
}  // namespace settings_msg

using SettingsMessage = std::variant<
    settings_msg::StartRebind, settings_msg::ResetKeybindings, settings_msg::TogglePlugin,
    settings_msg::SetTheme, settings_msg::SetCustomBase, settings_msg::SetLogLevel,
    settings_msg::NewEditorMimeChanged, settings_msg::NewEditorCommandChanged,
    settings_msg::AddEditor, settings_msg::RemoveEditor, settings_msg::SelectCategory,
    settings_msg::SetLanguage, settings_msg::SetAutoClose, settings_msg::SetQuietUiLogs,
    settings_msg::SetAutoCheckUpdates, settings_msg::SetSingleInstance,
    settings_msg::PickPrimaryColor, settings_msg::ResetColors, settings_msg::RefreshDelayChanged,
    settings_msg::SizeJobsChanged, settings_msg::SetSizeDecimals, settings_msg::SetBinaryUnits,
    settings_msg::TerminalChanged, settings_msg::InstallPlugin, settings_msg::DismissInstallError,
    settings_msg::RemovePlugin, settings_msg::Close>;
static_assert(std::variant_size_v<SettingsMessage> == 27);

}  // namespace plimbar::app
