#include "app/app_terminal.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "runtime/dirs.hpp"

extern char** environ;

namespace plimbar::app {

namespace {

// 0 when `folder` can be a program's working folder, else the errno of why not.
int folder_error(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(folder.c_str(), X_OK) != 0) return errno;
  return 0;
}

// Where `program` is started from: a name with a slash as it is; a bare name looked up in
// PATH as find_in_path looks (an empty entry is not the current folder, which for the child
// is the shown folder) and made absolute, since the child resolves it after changing folder.
std::optional<std::string> program_file(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  auto found = runtime::program_path_in(program, path != nullptr ? path : "");
  if (!found) return std::nullopt;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*found, ec);
  return ec ? *found : absolute.string();
}

// 0 when started, else the errno of the failure.
int start_in(const std::string& program, const std::string& folder) {
  const auto file = program_file(program);
  if (!file) return ENOENT;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The terminal outlives nothing of ours: its own session, so that closing the window's
  // terminal group leaves it running.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  const int err = ::posix_spawn(&pid, file->c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return err;
  // Not waited for by anyone else; its exit is collected so that it leaves no zombie.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return 0;
}

std::string error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace

std::vector<TerminalCandidate> terminal_candidates(
    const std::string& terminal_command, const std::optional<std::string>& terminal_env,
    const std::optional<std::string>& desktop_session) {
  using F = TerminalCandidate::Failure;
  if (!terminal_command.empty()) return {{terminal_command, F::Configured}};
  if (terminal_env) return {{*terminal_env, F::FromEnvironment}};
  std::vector<TerminalCandidate> out;
  if (desktop_session) {
    std::string s = *desktop_session;
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto has = [&](const char* part) { return s.find(part) != std::string::npos; };
    if (has("gnome") || has("ubuntu") || has("cinnamon")) {
      out.push_back({"gnome-terminal"});
      out.push_back({"ptyxis"});
    } else if (has("plasma") || has("kde")) {
      out.push_back({"konsole"});
    } else if (has("xfce")) {
      out.push_back({"xfce4-terminal"});
    } else if (has("lxde")) {
      out.push_back({"lxterminal"});
    } else if (has("mate")) {
      out.push_back({"mate-terminal"});
    }
  }
  for (const char* p : {"gnome-terminal", "ptyxis", "konsole", "xfce4-terminal", "lxterminal",
                        "mate-terminal", "xterm"})
    out.push_back({p});
  return out;
}

std::optional<std::string> open_terminal(const std::vector<TerminalCandidate>& candidates,
                                         const std::string& folder) {
  using F = TerminalCandidate::Failure;
  if (const int err = folder_error(folder); err != 0) {
    // No program could start there; the failure names the program that would have been
    // started and gives the folder's error, not the program's.
    const std::string why = fmt::format("{}: {}", folder, error_text(err));
    for (const auto& c : candidates) {
      if (c.failure == F::Configured)
        return fmt::format("Failed to launch '{}': {}", c.program, why);
      if (c.failure == F::FromEnvironment)
        return fmt::format("Failed to launch '{}' (from $TERMINAL): {}", c.program, why);
      if (program_file(c.program)) return fmt::format("Failed to launch '{}': {}", c.program, why);
    }
  }
  for (const auto& c : candidates) {
    const int err = start_in(c.program, folder);
    if (err == 0) return std::nullopt;
    if (c.failure == F::Configured)
      return fmt::format("Failed to launch '{}': {}", c.program, error_text(err));
    if (c.failure == F::FromEnvironment)
      return fmt::format("Failed to launch '{}' (from $TERMINAL): {}", c.program, error_text(err));
  }
  return std::string("No terminal emulator found. Set one in Settings → General.");
}

}  // namespace plimbar::app
