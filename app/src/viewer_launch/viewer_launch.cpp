// Viewer processes: choosing the preview plugin and the theme, starting, reaping and stopping.
#include "viewer_launch/viewer_launch.hpp"
#include "plimbar/os_error.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "plugin_host/vfs.hpp"
#include "plugin_protocol/spawner.hpp"
#include "runtime/logging.hpp"
#include "util/child_process.hpp"

// POSIX leaves this declaration to the program, and it must stand outside the namespace to name
// the C library's variable. start_process passes it on, so the viewer inherits this program's
// environment.
extern char** environ;

namespace plimbar::viewer_launch {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "plimbar::viewer";

bool is_disabled(const std::vector<std::string>& disabled, const std::string& id) {
  return std::find(disabled.begin(), disabled.end(), id) != disabled.end();
}

// The error_code overload reports a failure instead of throwing, which matters because
// ViewerList's destructor reaches this through stop. A folder that is already gone counts as
// success.
void remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec)
    runtime::log_warn("plimbar::app::viewer", "failed to clean viewer staging dir",
                      {{"error", plimbar::os_error_with_code(ec.value())}, {"dir", dir.string()}});
}

// Plain numbers without a destructor: whoever receives a Started must see both descriptors closed,
// which spawn does by handing them to a ViewerChild.
struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  int stdin_fd = -1;
};

// Starts the viewer with a pipe on its standard input and the program's own standard output
// and error; no other descriptor of this program reaches it.
plimbar::expected<Started, int> start_process(const fs::path& exe,
                                              const std::vector<std::string>& args) {
  int in_pipe[2] = {-1, -1};
  // Close-on-exec is set as the pipe is made, so a program started meanwhile by another thread
  // cannot inherit the write end. A stray copy would hold the pipe open after this program has
  // ended, and the viewer would not see the end of its input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return plimbar::unexpected(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order added: the read end must become descriptor 0 before everything
  // from 3 up is closed. The duplicate does not carry close-on-exec, so it survives the exec.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here; the viewer gets the default back
  // The signal mask is inherited through exec; the empty one keeps signals blocked in the calling
  // thread from staying blocked in the viewer.
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // argv points into these strings, so store must be complete before the first pointer is taken
  // and must outlive the posix_spawn call.
  std::vector<std::string> store;
  store.reserve(args.size() + 1);
  store.push_back(exe.string());
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  // posix_spawn returns its error number rather than setting errno. No Started carries the write
  // end on this path, so it is closed here.
  if (rc != 0) {
    ::close(in_pipe[1]);
    return plimbar::unexpected(rc);
  }
  // The pidfd names exactly this process, so a kill at exit never reaches a recycled pid.
  return Started{pid, plugin_protocol::open_pidfd(pid), in_pipe[1]};
}

}  // namespace

std::optional<fs::path> find_viewer_plugin(const std::vector<plugin_host::PluginManifest>& plugins,
                                           const fs::path& base, std::string_view file_name,
                                           std::string_view mime,
                                           const std::vector<std::string>& disabled) {
  auto candidate = [&](const plugin_host::PluginManifest& m) {
    return m.kind == plugin_host::PluginKind::Viewer && m.viewer && !is_disabled(disabled, m.id);
  };
  const plugin_host::PluginManifest* chosen = nullptr;
  // Take "notes.md" of type text/plain: if the first plugin claiming the name lists just
  // text/markdown, the loop ends without a choice, even when a later claimant accepts text/plain.
  // The MIME pass below then decides.
  for (const auto& m : plugins) {
    if (!candidate(m) || !plugin_host::extension_matches_any(m.viewer->extensions, file_name))
      continue;
    // The first plugin that claims the name decides this pass.
    if (mime == "application/octet-stream" || plugin_host::mime_matches_any(m.viewer->mime, mime))
      chosen = &m;
    break;
  }
  if (chosen == nullptr) {
    for (const auto& m : plugins)
      if (candidate(m) && plugin_host::mime_matches_any(m.viewer->mime, mime)) {
        chosen = &m;
        break;
      }
  }
  if (chosen == nullptr) return std::nullopt;
  return plugin_host::resolve_plugin_exe(*chosen, base);
}

// A custom base other than "light", an empty one included, gives "dark".
std::string effective_theme_name(const config::Config& config) {
  if (config.theme == "custom") return config.custom_base == "light" ? "light" : "dark";
  return config.theme;
}

// Each value is an argument of its own, so spaces need no quoting: "/tmp/a b.md" with no plugin
// and theme "dark" gives three arguments, the path, --theme and dark.
std::vector<std::string> viewer_args_for_path(const std::string& file,
                                              const std::optional<fs::path>& plugin,
                                              const std::string& theme) {
  std::vector<std::string> args{file};
  if (plugin) {
    args.emplace_back("--plugin");
    args.push_back(plugin->string());
  }
  args.emplace_back("--theme");
  args.push_back(theme);
  return args;
}

std::vector<std::string> viewer_args_for_manifest(const std::string& manifest,
                                                  const std::optional<fs::path>& plugin,
                                                  const std::string& theme) {
  std::vector<std::string> args{"--manifest", manifest, "--theme", theme};
  if (plugin) {
    args.emplace_back("--plugin");
    args.push_back(plugin->string());
  }
  return args;
}

