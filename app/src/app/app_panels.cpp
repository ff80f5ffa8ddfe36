// Panel messages: the panel handles its own, then the application empties the panel's outbox
// (alerts, password prompts, files to open, folder sizes) and stores the tab locations after
// every successful listing.
#include "app/app_state.hpp"
#include "editor/mime.hpp"
#include "i18n/localizer.hpp"
#include "panel/open_file.hpp"
#include "panel/panel_path.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "runtime/logging.hpp"

namespace plimbar::app {

namespace {

constexpr std::string_view TARGET = "plimbar::app";

// Results and adjustments that arrive without the user turning to that panel.
bool keeps_active_side(const panel::PanelMessage& m) {
  return std::holds_alternative<panel::msg::Listed>(m) ||
         std::holds_alternative<panel::msg::ListScrolled>(m) ||
         std::holds_alternative<panel::msg::QuickFindExpired>(m) ||
         std::holds_alternative<panel::msg::CompletionMoved>(m) ||
         std::holds_alternative<panel::msg::CompletionClosed>(m);
}

AppTask reload_after_program(runtime::Task<panel::ProgramExited> task) {
  return std::move(task).map(
      [](panel::ProgramExited e) { return AppMessage{msg::ReloadSide{e.side}}; });
}

}  // namespace

AppTask App::on_panel_message(Side side, panel::PanelMessage message) {
  if (side > RIGHT) return {};
  const bool listed_ok = [&] {
    const auto* listed = std::get_if<panel::msg::Listed>(&message);
    return listed != nullptr && listed->result.has_value() &&
           listed->token == panel(side).location_token;
  }();
  if (!keeps_active_side(message)) active_side = side;

  panel::PanelState& p = panel_mut(side);
  std::vector<AppTask> tasks;
  tasks.push_back(panel_task(p.update(std::move(message)), side));

  if (p.vfs_error) {
    dialogs.current = AlertDialog{i18n::tr("alert-connection-failed"), std::move(*p.vfs_error)};
    p.vfs_error.reset();
  }
  if (p.stores.password_request) {
    // The locked store asks for its password; the dialog keeps the store to unlock.
    dlg::Password ask;
    ask.location = panel::path_join(p.path, p.stores.password_request->label);
    ask.label = std::move(p.stores.password_request->label);
    ask.vfs = std::move(p.stores.password_request->vfs);
    ask.side = side;
    dialogs.current = std::move(ask);
    p.stores.password_request.reset();
  }
  if (p.open_file) {
    std::string path = std::move(*p.open_file);
    p.open_file.reset();
    tasks.push_back(open_file_request(side, path));
  }
  if (p.launch_file) {
    std::string path = std::move(*p.launch_file);
    p.launch_file.reset();
    tasks.push_back(reload_after_program(panel::open_local_file(path, side)));
  }
  {
    std::vector<std::string> sizes = std::move(p.size_queue);
    p.size_queue.clear();
    tasks.push_back(queue_folder_sizes(side, std::move(sizes)));
  }

  if (listed_ok) {
    sync_tabs_to_config();
    tasks.push_back(save_config_task());
  }
  return AppTask::batch(std::move(tasks));
}

AppTask App::open_file_request(Side side, const std::string& path) {
  // The archive plugin is chosen by the file's content, whatever its name; reading the head of
  // the file happens on the pool (it may sit on a slow or stalled mount).
  return AppTask::blocking([side, path, token = panel(side).location_token]() -> AppMessage {
    std::string mime = "application/octet-stream";
    try {
      mime = editor::detect_mime(path);
    } catch (const std::exception&) {
      // an unreadable head is the generic type; the name alone then decides
    }
    return msg::FileSniffed{side, path, std::move(mime), token};
  });
}

AppTask App::file_sniffed(msg::FileSniffed m) {
  if (m.side > RIGHT) return {};
  auto name = panel::path_file_name(m.path);
  const plugin_host::PluginManifest* plugin =
      name ? plugin_host::lookup_archive_plugin(plugins.manifests, *name, m.mime,
                                                config.disabled_plugins)
           : nullptr;
  if (plugin != nullptr) {
    panel::PanelState& p = panel_mut(m.side);
    // The panel moved on while the file was read: the archive is not pushed into another
    // folder's panel.
    if (p.location_token != m.location_token) return {};
    auto exe = plugin_host::resolve_plugin_exe(*plugin, plugins.dir);
    auto inner = plugin_host::open_plugin_vfs(*plugins.hosts, exe.string(), m.path);
    return panel_task(p.begin_vfs_listing(std::move(inner), *name), m.side);
  }
  log_debug(TARGET, "opening file outside the program", {{"file", m.path}, {"mime", m.mime}});
  return reload_after_program(panel::open_local_file(m.path, m.side));
}

}  // namespace plimbar::app
