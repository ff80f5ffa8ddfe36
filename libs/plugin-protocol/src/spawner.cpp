// Starting plugin processes on one long-lived thread.
#include "plugin_protocol/spawner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

// Handed to posix_spawn, so children get the environment of this process.
extern char** environ;

namespace plugin_protocol {
namespace {

SpawnError error_of(int code) {
  return SpawnError{code, std::strerror(code)};
}

// One request to the spawner thread. It lives on the stack of spawn_on_spawner, and the queue
// holds only a pointer to it.
struct Job {
  SpawnCommand command;
  std::promise<plimbar::expected<SpawnedChild, SpawnError>> reply;
};

// The mutex guards both queue and running; ready is signalled after a job has been queued.
struct Spawner {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job*> queue;
  bool running = false;
};

Spawner& spawner() {
  static Spawner* s = new Spawner;  // never destroyed: the thread lives until the program ends
  return *s;
}

void spawner_loop(Spawner* s) {
  pthread_setname_np(pthread_self(), "plugin-spawner");
  for (;;) {
    Job* job;
    {
      std::unique_lock lock(s->mutex);
      // The predicate is checked before sleeping and after each wake-up, so a job queued early is
      // not missed and a spurious wake-up does not pop an empty queue.
      s->ready.wait(lock, [&] { return !s->queue.empty(); });
      job = s->queue.front();
      s->queue.pop_front();
    }
    // Runs without the lock, so others can queue jobs while a process is starting. Once the value
    // is set the waiting caller may return and end the Job, so it is not touched again.
    job->reply.set_value(spawn_child(job->command));
  }
}

}  // namespace

// Returns -1 with errno set on failure, like the raw system call.
int open_pidfd(pid_t pid) {
  // O_CLOEXEC is implied for pidfds.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A pidfd stays tied to one process, so the signal cannot hit a stranger that was later given the
// same pid.
int pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Starts the process with stderr on a pipe and stdout on /dev/null; stdin is a pipe or /dev/null.
// On success the caller owns the pidfd and the pipe ends in the result, with stdin_fd at -1 when
// no pipe was asked for.
plimbar::expected<SpawnedChild, SpawnError> spawn_child(const SpawnCommand& command) {
  // The value -1 marks a pipe that was not made, and the cleanup below tests for it.
  int in_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (command.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0)
    return plimbar::unexpected(error_of(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may change errno.
    const int err = errno;
    if (in_pipe[0] >= 0) ::close(in_pipe[0]), ::close(in_pipe[1]);
    return plimbar::unexpected(error_of(err));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (command.stdin_pipe)
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The dup2 copy does not carry close-on-exec, so it survives into the new program while the
  // original pipe ends do not.
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // Only 0, 1 and 2: a descriptor some library opened without close-on-exec must not leak.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // the host ignores SIGPIPE; its children must not inherit that
  // A child would otherwise start with the signal mask of the thread that spawns it, including any
  // blocked signals.
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // The two settings above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_store;
  argv_store.reserve(command.args.size() + 1);
  argv_store.push_back(command.exe);
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  // These pointers lead into argv_store, so they are collected once it is filled; growing it later
  // could move the strings.
  std::vector<char*> argv;
  for (auto& a : argv_store)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, hence rc and not errno. It does not search PATH
  // for exe.
  const int rc = ::posix_spawn(&pid, command.exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends are closed here whether or not the spawn worked. If the host kept the write
  // end of stderr, its reader would never see the end of the stream.
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    ::close(err_pipe[0]);
    return plimbar::unexpected(error_of(rc));
  }
  SpawnedChild child;
  child.pid = pid;
  child.pidfd = open_pidfd(pid);
  child.stdin_fd = in_pipe[1];
  child.stderr_fd = err_pipe[0];
  // A child without a pidfd is not handed out: it is killed, then reaped so that no zombie stays
  // behind.
  if (child.pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (child.stdin_fd >= 0) ::close(child.stdin_fd);
    ::close(child.stderr_fd);
    return plimbar::unexpected(error_of(err));
  }
  return child;
}

// Queues the command for the spawner thread and blocks until the result is there. That wait is
// also what keeps the stack-based job valid while the queue points at it.
plimbar::expected<SpawnedChild, SpawnError> spawn_on_spawner(const SpawnCommand& command) {
  Spawner& s = spawner();
  Job job{command, {}};
  auto result = job.reply.get_future();
  {
    std::lock_guard lock(s.mutex);
    // The first caller starts the thread. If that fails, running stays false and the next call
    // tries again; the error then carries code 0, as there is no spawn error number.
    if (!s.running) {
      try {
        std::thread(spawner_loop, &s).detach();
      } catch (const std::system_error&) {
        return plimbar::unexpected(SpawnError{0, "plugin-spawner thread gone"});
      }
      s.running = true;
    }
    s.queue.push_back(&job);
  }
  s.ready.notify_one();
  return result.get();
}

}  // namespace plugin_protocol
