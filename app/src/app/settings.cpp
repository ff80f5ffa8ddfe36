// The settings dialog at work: each of its messages changes the live settings, the plugin
// registry or the key map and keeps the open dialog in step; the key capture; plugin
// installation from the chooser's result to the install's end; removing a plugin.
#include <algorithm>

#include <plimbar/overloaded.hpp>

#include "app/app_state.hpp"
#include "plugin_host/install.hpp"
#include "runtime/executor.hpp"
#include "runtime/logging.hpp"

namespace plimbar::app {

namespace {

constexpr std::string_view TARGET = "plimbar::app::settings";

namespace sm = settings_msg;

// Compares the paths as text without touching the disk, so it still works once the folder has been
// deleted, as RemovePlugin needs. "/p/a/../b" equals "/p/b", but links are not resolved.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

// Built from the live settings alone, so nothing typed into an earlier settings dialog is handed
// over. It opens on the remembered category, or on General when there is none.
Dialog App::settings_dialog_state() const {
  return dlg::Settings{Boxed<SettingsState>(
      SettingsState::make(config, plugins.manifests, keymap,
                          dialogs.remembered_settings_category.value_or(SettingsCategory::General),
                          plugins.user_dir, TerminalEnv::from_process()))};
}

// Does nothing unless the settings dialog is the open one. Of the old state only the category is
// handed on; the rest is made again from the live settings, so a handler must change those before
// it calls this.
void App::refresh_settings_dialog() {
  if (!dialogs.current) return;
  auto* open = std::get_if<dlg::Settings>(&*dialogs.current);
  if (open == nullptr) return;
  const SettingsCategory category = open->state->category;
  *open->state = SettingsState::make(config, plugins.manifests, keymap, category, plugins.user_dir,
                                     TerminalEnv::from_process());
}

// nullopt says that no capture is on and the key is the caller's to handle. Any task, an empty one
// included, says that the capture has used up the key.
std::optional<AppTask> App::capture_key(const msg::KeyPressed& key) {
  if (!dialogs.current) return std::nullopt;
  auto* open = std::get_if<dlg::Settings>(&*dialogs.current);
  if (open == nullptr || !open->state->capturing) return std::nullopt;
  const auto chord = cmd::KeyChord::make(key.key, key.modifiers);
  // A recorded chord goes into `keymap` itself; the code after the switch only carries that change
  // on to the config and the dialog.
  switch (cmd::record_chord(keymap, *open->state->capturing, chord)) {
    case cmd::RecordOutcome::Cancelled:
      open->state->capturing.reset();
      return AppTask{};
    case cmd::RecordOutcome::UnknownCommand:
    case cmd::RecordOutcome::Refused:
      return AppTask{};  // the capture stays on
    case cmd::RecordOutcome::Recorded:
      break;
  }
  // The config's list is derived from the changed key map, and it has to be set before the dialog
  // is made again and the config saved.
  config.keybindings = cmd::keybindings_from_keymap(keymap);
  refresh_settings_dialog();
  return save_config_task();
}

// Handles one message of the settings dialog. `state` is null when another dialog or none is open:
// changes to the config are still made and saved then, and only the steps on the dialog's own
// state are left out.
AppTask App::apply_settings_message(SettingsMessage message) {
  SettingsState* state = nullptr;
  if (dialogs.current)
    if (auto* open = std::get_if<dlg::Settings>(&*dialogs.current)) state = &*open->state;
  auto rebuild_and_save = [this] {
    refresh_settings_dialog();
    return save_config_task();
  };
  // A change the window shows at once (the theme): the save and an immediate redraw.
  auto rebuild_save_redraw = [this] {
    refresh_settings_dialog();
    std::vector<AppTask> tasks;
    tasks.push_back(save_config_task());
    tasks.push_back(
        AppTask::delayed(std::chrono::milliseconds(0), AppMessage{msg::RefreshTheme{}}));
    return AppTask::batch(std::move(tasks));
  };

  // `message` is this function's own value, so the handlers take its alternatives by non-const
  // reference and move the texts out.
  return std::visit(
      Overloaded{
          [&](sm::StartRebind& m) -> AppTask {
            if (state) state->capturing = std::move(m.command);
            return {};
          },
          [&](sm::ResetKeybindings&) -> AppTask {
            // The live key map and the config's list are reset together, as the dialog is made
            // from both.
            keymap = cmd::default_keymap();
            config.keybindings.clear();
            return rebuild_and_save();
          },
          [&](sm::TogglePlugin& m) -> AppTask {
            // Erasing first keeps an id in the list at most once: disabling "x" twice leaves one
            // "x", and enabling it leaves none.
            std::erase(config.disabled_plugins, m.id);
            if (!m.enabled) config.disabled_plugins.push_back(m.id);
            return rebuild_and_save();
          },
          [&](sm::SetTheme& m) -> AppTask {
            config.theme = std::move(m.name);
            return rebuild_save_redraw();
          },
          [&](sm::SetCustomBase& m) -> AppTask {
            config.custom_base = std::move(m.name);
            return rebuild_save_redraw();
          },
          [&](sm::SetLogLevel& m) -> AppTask {
            config.log_level = std::move(m.level);
            return rebuild_and_save();
          },
          [&](sm::NewEditorMimeChanged& m) -> AppTask {
            // The text is held in the dialog's state only, until AddEditor takes it, so there is
            // nothing to save yet.
            if (state) state->new_editor_mime = std::move(m.text);
            return {};
          },
          [&](sm::NewEditorCommandChanged& m) -> AppTask {
            if (state) state->new_editor_command = std::move(m.text);
            return {};
          },
          [&](sm::AddEditor&) -> AppTask {
            if (!state) return {};
            auto trim = [](const std::string& s) {
              const auto* ws = " \t\n\r\f\v";
              const auto b = s.find_first_not_of(ws);
              if (b == std::string::npos) return std::string();
              // For "  text/plain " the first character kept is at 2 and the last at 11, so 11 - 2
              // + 1 = 10 characters are taken.
              return s.substr(b, s.find_last_not_of(ws) - b + 1);
            };
            std::string mime = trim(state->new_editor_mime);
            std::string command = trim(state->new_editor_command);
            // An editor needs both parts. With one of them blank nothing is added, and the typed
            // texts stay in the dialog.
            if (mime.empty() || command.empty()) return {};
            config.editors.push_back({std::move(mime), std::move(command)});
            return rebuild_and_save();
          },
          [&](sm::RemoveEditor& m) -> AppTask {
            // The index comes from the dialog's list; one past the end is ignored, as erasing
            // there would be undefined.
            if (m.index >= config.editors.size()) return {};
            config.editors.erase(config.editors.begin() + static_cast<std::ptrdiff_t>(m.index));
            return rebuild_and_save();
          },
          [&](sm::SelectCategory& m) -> AppTask {
            // Kept in two places: the remembered one is for a settings dialog built anew, the
            // state's own is what refresh_settings_dialog carries over.
            dialogs.remembered_settings_category = m.category;
            if (state) state->category = m.category;
            return {};
          },
          [&](sm::SetLanguage& m) -> AppTask {
            config.language = std::move(m.code);
            return rebuild_and_save();
          },
          [&](sm::SetAutoClose& m) -> AppTask {
            config.auto_close_progress = m.on;
            return rebuild_and_save();
          },
          [&](sm::SetQuietUiLogs& m) -> AppTask {
            config.quiet_ui_logs = m.on;
            return rebuild_and_save();
          },
          [&](sm::SetAutoCheckUpdates& m) -> AppTask {
            config.auto_check_updates = m.on;
            return rebuild_and_save();
          },
          [&](sm::SetSingleInstance& m) -> AppTask {
            config.single_instance = m.on;
            return rebuild_and_save();
          },
          [&](sm::PickPrimaryColor& m) -> AppTask {
            // Picking a colour also selects the "custom" theme, whichever theme was set before.
            config.colors.primary = color_hex(m.color);
            if (config.theme != "custom") config.theme = "custom";
            return rebuild_save_redraw();
          },
          [&](sm::ResetColors&) -> AppTask {
            // Only the colours go back to their defaults; the chosen theme stays as it is.
            config.colors = config::ColorScheme{};
            return rebuild_save_redraw();
          },
          [&](sm::RefreshDelayChanged& m) -> AppTask {
            // Read before the text is moved into the field. The field takes the text even if it is
            // no number, and the config then keeps its last good value. The dialog is not rebuilt,
            // because that would replace the text being typed with one made from the config.
            auto value = parse_setting_number(m.text);
            if (state) state->refresh_delay_text = std::move(m.text);
            if (!value) return {};
            config.watch_debounce_secs = *value;
            return save_config_task();
          },
          [&](sm::SizeJobsChanged& m) -> AppTask {
            // Handled like the refresh delay: the field follows the typing, the config only takes
            // what reads as a number.
            auto value = parse_setting_number(m.text);
            if (state) state->size_jobs_text = std::move(m.text);
            if (!value) return {};
            config.size_jobs_max = *value;
            return save_config_task();
          },
          [&](sm::SetSizeDecimals& m) -> AppTask {
            config.size_decimals = m.count;
            return rebuild_and_save();
          },
          [&](sm::SetBinaryUnits& m) -> AppTask {
            config.size_binary_units = m.on;
            return rebuild_and_save();
          },
          [&](sm::TerminalChanged& m) -> AppTask {
            // Copied here and moved in the next step, so the order matters. The typed text is
            // already in the dialog's state, so no rebuild is needed.
            config.terminal_command = m.text;
            if (state) state->terminal_command = std::move(m.text);
            return save_config_task();
          },
          [&](sm::InstallPlugin&) -> AppTask {
            // While a chooser is open or an install runs, `installing` is set and a second request
            // is ignored.
            if (!state || state->installing) return {};
            state->installing = true;
            state->install_error.reset();
            // The chooser is only asked for here; the file picked comes back later through
            // plugin_binary_chosen.
            window_requests.emplace_back(request::ChoosePluginFile{});
            return {};
          },
          [&](sm::DismissInstallError&) -> AppTask {
            if (state) state->install_error.reset();
            return {};
          },
          [&](sm::RemovePlugin& m) -> AppTask {
            auto found = std::find_if(plugins.manifests.begin(), plugins.manifests.end(),
                                      [&](const auto& p) { return p.id == m.id; });
            if (found == plugins.manifests.end()) return {};
            // A copy, because `found` points into the list that erase_if changes below, while the
            // folder is still compared there.
            const std::filesystem::path folder = found->dir;
            // Only a plugin in a folder of its own below the per-user folder: never the
            // plugins root, the program's own plugins or anything else.
            if (!plugin_host::plugin_folder_removable(folder, plugins.user_dir)) {
              log_info(TARGET, "plugin is not removable", {{"id", m.id}});
              return {};
            }
            // Files that could not be deleted are logged and do not stop the removal: the plugin's
            // records go all the same.
            std::vector<std::pair<std::string, std::string>> failures;
            plugin_host::remove_plugin_folder(folder, plugins.user_dir, failures);
            for (const auto& [path, error] : failures)
              log_warn(TARGET, "failed to delete plugin file", {{"path", path}, {"error", error}});
            // Goes by folder and not by id, so every record that shares the deleted folder is
            // dropped. Its id leaves the disabled list too, or a plugin installed later under that
            // id would start out disabled.
            std::erase_if(plugins.manifests, [&](const plugin_host::PluginManifest& p) {
              if (!same_folder(p.dir, folder)) return false;
              std::erase(config.disabled_plugins, p.id);
              return true;
            });
            dialogs.current = settings_dialog_state();
            return save_config_task();
          },
          [&](sm::Close&) -> AppTask {
            dialogs.remember_settings_category();
            dialogs.current.reset();
            return {};
          },
      },
      message);
}

// Plugin installation ----------------------------------------------------------------------

AppTask App::plugin_binary_chosen(msg::PluginBinaryChosen& chosen) {
  if (dialogs.current)
    if (auto* open = std::get_if<dlg::Settings>(&*dialogs.current)) open->state->installing = false;
  // Without a per-user folder the target stays empty and the install refuses.
  const std::filesystem::path target =
      plugin_host::install_target(plugins.user_dir, std::filesystem::path(chosen.path));
  // The target above is worked out first, since the path is moved away here. The last field is the
  // acknowledgement: it starts as false, and Install does nothing until it is set.
  dialogs.current = dlg::PluginInstall{std::move(chosen.path), target.string(),
                                       std::move(chosen.sha256), chosen.size, false};
  return {};
}

// A message that arrives when the install dialog is no longer open is dropped.
AppTask App::handle_plugin_install_message(PluginInstallMessage message) {
  auto* open = dialogs.current ? std::get_if<dlg::PluginInstall>(&*dialogs.current) : nullptr;
  if (open == nullptr) return {};
  return std::visit(Overloaded{
                        [&](plugin_install_msg::Acknowledge& m) -> AppTask {
                          open->acknowledged = m.on;
                          return {};
                        },
                        [&](plugin_install_msg::Install&) -> AppTask {
                          if (!open->acknowledged) return {};
                          // Moved out first: `open` points into the current dialog, which the next
                          // step replaces, so it must not be used after that.
                          dlg::PluginInstall chosen = std::move(*open);
                          dialogs.current = settings_dialog_state();
                          // The new settings state does not know of the install, so the flag is
                          // set by hand. It keeps InstallPlugin from opening another chooser until
                          // plugin_install_done builds the dialog again.
                          std::get<dlg::Settings>(*dialogs.current).state->installing = true;
                          // The request holds its own copies of the folders and the hash, because
                          // the task runs after this function has returned and must not reach into
                          // the application's state.
                          plugin_host::InstallRequest request{chosen.source, chosen.target,
                                                              plugins.dir, plugins.user_dir,
                                                              chosen.sha256};
                          // The dialog shows "Installing…" until the answer comes: whatever
                          // the install throws ends it with the error.
                          return AppTask::blocking(answering(
                              [request = std::move(request)]() -> AppMessage {
                                // Success and failure end in the same message; plugin_install_done
                                // tells them apart by whether `error` is set.
                                msg::PluginInstallDone done;
                                auto result = plugin_host::install_plugin(request);
                                if (result)
                                  done.manifests = std::move(*result);
                                else
                                  done.error = std::move(result.error());
                                return done;
                              },
                              [](std::string error) -> AppMessage {
                                msg::PluginInstallDone done;
                                done.error = std::move(error);
                                return done;
                              }));
                        },
                        [&](plugin_install_msg::Back&) -> AppTask {
                          dialogs.current = settings_dialog_state();
                          return {};
                        },
                    },
                    message);
}

// Ends an install either way by putting a new settings dialog in place, which also replaces
// whatever dialog is open at that moment.
AppTask App::plugin_install_done(msg::PluginInstallDone& done) {
  if (done.error) {
    log_warn(TARGET, "plugin install failed", {{"error", *done.error}});
    dialogs.current = settings_dialog_state();
    auto& state = *std::get<dlg::Settings>(*dialogs.current).state;
    // The error is moved only after it was logged, and into the new state, since one set on the
    // old dialog would be gone with it.
    state.install_error = std::move(done.error);
    state.installing = false;
    return {};
  }
  for (auto& m : done.manifests) {
    // The first record with an id stays. As new records join the list inside the loop, an id that
    // appears twice in the result is added only once.
    const bool known = std::any_of(plugins.manifests.begin(), plugins.manifests.end(),
                                   [&](const auto& p) { return p.id == m.id; });
    if (known) continue;
    // Logged before the move, which may leave the record's id and folder empty.
    log_info(TARGET, "plugin installed", {{"id", m.id}, {"dir", m.dir.string()}});
    plugins.manifests.push_back(std::move(m));
  }
  // Built after the loop so that the dialog lists the new plugins. The config has not changed, so
  // no save follows.
  dialogs.current = settings_dialog_state();
  return {};
}

}  // namespace plimbar::app
