// The viewer in the window: F3 on files of the active panel, and the start of a viewer once
// its file is ready. Local files open by path; a store that reads cheaply at an offset hands
// the viewer an access manifest; any other store's file is copied into a private folder first.
#include "app/app_state.hpp"
#include "editor/mime.hpp"
#include "i18n/localizer.hpp"

namespace plimbar::app {

namespace vl = viewer_launch;

AppTask App::view_files(std::vector<std::string> paths) {
  if (paths.empty()) return {};
  const plugin_host::VfsHandle vfs = panel(active_side).vfs;
  if (vfs->scheme() == "file") return view_local_files(std::move(paths));
  std::vector<AppTask> tasks;
  const bool ranged = vfs->caps().random_read;
  for (std::string& path : paths) {
    if (ranged)
      tasks.push_back(AppTask::blocking([vfs, path = std::move(path)]() -> AppMessage {
        return msg::ViewerManifestReady{vl::write_viewer_manifest(vfs, path)};
      }));
    else
      tasks.push_back(AppTask::blocking([vfs, path = std::move(path)]() -> AppMessage {
        return msg::ViewerStaged{vl::stage_file_for_viewer(vfs, path)};
      }));
  }
  return AppTask::batch(std::move(tasks));
}

AppTask App::view_local_files(std::vector<std::string> paths) {
  std::vector<AppTask> tasks;
  // Telling the type reads the head of the file: on the pool, so that a slow disk never holds
  // the window.
  for (std::string& path : paths)
    tasks.push_back(AppTask::blocking([path = std::move(path)]() -> AppMessage {
      const std::string mime = editor::detect_mime(path);
      return msg::ViewerStaged{vl::PreparedView{path, path, {}, mime}};
    }));
  return AppTask::batch(std::move(tasks));
}

AppTask App::viewer_staged(msg::ViewerStaged& m) {
  if (!m.result) {
    dialogs.current =
        AlertDialog{i18n::tr("alert-view-failed"),
                    i18n::tr_args("alert-view-stage-body", {{"error", m.result.error()}})};
    return {};
  }
  const vl::PreparedView& view = *m.result;
  const auto plugin =
      vl::find_viewer_plugin(plugins.manifests, plugins.dir, vl::viewer_display_name(view.file),
                             view.mime, config.disabled_plugins);
  std::optional<std::filesystem::path> staging;
  if (!view.folder.empty()) staging = view.folder;
  (void)viewers.list.spawn_with_staging(viewers.exe, view.file, plugin,
                                        vl::effective_theme_name(config), staging);
  return {};
}

AppTask App::viewer_manifest_ready(msg::ViewerManifestReady& m) {
  if (!m.result) {
    dialogs.current =
        AlertDialog{i18n::tr("alert-view-failed"),
                    i18n::tr_args("alert-view-manifest-body", {{"error", m.result.error()}})};
    return {};
  }
  const vl::PreparedView& view = *m.result;
  const auto plugin =
      vl::find_viewer_plugin(plugins.manifests, plugins.dir, vl::viewer_display_name(view.source),
                             view.mime, config.disabled_plugins);
  (void)viewers.list.spawn_with_manifest(viewers.exe, view.file, view.folder, plugin,
                                         vl::effective_theme_name(config));
  return {};
}

}  // namespace plimbar::app
