// Packing from the window: opener, form check, the two confirmations and the link scan's result.
#include "app/pack.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "app/jobs.hpp"
#include "i18n/localizer.hpp"
#include "ops/pack_scan.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "runtime/logging.hpp"
#include "vfs/results_vfs.hpp"

namespace plimbar::app {

namespace {

constexpr std::string_view TARGET = "plimbar::app::dialog_execute";

namespace fs = std::filesystem;

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(SPACE);
  return s.substr(first, last - first + 1);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A path without the separators it ends in ("/" stays "/").
fs::path without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  return fs::path(path);
}

// The name a selected path gets in the archive: its last component, "item" when it has none.
std::string member_name(std::string_view path) {
  const std::string name = without_trailing_slashes(path).filename().string();
  if (name.empty() || name == "/" || name == "." || name == "..") return "item";
  return name;
}

std::atomic<std::uint64_t> pack_tokens{0};

}  // namespace

bool pack_form_valid(std::string_view name, const std::vector<PackerChoice>& packers,
                     std::uint64_t packer_index, bool encrypt, std::string_view password,
                     std::string_view password_confirm, bool reveal_password) {
  if (packers.empty()) return false;
  if (trimmed(name).empty()) return false;
  if (!encrypt) return true;
  const auto& packer = packers[std::min<std::uint64_t>(packer_index, packers.size() - 1)];
  if (!packer.supports_password) return true;
  if (password.empty()) return false;
  if (reveal_password) return true;
  return password == password_confirm;
}

bool pack_form_valid(const dlg::Pack& form) {
  return pack_form_valid(form.name, form.packers, form.packer_index, form.encrypt, form.password,
                         form.password_confirm, form.reveal_password);
}

std::size_t chosen_packer_index(const dlg::Pack& form) {
  if (form.packers.empty()) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(form.packer_index, form.packers.size() - 1));
}

std::uint32_t chosen_level_index(const PackerChoice& packer, std::uint64_t level_index) {
  if (packer.levels.empty()) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(level_index, packer.levels.size() - 1));
}

std::vector<PackerChoice> packer_choices(const std::vector<plugin_host::PluginManifest>& plugins,
                                         const std::vector<std::string>& disabled) {
  std::vector<PackerChoice> out;
  for (const auto& p : plugins) {
    if (p.kind != plugin_host::PluginKind::Packer || !p.packer || !p.packer->can_pack) continue;
    if (std::find(disabled.begin(), disabled.end(), p.id) != disabled.end()) continue;
    PackerChoice c;
    c.id = p.id;
    c.name = p.name;
    if (!p.packer->extensions.empty()) {
      std::string_view ext = p.packer->extensions.front();
      while (ext.starts_with('.'))
        ext.remove_prefix(1);
      c.extension = std::string(ext);
    }
    c.levels = p.packer->compression_levels;
    c.supports_password = p.packer->supports_password;
    c.supports_chunking = p.packer->supports_chunking;
    c.supports_encrypt_names = p.packer->supports_encrypt_names;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const PackerChoice& a, const PackerChoice& b) {
    const std::string la = lower_ascii(a.name), lb = lower_ascii(b.name);
    if (la != lb) return la < lb;
    return a.id < b.id;
  });
  return out;
}

std::string default_pack_name(const std::vector<std::string>& paths, std::string_view folder) {
  std::string name;
  if (paths.size() == 1)
    name = without_trailing_slashes(paths.front()).stem().string();
  else
    name = without_trailing_slashes(folder).filename().string();
  if (name.empty() || name == "/" || name == "." || name == "..") return "archive";
  return name;
}

std::optional<std::string> pack_folder(const panel::PanelState& panel,
                                       const std::vector<std::string>& paths) {
  const std::string scheme = panel.vfs ? panel.vfs->scheme() : std::string();
  if (scheme == "file") return panel.path;
  if (scheme != "search" && scheme != "trash") return std::nullopt;
  // Below its root a listing shows plain local folders.
  if (!vfs::is_results_root(panel.path)) return panel.path;
  // At its root the listing's own "/" is no folder of the disk: the archive goes where the
  // listing was opened from, when that was a local folder.
  if (!panel.stores.nested.empty()) {
    const auto& frame = panel.stores.nested.back();
    if (frame.outer_vfs && frame.outer_vfs->scheme() == "file") return frame.outer_path;
  }
  if (!paths.empty()) return without_trailing_slashes(paths.front()).parent_path().string();
  return std::nullopt;
}

std::vector<AppAction> pack_command_actions(const App& app) {
  const Side side = app.active_side;
  const panel::PanelState& active = app.panel(side);
  // Packing reads local files: in an archive or on a connection the selected paths name
  // members and remote files, and a local folder named like the inner path would be packed.
  if (!active.vfs || !is_local_vfs_id(active.vfs->scheme()))
    return {action::Alert{"Not supported", "Packing is only available on the local filesystem."}};
  auto paths = active.selected_paths();
  if (paths.empty()) return {};
  auto folder = pack_folder(active, paths);
  if (!folder) return {};
  std::string name = default_pack_name(paths, *folder);
  return {action::Pack{std::move(paths), std::move(*folder), std::move(name), side}};
}

