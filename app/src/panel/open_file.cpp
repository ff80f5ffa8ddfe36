#include "panel/open_file.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "panel/panel_path.hpp"

extern char** environ;

namespace plimbar::panel {
namespace {

// Starts `argv` (searched in PATH when `search_path`) in `cwd` (empty: ours) with the standard
// streams on the null device and no other descriptor; -1 when it could not start.
pid_t spawn_detached(const std::vector<std::string>& argv, const std::string& cwd,
                     bool search_path) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and its own process group, so that a
  // terminal's signals to us do not reach it.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = search_path ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                             : posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    spdlog::warn("[plimbar::ui::panel] could not start program={} error={}", argv[0],
                 std::strerror(rc));
    return -1;
  }
  return pid;
}

void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool is_runnable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  char head[4] = {};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n >= 4 && std::memcmp(head,
                            "\x7f"
                            "ELF",
                            4) == 0)
    return true;
  return n >= 2 && head[0] == '#' && head[1] == '!';
}

runtime::Task<ProgramExited> open_local_file(const std::string& path, std::uint8_t side,
                                             const std::string& opener) {
  // The check reads the file (which may sit on a slow or stalled mount), so it runs off the
  // GUI thread with the start. A program is waited for, then the side is listed again so that
  // the panel shows what the program changed; the opener answers nothing.
  return runtime::Task<ProgramExited>::stream(
      [path, side, opener](const runtime::Emitter<ProgramExited>& send) {
        if (!is_runnable_file(path)) {
          open_with_opener(path, opener);
          return;
        }
        const std::string folder = path_parent(path).value_or(".");
        const pid_t pid = spawn_detached({path}, folder.empty() ? "." : folder, false);
        if (pid > 0) wait_for(pid);
        send(ProgramExited{side});
      });
}

runtime::Task<ProgramExited> opener_task(const std::string& path, const std::string& opener) {
  // A stream that sends nothing: the opener starts off the GUI thread and nobody waits for
  // its answer.
  return runtime::Task<ProgramExited>::stream(
      [path, opener](const runtime::Emitter<ProgramExited>&) { open_with_opener(path, opener); });
}

void open_with_opener(const std::string& path, const std::string& opener) {
  const pid_t pid = spawn_detached({opener, path}, {}, true);
  // Some openers stay until the application they started ends; a thread of its own reaps
  // the child so that no pool thread is held for that long.
  if (pid > 0) std::thread([pid] { wait_for(pid); }).detach();
}

}  // namespace plimbar::panel
