// Building the window's state: settings, plugins, key map, catalogues and the tabs of both
// sides, and the first tasks (the listings of the two active tabs, the update check).
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "app/app_state.hpp"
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

std::optional<std::pair<panel::PanelState, panel::PanelTask>> open_archive_location(
    const App& app, const std::string& location) {
  auto found = panel::find_archive_in_location(location);
  if (!found) return std::nullopt;
  auto name = panel::path_file_name(found->archive);
  auto folder = panel::path_parent(found->archive);
  if (!name || !folder) return std::nullopt;
  const plugin_host::PluginManifest* plugin =
      plugin_host::lookup_plugin(app.plugins, plugin_host::PluginKind::Packer, *name,
                                 "application/octet-stream", app.config.disabled_plugins);
  if (plugin == nullptr) return std::nullopt;
  auto exe = plugin_host::resolve_plugin_exe(*plugin, app.plugin_dir);
  auto inner = plugin_host::open_plugin_vfs(*app.plugin_hosts, exe.string(), found->archive);
  auto [state, task] = panel::PanelState::create(inner, found->inner);
  state.nested.push_back(panel::NestedVfsFrame{*folder, *name, app.local_vfs});
  return std::pair{std::move(state), std::move(task)};
}

namespace {

// An RFC 3339 date and time ("2026-12-16T10:00:00Z", fraction and offset allowed) in Unix
// seconds; none when the text is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  int y, mo, d, h, mi, s;
  char sep;
  int used = 0;
  std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s,
                  &used) != 7 ||
      used != 19)
    return std::nullopt;
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    std::size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
      ++i;
    if (i == 1) return std::nullopt;
    rest.remove_prefix(i);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

}  // namespace

InitOptions InitOptions::for_program() {
  InitOptions o;
  o.settings_path = util::config_path();
  o.plugin_dir = running_program_folder().value_or(fs::path("."));
  o.user_plugins_dir = util::user_plugins_dir();
  o.program_version = std::string(PROGRAM_VERSION);
  return o;
}

bool update_check_due(const config::Config& config, std::chrono::system_clock::time_point now) {
  if (!config.auto_check_updates) return false;
  if (!config.last_update_check) return true;
  auto then = parse_rfc3339(*config.last_update_check);
  if (!then) return true;
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t hours = (now_s - *then) / 3600;
  return hours >= static_cast<std::int64_t>(config.update_check_interval_hours);
}

std::pair<App, AppTask> App::init(const InitOptions& options) {
  App app;
  // Settings.
  app.settings_path = options.settings_path;
  app.config = config::Config::load(options.settings_path);
  if (app.settings_path) app.saver = std::make_shared<config::ConfigSaver>(*app.settings_path);

  // Plugins.
  app.plugin_dir = options.plugin_dir;
  if (options.user_plugins_dir) {
    std::error_code ec;
    fs::create_directories(*options.user_plugins_dir, ec);
  }
  app.plugins = plugin_host::load_plugin_registry(app.plugin_dir, options.user_plugins_dir);
  plugin_host::PluginTimeouts timeouts;
  timeouts.spawn = std::chrono::seconds(8);
  app.plugin_hosts = std::make_shared<plugin_host::PluginHosts>(timeouts);

  // Key map and catalogues.
  app.keymap = cmd::apply_keybindings(cmd::default_keymap(), app.config.keybindings);
  i18n::init_localizer(app.config.language);

  // Tabs.
  app.local_vfs = vfs::local_vfs();
  std::vector<plugin_host::NetworkShare> shares;
  for (const auto& s : app.config.network_shares)
    shares.push_back(host_share(s));
  plugin_host::LocationContext context{
      app.plugins,
      app.plugin_dir,
      *app.plugin_hosts,
      shares,
      [&app](const plugin_host::NetworkShare& share) -> std::optional<std::string> {
        for (const auto& s : app.config.network_shares)
          if (s.scheme == share.scheme && s.host == share.host && s.port == share.port &&
              s.user == share.user && s.fields == share.fields)
            return load_secret(s);
        return std::nullopt;
      },
      app.local_vfs,
      util::home_dir_or_root()};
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
      auto [state, task] = panel::PanelState::create(resolved.vfs, resolved.path);
      panels.push_back(std::move(state));
      tasks.push_back(std::move(task));
    }
    if (panels.empty()) {
      // Loading always leaves a tab per side; a hand-made record may not.
      auto [state, task] = panel::PanelState::create(app.local_vfs, util::home_dir_or_root());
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
    app.available_update = app.config.cached_update;
  // The drive bar has its list before the window first shows.
  app.drives = drives::list_drives();

  std::vector<AppTask> first;
  first.push_back(std::move(listings[LEFT]));
  first.push_back(std::move(listings[RIGHT]));
  if (update_check_due(app.config, options.now))
    first.push_back(
        AppTask::delayed(std::chrono::milliseconds(0), AppMessage{msg::CheckForUpdates{false}}));
  return {std::move(app), AppTask::batch(std::move(first))};
}

}  // namespace plimbar::app
