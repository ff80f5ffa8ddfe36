#include "editor/editor_launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <plimbar/os_error.hpp>

#include "editor/command_words.hpp"

extern char** environ;

namespace plimbar::editor {

std::expected<pid_t, EditorLaunchFailure> launch_editor(std::string_view command,
                                                        const std::string& path) {
  using Kind = EditorLaunchFailure::Kind;
  auto words = split_command_words(command);
  if (!words || words->empty() || words->front().empty())
    return std::unexpected(EditorLaunchFailure{Kind::Parse, {}});
  words->push_back(path);
  std::vector<char*> argv;
  argv.reserve(words->size() + 1);
  for (auto& w : *words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: a terminal's Ctrl+C or the window's group going away leaves it running.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, argv.front(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0)
    return std::unexpected(EditorLaunchFailure{Kind::Run, plimbar::os_error_with_code(err)});
  // Nobody waits for the editor; this thread only collects its exit status once it ends, so
  // that a finished editor does not stay behind as a zombie. Waiting on this one pid leaves the
  // program's other children alone.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

bool editor_pattern_matches(std::string_view pattern, std::string_view mime) {
  if (pattern == "*" || pattern == "*/*") return true;
  if (pattern.size() >= 2 && pattern.ends_with("/*")) {
    return mime.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  if (pattern.size() != mime.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    if (lower(pattern[i]) != lower(mime[i])) return false;
  }
  return true;
}

}  // namespace plimbar::editor
