/*
 * Runs a plugin executable as a child process and talks to it over a socket, or just collects its
 * standard error and exit status. The FakeHost constructor listens, spawns the plugin with the
 * socket name as first argument, accepts its connection and stores the Hello; after that, call
 * exchanges one request at a time. finish closes the connection and reaps the child, and the
 * destructor does so if the test has not. Failures in setup or in an exchange are thrown as
 * exceptions.
 */
#pragma once
// A minimal host for driving a real plugin binary in tests: it listens on an abstract Unix
// socket, starts the plugin with `<socket> <args...>`, reads its Hello and exchanges
// Requests and Responses with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <plugin_protocol/wire.hpp>

extern char** environ;

namespace test_host {

// Exit status and standard error of a plugin run that never connects.
struct RunResult {
  int status = -1;
  std::string stderr_text;
};

inline pid_t spawn(const std::string& exe, const std::vector<std::string>& args, int stderr_fd,
                   const char* cwd = nullptr) {
  // The pointers borrow from exe and args, which outlive the call, and the list must end in a null
  // pointer.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made on descriptor 2 does not inherit close-on-exec, so it survives into the plugin
  // while the original pipe ends close there. A negative stderr_fd leaves the test's own standard
  // error in place.
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
  return pid;
}

inline int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported the way a shell does it: SIGKILL, 9, becomes 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the plugin to its end, collecting standard error.
inline RunResult run_plugin_once(const std::string& exe, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = spawn(exe, args, fds[1]);
  // While the parent holds a write end, the read loop would never see end of file.
  close(fds[1]);
  RunResult result;
  char buf[4096];
  // The pipe is drained before waiting; in the other order a plugin that fills the pipe would
  // block, and neither side would go on.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    result.stderr_text.append(buf, n);
  close(fds[0]);
  result.status = wait_status(pid);
  return result;
}

class FakeHost {
 public:
  FakeHost(const std::string& exe, const std::vector<std::string>& args) {
    static std::atomic<int> counter{0};
    // Process id and counter keep names apart between parallel test processes and between hosts
    // within one.
    const std::string name =
        "plimbar-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zero byte left at the front of sun_path makes the name abstract, so no socket file is
    // created.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length must cover exactly the name, since trailing zeros would count as part of an
    // abstract name. A 19-character name gives 2 + 1 + 19 = 22.
    const auto len = static_cast<socklen_t>(sizeof(addr.sun_family) + 1 + name.size());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 1) != 0)
      throw std::runtime_error("cannot listen");
    std::vector<std::string> all{name};
    all.insert(all.end(), args.begin(), args.end());
    // Started only after listen has succeeded, so the plugin's connect finds a socket waiting.
    pid_ = spawn(exe, all, -1);
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 8000) != 1) throw std::runtime_error("plugin did not connect");
    conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A plugin that stops answering makes a read fail after 120 seconds instead of hanging the
    // test.
    timeval tv{120, 0};
    setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto first = next_message();
    hello = std::get<plugin_protocol::Hello>(first);
  }

  ~FakeHost() {
    // finish resets the pid, so a child the test has already reaped is not waited for again.
    if (pid_ > 0) {
      finish();
    }
    if (listener_ >= 0) close(listener_);
  }

  // Sends one request and returns its reply; Progress messages before it are dropped.
  plugin_protocol::Reply call(plugin_protocol::Op op) {
    const std::uint64_t id = next_id_++;
    auto written =
        plugin_protocol::write_message(conn_, plugin_protocol::Request{id, std::move(op)});
    if (!written) throw std::runtime_error("write failed: " + written.error().message);
    for (;;) {
      auto message = next_message();
      if (auto* r = std::get_if<plugin_protocol::Response>(&message)) {
        if (r->id != id) throw std::runtime_error("response for another request");
        return std::move(r->reply);
      }
    }
  }

  // Closes the connection and returns the plugin's exit status.
  int finish() {
    // The connection is closed before waiting, so that a plugin reading its next request sees end
    // of stream and can exit.
    if (conn_ >= 0) close(conn_), conn_ = -1;
    const int status = wait_status(pid_);
    pid_ = -1;
    return status;
  }

  plugin_protocol::Hello hello;

 private:
  plugin_protocol::WireMessage next_message() {
    auto result = plugin_protocol::read_plugin_message(conn_);
    if (!result) throw std::runtime_error("read failed: " + result.error().message);
    if (std::holds_alternative<plugin_protocol::EndOfStream>(*result))
      throw std::runtime_error("plugin closed the connection");
    return std::get<plugin_protocol::WireMessage>(std::move(*result));
  }

  int listener_ = -1;
  int conn_ = -1;
  pid_t pid_ = -1;
  std::uint64_t next_id_ = 1;
};

// Shorthands for looking at replies.
template <class T>
const T& as(const plugin_protocol::Reply& reply) {
  // An error reply surfaces with its message unless the test asked for Error itself; any other
  // mismatch throws from std::get. The result refers into the reply, which must outlive it.
  if (auto* e = std::get_if<plugin_protocol::reply::Error>(&reply);
      e && !std::is_same_v<T, plugin_protocol::reply::Error>)
    throw std::runtime_error("error reply: " + e->message);
  return std::get<T>(reply);
}

}  // namespace test_host
