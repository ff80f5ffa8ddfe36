// Building the window's state: settings, plugins, key map, catalogues and the tabs of both
// sides, and the first tasks (the listings of the two active tabs, the update check).
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "app/app_state.hpp"
#include "editor/mime.hpp"
#include "i18n/localizer.hpp"
#include "keychain/keychain.hpp"
#include "panel/panel_path.hpp"
#include "plugin_host/locations.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"
#include "vfs/local_vfs.hpp"

namespace plimbar::app {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> running_program_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

plugin_host::NetworkShare host_share(const config::NetworkShare& s) {
  return plugin_host::NetworkShare{s.scheme, s.host, s.port, s.user, s.fields};
}

}  // namespace

// A saved location that runs through a local archive: reopens the archive through the plugin
// that packs its kind, with the folder holding the archive as the way out.
std::optional<std::pair<panel::PanelState, panel::PanelTask>> open_archive_location(
    const App& app, const std::string& location) {
  auto found = panel::find_archive_in_location(location);
  if (!found) return std::nullopt;
  auto name = panel::path_file_name(found->archive);
  auto folder = panel::path_parent(found->archive);
  if (!name || !folder) return std::nullopt;
  // Chosen by content like a file opened in a panel: a saved location inside data.bin that
  // holds a ZIP comes back; a text file that merely ends in .zip does not go to an archiver.
  const plugin_host::PluginManifest* plugin = plugin_host::lookup_archive_plugin(
      app.plugins.manifests, *name, editor::detect_mime(found->archive),
      app.config.disabled_plugins);
  if (plugin == nullptr) return std::nullopt;
  auto exe = plugin_host::resolve_plugin_exe(*plugin, app.plugins.dir);
  auto inner = plugin_host::open_plugin_vfs(*app.plugins.hosts, exe.string(), found->archive);
  auto [state, task] = panel::PanelState::create(inner, found->inner, app.local_vfs);
  state.stores.nested.push_back(panel::NestedVfsFrame{*folder, *name, app.local_vfs});
  return std::pair{std::move(state), std::move(task)};
}

Services Services::of_process() {
  return Services{vfs::local_vfs(), plugin_host::blocking_pool()};
}

InitOptions InitOptions::for_program() {
  InitOptions o;
  o.settings_path = runtime::config_path();
  o.plugin_dir = running_program_folder().value_or(fs::path("."));
  o.user_plugins_dir = runtime::user_plugins_dir();
  o.program_version = std::string(PROGRAM_VERSION);
  return o;
}

bool update_check_due(const config::Config& config, std::chrono::system_clock::time_point now) {
  return config.auto_check_updates &&
         selfupdate::update_check_due(config.last_update_check, config.update_check_interval_hours,
                                      now);
}

std::pair<App, AppTask> App::init(const InitOptions& options, Services services) {
  App app;
  app.local_vfs = std::move(services.local_vfs);
  app.blocking_pool = &services.blocking_pool.get();
  // Settings.
  app.settings_path = options.settings_path;
  app.config = config::Config::load(options.settings_path);
  if (app.settings_path) app.saver = std::make_shared<config::ConfigSaver>(*app.settings_path);

  // Plugins.
  app.plugins.dir = options.plugin_dir;
  app.viewers.exe = options.plugin_dir / "plimbar_viewer";
  app.plugins.user_dir = options.user_plugins_dir;
  if (options.user_plugins_dir) {
    std::error_code ec;
    fs::create_directories(*options.user_plugins_dir, ec);
  }
  app.plugins.manifests =
      plugin_host::load_plugin_registry(app.plugins.dir, options.user_plugins_dir);
  plugin_host::PluginTimeouts timeouts;
  timeouts.spawn = std::chrono::seconds(8);
  app.plugins.hosts = std::make_shared<plugin_host::PluginHosts>(timeouts);

  // Key map and catalogues.
  app.keymap = cmd::apply_keybindings(cmd::default_keymap(), app.config.keybindings);
  i18n::init_localizer(app.config.language);

  // Tabs.
  std::vector<plugin_host::NetworkShare> shares;
  for (const auto& s : app.config.network_shares)
    shares.push_back(host_share(s));
  plugin_host::LocationContext context{
      app.plugins.manifests,
      app.plugins.dir,
      *app.plugins.hosts,
      shares,
      [&app](const plugin_host::NetworkShare& share) -> std::optional<std::string> {
        for (const auto& s : app.config.network_shares)
          if (s.scheme == share.scheme && s.host == share.host && s.port == share.port &&
              s.user == share.user && s.fields == share.fields)
            return keychain::load_secret(s, app.config.network_shares);
        return std::nullopt;
      },
      app.local_vfs,
      runtime::home_dir_or_root()};
  std::array<AppTask, 2> listings;
  for (Side side : {LEFT, RIGHT}) {
    const auto& locations = side == LEFT ? app.config.left_tabs : app.config.right_tabs;
    std::vector<panel::PanelState> panels;
    std::vector<panel::PanelTask> tasks;
    for (const std::string& location : locations) {
      if (auto archive = open_archive_location(app, location)) {
        panels.push_back(std::move(archive->first));
        tasks.push_back(std::move(archive->second));
        continue;
      }
      auto resolved = plugin_host::resolve_location(context, location);
      auto [state, task] = panel::PanelState::create(resolved.vfs, resolved.path, app.local_vfs);
      panels.push_back(std::move(state));
      tasks.push_back(std::move(task));
    }
    if (panels.empty()) {
      // Loading always leaves a tab per side; a hand-made record may not.
      auto [state, task] =
          panel::PanelState::create(app.local_vfs, runtime::home_dir_or_root(), app.local_vfs);
      panels.push_back(std::move(state));
      tasks.push_back(std::move(task));
    }
    const std::uint64_t wanted = side == LEFT ? app.config.left_active : app.config.right_active;
    const std::size_t active = std::min<std::uint64_t>(wanted, panels.size() - 1);
    // Only the active tab lists now; the others list when they are selected.
    listings[side] = panel_task(std::move(tasks[active]), side);
    app.tabs[side].emplace(std::move(panels), active);
  }

  // Panes, dialog, offered update.
  app.split_ratio = std::clamp(app.config.split_ratio, 0.1f, 0.9f);
  if (app.config.cached_update && app.config.cached_update->version != options.program_version)
    app.self_update.available = app.config.cached_update;
  // The drive bar has its list before the window first shows.
  app.drives.list = drives::list_drives();

  std::vector<AppTask> first;
  first.push_back(std::move(listings[LEFT]));
  first.push_back(std::move(listings[RIGHT]));
  // Passwords stored before the identities of some shares were escaped move to them now,
  // before a share added later could come to use one under its own unescaped identity.
  if (std::any_of(
          app.config.network_shares.begin(), app.config.network_shares.end(),
          [](const config::NetworkShare& s) { return s.identity() != s.unescaped_identity(); }))
    first.push_back(AppTask::blocking([saved = app.config.network_shares]() -> AppMessage {
      keychain::move_unescaped_secrets(saved);
      return msg::CredentialStoreDone{};
    }));
  if (update_check_due(app.config, options.now))
    first.push_back(
        AppTask::delayed(std::chrono::milliseconds(0), AppMessage{msg::CheckForUpdates{false}}));
  return {std::move(app), AppTask::batch(std::move(first))};
}

}  // namespace plimbar::app