AppTask open_pack_dialog(App& app, action::Pack act) {
  // The focus request goes out even when the alert opens instead: it finds no input then.
  app.window_requests.emplace_back(request::FocusDialogInput{});
  auto packers = packer_choices(app.plugins.manifests, app.config.disabled_plugins);
  if (packers.empty()) {
    app.dialogs.current =
        dlg::Alert{i18n::tr("alert-no-packer-plugins"), i18n::tr("alert-no-packer-plugins-body")};
    return {};
  }
  const config::PackPrefs& prefs = app.config.pack;
  dlg::Pack d;
  d.paths = std::move(act.paths);
  d.folder = std::move(act.folder);
  d.name = std::move(act.name);
  d.packers = std::move(packers);
  for (std::size_t i = 0; i < d.packers.size(); ++i) {
    if (d.packers[i].id == prefs.last_packer) {
      d.packer_index = i;
      break;
    }
  }
  const PackerChoice& packer = d.packers[d.packer_index];
  const auto level = std::find(packer.levels.begin(), packer.levels.end(), prefs.compression);
  d.level_index =
      level == packer.levels.end() ? 0 : static_cast<std::uint64_t>(level - packer.levels.begin());
  if (packer.supports_chunking)
    d.chunk_size =
        trimmed(prefs.chunk_size).empty() ? std::to_string(ops::MAX_VOLUME_SIZE) : prefs.chunk_size;
  d.origin = app.dialog_origin(act.side);
  app.dialogs.current = std::move(d);
  return {};
}

std::uint64_t next_pack_token() {
  return pack_tokens.fetch_add(1, std::memory_order_relaxed) + 1;
}

AppTask pack_scan_task(std::vector<std::string> paths, std::uint64_t token) {
  return AppTask::blocking([paths = std::move(paths), token]() -> AppMessage {
    try {
      ops::PackScan scan = ops::scan_pack_selection(paths);
      return msg::PackSymlinksScanned{std::move(scan.links), scan.link_count, scan.file_count,
                                      token};
    } catch (const std::exception& e) {
      // Nothing known: the request is queued without a question, and the packer still leaves
      // every link out.
      log_warn(TARGET, "link scan failed", {{"error", e.what()}});
      return msg::PackSymlinksScanned{{}, 0, 0, token};
    }
  });
}

AppTask execute_pack(App& app, dlg::Pack form) {
  if (!pack_form_valid(form)) {
    app.dialogs.current = std::move(form);
    return {};
  }
  const PackerChoice packer = form.packers[chosen_packer_index(form)];
  const plugin_host::PluginManifest* manifest = nullptr;
  for (const auto& p : app.plugins.manifests) {
    if (p.id == packer.id && p.kind == plugin_host::PluginKind::Packer) {
      manifest = &p;
      break;
    }
  }
  if (!manifest) {
    app.dialogs.current =
        dlg::Alert{i18n::tr("alert-pack-failed"),
                   i18n::tr_args("alert-pack-failed-body", {{"packer", packer.id}})};
    return {};
  }
  const std::string exe = plugin_host::resolve_plugin_exe(*manifest, app.plugins.dir).string();

  std::string file_name(trimmed(form.name));
  if (!packer.extension.empty()) file_name += "." + packer.extension;
  const std::string target = (fs::path(form.folder) / file_name).string();

  // The level written is the level the dialog shows: an index past the packer's list would make
  // the plugin fall back to its own default.
  const std::uint32_t level = chosen_level_index(packer, form.level_index);
  app.config.pack.last_packer = packer.id;
  app.config.pack.compression = packer.levels.empty() ? std::string() : packer.levels[level];
  app.config.pack.chunk_size = packer.supports_chunking ? form.chunk_size : std::string();
  AppTask save = app.save_config_task();

  auto packer_vfs = plugin_host::open_plugin_vfs(*app.plugins.hosts, exe, target);
  std::vector<plugin_host::PackEntry> entries;
  entries.reserve(form.paths.size());
  for (const auto& path : form.paths)
    entries.push_back({path, member_name(path)});
  std::string password = form.encrypt && packer.supports_password ? form.password : std::string();
  const bool encrypt_names =
      form.encrypt_names && packer.supports_encrypt_names && !password.empty();

  // The marks go on the panel the selection came from, as long as it still lists that store.
  const Side side = form.origin.vfs && form.origin.side <= RIGHT
                        ? static_cast<Side>(form.origin.side)
                        : app.active_side;
  if (!form.origin.vfs || app.panel(side).vfs == form.origin.vfs)
    app.panel_mut(side).selection.marked.clear();

  const std::uint64_t token = next_pack_token();
  app.jobs.parked_request = ParkedRequest{
      ops::request::Pack{
          target, std::move(entries),
          plugin_host::PackOptions{level, std::move(password),
                                   ops::parse_chunk_size(form.chunk_size), encrypt_names},
          std::move(packer_vfs), 0},
      side, token};
  log_info(TARGET, "pack request parked", {{"target", target}, {"packer", packer.id}});
  std::vector<AppTask> tasks;
  tasks.push_back(std::move(save));
  tasks.push_back(pack_scan_task(std::move(form.paths), token));
  return AppTask::batch(std::move(tasks));
}

AppTask execute_pack_symlinks(App& app) {
  return enqueue_pending_request(app);
}

AppTask pack_scanned(App& app, msg::PackSymlinksScanned scanned) {
  // A result for a request that was cancelled or replaced meanwhile: the request it was made
  // for is gone, and its counts and links say nothing about the one parked now.
  if (!app.jobs.parked_request || app.jobs.parked_request->token != scanned.token) return {};
  if (auto* pack = std::get_if<ops::request::Pack>(&app.jobs.parked_request->request))
    pack->file_count = scanned.total;
  if (scanned.count == 0) return enqueue_pending_request(app);
  app.dialogs.current = dlg::PackSymlinks{std::move(scanned.links), scanned.count, 1};
  return {};
}

}  // namespace plimbar::app