// ViewerChild ----------------------------------------------------------------------------------

ViewerChild::ViewerChild(pid_t pid, int pidfd, int stdin_fd, std::optional<fs::path> staging)
    : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd), staging_(std::move(staging)) {}

// The source keeps no descriptor and no folder, and counts as reaped, so its destructor closes
// nothing. Otherwise growth of the children_ vector would close the pipe of a running viewer and
// make it leave.
ViewerChild::ViewerChild(ViewerChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      staging_(std::exchange(other.staging_, std::nullopt)) {}

// Closes the descriptors held before, but neither stops that process nor removes its folder. In
// reap, erase_if uses this to move survivors down over entries that have already ended or been
// moved from.
ViewerChild& ViewerChild::operator=(ViewerChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    staging_ = std::exchange(other.staging_, std::nullopt);
  }
  return *this;
}

ViewerChild::~ViewerChild() {
  release();
}

// Closing the pipe lets a still running viewer end by itself; the process is left to the list.
void ViewerChild::release() {
  // Each field becomes -1 as it is closed, so the destructor running after stop does not close the
  // same number again, which by then could belong to another open file.
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
}

bool ViewerChild::still_running() {
  if (reaped_) {
    remove_staging();
    return false;
  }
  int status = 0;
  // WNOHANG gives 0 while the process runs, its pid once it has ended and -1 on failure. Success
  // also collects the process, after which the pid may be reused; reaped_ keeps later calls from
  // asking about it again.
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    runtime::log_debug(TARGET, "viewer ended",
                       {{"pid", std::to_string(pid_)}, {"status", util::exit_status_text(status)}});
    remove_staging();
    return false;
  }
  return true;  // running, or the query failed: the entry stays
}

void ViewerChild::remove_staging() {
  // The field is emptied before the removal, so a removal that fails is logged and not tried
  // again.
  if (auto dir = std::exchange(staging_, std::nullopt)) remove_folder(*dir);
}

void ViewerChild::stop() {
  // The pid check matters for kill: 0 would signal the whole process group and -1 every process
  // this one may signal.
  if (!reaped_ && pid_ > 0) {
    if (pidfd_ >= 0)
      (void)plugin_protocol::pidfd_signal(pidfd_, SIGKILL);
    else
      (void)::kill(pid_, SIGKILL);
    // A wait interrupted by a signal is repeated; another error, such as no such child, ends the
    // loop. Waiting before the folder is removed means the viewer no longer uses the files in it.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  release();
  remove_staging();
}

// ViewerList -----------------------------------------------------------------------------------

ViewerList::ViewerList(ViewerList&& other) noexcept : children_(std::move(other.children_)) {
  other.children_.clear();
}

ViewerList& ViewerList::operator=(ViewerList&& other) noexcept {
  if (this != &other) {
    // Must come before the assignment: destroying a ViewerChild merely closes its descriptors, so
    // replaced viewers would stay uncollected and their folders would remain.
    stop_all();
    children_ = std::move(other.children_);
    other.children_.clear();
  }
  return *this;
}

ViewerList::~ViewerList() {
  stop_all();
}

void ViewerList::reap() {
  // The predicate does the work as well as the test: still_running collects an ended process and
  // removes its folder before the entry is erased.
  std::erase_if(children_, [](ViewerChild& c) { return !c.still_running(); });
}

void ViewerList::stop_all() {
  for (auto& c : children_)
    c.stop();
  children_.clear();
}

// Takes over the folder whatever the outcome: a failed start removes it here, a successful one
// passes it to the new ViewerChild. Callers must not remove it themselves.
bool ViewerList::spawn(const fs::path& viewer_exe, std::vector<std::string> args,
                       const std::optional<fs::path>& folder, std::string_view failure) {
  reap();
  auto started = start_process(viewer_exe, args);
  if (!started) {
    runtime::log_warn(
        TARGET, failure,
        {{"error", plimbar::os_error_with_code(started.error())}, {"exe", viewer_exe.string()}});
    if (folder) remove_folder(*folder);
    return false;
  }
  runtime::log_debug(TARGET, "viewer started",
                     {{"pid", std::to_string(started->pid)}, {"exe", viewer_exe.string()}});
  children_.emplace_back(started->pid, started->pidfd, started->stdin_fd, folder);
  return true;
}

bool ViewerList::spawn_with_staging(const fs::path& viewer_exe, const std::string& file,
                                    const std::optional<fs::path>& plugin, const std::string& theme,
                                    const std::optional<fs::path>& staging) {
  return spawn(viewer_exe, viewer_args_for_path(file, plugin, theme), staging,
               "failed to spawn viewer");
}

bool ViewerList::spawn_with_manifest(const fs::path& viewer_exe, const std::string& manifest,
                                     const fs::path& folder, const std::optional<fs::path>& plugin,
                                     const std::string& theme) {
  return spawn(viewer_exe, viewer_args_for_manifest(manifest, plugin, theme), folder,
               "failed to spawn viewer (manifest path)");
}

}  // namespace plimbar::viewer_launch
