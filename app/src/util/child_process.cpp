/*
 * Spawns a helper program with its two output streams on pipes, gathers both in one poll loop,
 * then reaps the child and hands back its raw wait status. The order matters: the pipes are read
 * until both end before waitpid is called, because a child blocked on a full pipe would never
 * exit. A failed start comes back as an error text, whereas a program that ran and failed is a
 * normal result, whose status success() and exit_status_text() interpret.
 */
#include "util/child_process.hpp"

#include <plugin_host/vfs.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include <plimbar/os_error.hpp>

extern char** environ;

namespace plimbar::util {

bool ChildOutput::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string exit_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = sigabbrev_np(sig);
    std::string text =
        abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
}

plimbar::expected<ChildOutput, std::string> run_child(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const ChildOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0)
    return plimbar::unexpected(plimbar::os_error_with_code(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    // The close calls below may overwrite errno, so the code is saved first.
    const int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return plimbar::unexpected(plimbar::os_error_with_code(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A helper that wants to ask for something (a password) gets an empty input instead of the
  // terminal the program was started from.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipes are close-on-exec, but the copies dup2 makes on 1 and 2 are not, so those are what
  // the child writes to.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would never report the end of that stream and the loop
  // below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawnp returns its error code directly, so errno is not consulted here.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return plimbar::unexpected(plimbar::os_error_with_code(rc));
  }

  ChildOutput result;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        // The cap is shared by both streams: with max_output 100 and 90 bytes already kept, a read
        // of 30 keeps 10 and adds 20 to dropped.
        const std::size_t kept = result.out.size() + result.err.size();
        const std::size_t room = kept < options.max_output ? options.max_output - kept : 0;
        const std::size_t take = std::min(got, room);
        sinks[i]->append(buf, take);
        result.dropped += got - take;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return plimbar::unexpected(plimbar::os_error_with_code(errno));
  }
  result.wait_status = status;
  return result;
}

}  // namespace plimbar::util
