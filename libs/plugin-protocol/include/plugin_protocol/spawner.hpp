#pragma once
// The process-wide plugin-spawner thread. Plugins arm a parent-death signal, which Linux
// ties to the thread that created the process; blocking-pool threads come and go, so every
// plugin process is started on this one long-lived thread instead.
#include <sys/types.h>

#include <string>
#include <vector>

#include <plimbar/expected.hpp>

namespace plugin_protocol {

// What to start: the executable and its arguments (after argv[0]); whether standard input
// is a pipe (else the null device). Standard output is the null device, standard error a
// pipe. The child gets descriptors 0 to 2 only, and default SIGPIPE handling.
struct SpawnCommand {
  std::string exe;
  std::vector<std::string> args;
  bool stdin_pipe = false;
};

// A started child: its process id, a pidfd that names exactly this process, and the
// parent's ends of its pipes (-1 when absent). Every descriptor is close-on-exec.
struct SpawnedChild {
  pid_t pid = -1;
  int pidfd = -1;
  int stdin_fd = -1;
  int stderr_fd = -1;
};

// Why a start failed: the system error code (0 when there is none) and its description.
struct SpawnError {
  int code = 0;
  std::string message;
};

// Starts the command on the spawner thread (started on first use) and waits for the result.
plimbar::expected<SpawnedChild, SpawnError> spawn_on_spawner(const SpawnCommand& command);

// A pidfd for `pid` (close-on-exec), or -1 with errno set.
int open_pidfd(pid_t pid);
// Sends `sig` to exactly the process `pidfd` names; 0, or -1 with errno set.
int pidfd_signal(int pidfd, int sig);

// Starts the command on the calling thread (what the spawner thread runs).
plimbar::expected<SpawnedChild, SpawnError> spawn_child(const SpawnCommand& command);

}  // namespace plugin_protocol
