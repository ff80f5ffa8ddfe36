#pragma once
// Starting the viewer program: every view is a process of its own, started directly (no
// shell) on a local path or on an access manifest. The main program keeps the write end of
// each viewer's standard-input pipe and never writes to it: when the main program ends in any
// way, even killed outright, the pipe reaches its end and the viewer leaves. The list of
// started viewers removes each one's private folder once it has ended (checked whenever
// another viewer starts) and stops every viewer when the list goes (the program's exit).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "plugin_host/manifest.hpp"

namespace plimbar::viewer_launch {

// The preview plugin that renders a file, resolved to its executable: among the enabled viewer
// plugins in registry order, the first whose extensions claim the name is chosen when the type
// is application/octet-stream or its MIME list accepts the type; otherwise the first whose
// MIME list accepts the type; otherwise none.
std::optional<std::filesystem::path> find_viewer_plugin(
    const std::vector<plugin_host::PluginManifest>& plugins, const std::filesystem::path& base,
    std::string_view file_name, std::string_view mime, const std::vector<std::string>& disabled);

// The theme name handed to the viewer: a custom theme becomes its base, "light" or "dark".
std::string effective_theme_name(const config::Config& config);

// The arguments after the program path.
std::vector<std::string> viewer_args_for_path(const std::string& file,
                                              const std::optional<std::filesystem::path>& plugin,
                                              const std::string& theme);
std::vector<std::string> viewer_args_for_manifest(
    const std::string& manifest, const std::optional<std::filesystem::path>& plugin,
    const std::string& theme);

// One started viewer: its process, the write end of its standard input, the folder to remove
// once it has ended.
class ViewerChild {
 public:
  ViewerChild(pid_t pid, int pidfd, int stdin_fd, std::optional<std::filesystem::path> staging);
  ViewerChild(ViewerChild&& other) noexcept;
  ViewerChild& operator=(ViewerChild&& other) noexcept;
  ViewerChild(const ViewerChild&) = delete;
  ViewerChild& operator=(const ViewerChild&) = delete;
  ~ViewerChild();

  pid_t pid() const { return pid_; }
  const std::optional<std::filesystem::path>& staging() const { return staging_; }
  // Asks without waiting whether the process still runs; once it has ended its folder is
  // removed and the answer is false. A query that fails counts as running.
  bool still_running();
  // Removes the folder, at most once.
  void remove_staging();
  // Kills the process, waits for it and removes the folder.
  void stop();

 private:
  void release();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  std::optional<std::filesystem::path> staging_;
};

// The viewers this program started, in start order. Dropping the list stops them all.
class ViewerList {
 public:
  ViewerList() = default;
  ViewerList(ViewerList&& other) noexcept;
  ViewerList& operator=(ViewerList&& other) noexcept;
  ViewerList(const ViewerList&) = delete;
  ViewerList& operator=(const ViewerList&) = delete;
  ~ViewerList();

  const std::vector<ViewerChild>& children() const { return children_; }
  std::size_t size() const { return children_.size(); }

  // Drops the viewers that have ended (their folders go with them), keeping the order.
  void reap();
  // Start a viewer after reaping; false (logged, the folder removed) when it cannot start.
  bool spawn_with_staging(const std::filesystem::path& viewer_exe, const std::string& file,
                          const std::optional<std::filesystem::path>& plugin,
                          const std::string& theme,
                          const std::optional<std::filesystem::path>& staging);
  bool spawn_with_manifest(const std::filesystem::path& viewer_exe, const std::string& manifest,
                           const std::filesystem::path& folder,
                           const std::optional<std::filesystem::path>& plugin,
                           const std::string& theme);
  // Kills and waits for every viewer in order, removing their folders.
  void stop_all();

 private:
  bool spawn(const std::filesystem::path& viewer_exe, std::vector<std::string> args,
             const std::optional<std::filesystem::path>& folder, std::string_view failure);
  std::vector<ViewerChild> children_;
};

}  // namespace plimbar::viewer_launch
