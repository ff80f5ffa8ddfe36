/*
 * Fills the settings dialog's record from the configuration, the plugin manifests and the key map,
 * and converts colours and number fields to and from text. Data flows one way here:
 * `SettingsState::make` copies values into a fresh record and writes nothing back to its sources.
 * The process environment is read in `TerminalEnv::from_process` alone; `terminal_hint` and `make`
 * work from the `TerminalEnv` passed to them.
 */
#include "app/settings_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/app_terminal.hpp"
#include "plugin_host/install.hpp"
#include "runtime/dirs.hpp"

namespace plimbar::app {

namespace {

// A variable that is set but empty gives an empty string, which stays distinct from the nullopt of
// an unset one.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

const char* kind_text(plugin_host::PluginKind kind) {
  switch (kind) {
    case plugin_host::PluginKind::Vfs:
      return "vfs";
    case plugin_host::PluginKind::Viewer:
      return "viewer";
    case plugin_host::PluginKind::Packer:
      return "packer";
  }
  return "vfs";
}

}  // namespace

TerminalEnv TerminalEnv::from_process() {
  return {env_value("TERMINAL"), env_value("DESKTOP_SESSION"), env_value("PATH")};
}

std::string terminal_hint(const TerminalEnv& env) {
  if (env.terminal) return *env.terminal + "  ($TERMINAL)";
  // The desktop's own terminals first, then the usual list; the configured command is left
  // out, since the hint stands for an empty field.
  for (const auto& c : terminal_candidates("", std::nullopt, env.desktop_session.value_or(""))) {
    // The first candidate found wins, so the list's order decides. The search uses the PATH held
    // in `env`, with an unset one passed as an empty string.
    if (runtime::find_in_path(c.program, env.path.value_or(""))) return c.program + "  (detected)";
  }
  return "No terminal found — enter a command";
}

std::string color_hex(const SettingsColor& color) {
  auto channel = [](float v) {
    // Clamping has to come before the narrowing cast: 1.2 gives 306, which is cut to 255 but would
    // wrap to 50 in a uint8_t.
    const long n = std::lround(static_cast<double>(v) * 255.0);
    return static_cast<std::uint8_t>(std::clamp(n, 0L, 255L));
  };
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out = "#";
  for (float v : {color.r, color.g, color.b}) {
    const auto c = channel(v);
    // High half first: 0.5 scales to 127.5, rounds to 128 and prints as "80".
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0x0F];
  }
  return out;
}

std::optional<std::uint64_t> parse_setting_number(std::string_view text) {
  const auto* ws = " \t\n\r\f\v";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(ws) - b + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Catches a lone "+", which would otherwise pass the loop without a digit.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With `value` at
    // 1844674407370955161 a next digit of 5 still fits, giving UINT64_MAX, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < 1) return std::nullopt;
  return value;
}

SettingsState SettingsState::make(const config::Config& config,
                                  const std::vector<plugin_host::PluginManifest>& plugins,
                                  const cmd::Keymap& keymap, SettingsCategory category,
                                  const std::optional<std::filesystem::path>& user_plugins_dir,
                                  const TerminalEnv& env) {
  // Fields not assigned below, such as `installing`, `install_error`, `capturing` and the
  // new-editor texts, start at their defaults. A caller replacing an existing record must carry
  // them over itself if they are to survive.
  SettingsState s;
  s.category = category;
  s.language = config.language;
  s.terminal_command = config.terminal_command;
  // The `app::` is needed: inside this member function the bare name finds the string field, not
  // the free function.
  s.terminal_hint = app::terminal_hint(env);
  s.auto_close_progress = config.auto_close_progress;
  s.single_instance = config.single_instance;
  s.size_decimals = config.size_decimals;
  s.size_binary_units = config.size_binary_units;
  s.theme = config.theme;
  s.custom_base = config.custom_base;
  if (auto rgb = runtime::parse_hex_color(config.colors.primary))
    s.primary_color = {(*rgb)[0] / 255.0f, (*rgb)[1] / 255.0f, (*rgb)[2] / 255.0f, 1.0f};
  else
    s.primary_color = {0, 0, 0, 1.0f};

  for (const auto& p : plugins) {
    PluginRow row;
    row.id = p.id;
    row.label = p.name + "   (" + kind_text(p.kind) + ")";
    row.version = p.version;
    // The configuration lists disabled ids, so a plugin it doesn't mention shows as enabled.
    row.enabled = std::find(config.disabled_plugins.begin(), config.disabled_plugins.end(), p.id) ==
                  config.disabled_plugins.end();
    // Only a folder of its own below the per-user plugin folder can go.
    row.removable = plugin_host::plugin_folder_removable(p.dir, user_plugins_dir);
    s.plugins.push_back(std::move(row));
  }

  for (std::size_t i = 0; i < cmd::kCommandCount; ++i) {
    const auto id = static_cast<cmd::CommandId>(i);
    // These two need a file name or a character besides the id, and `Command::from_str` refuses
    // their names too.
    if (id == cmd::CommandId::GoToFile || id == cmd::CommandId::QuickFindChar) continue;
    KeyBindingRow row;
    row.command = std::string(cmd::command_name(id));
    row.label = row.command.starts_with("cm_") ? row.command.substr(3) : row.command;
    std::optional<std::string> best;
    // Several chords may run one command but the row holds one, so the smallest text is kept. That
    // makes the choice independent of the key map's iteration order.
    for (const auto& [chord, command] : keymap) {
      if (command.id != id) continue;
      std::string text = cmd::format_chord(chord);
      if (!best || text < *best) best = std::move(text);
    }
    row.chord = best.value_or("");
    s.keybindings.push_back(std::move(row));
  }

  for (const auto& e : config.editors)
    s.editors.push_back({e.mime, e.command});

  s.refresh_delay_text = std::to_string(config.watch_debounce_secs);
  s.size_jobs_text = std::to_string(config.size_jobs_max);
  s.log_level = config.log_level;
  s.quiet_ui_logs = config.quiet_ui_logs;
  s.auto_check_updates = config.auto_check_updates;
  return s;
}

}  // namespace plimbar::app
