#pragma once
// A throwing face of TestHost for tests that drive one plugin through many requests and would
// rather fail on an exception than unwrap every reply; plus running a plugin to its end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "plugin_testhost/test_host.hpp"

extern char** environ;

namespace test_host {

// Exit status and standard error of a plugin run that never connects.
struct RunResult {
  int status = -1;
  std::string stderr_text;
};

// Runs the plugin to its end, collecting standard error; the status is the exit code, or 128
// plus the signal that ended it.
inline RunResult run_plugin_once(const std::string& exe, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
  }
  RunResult result;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    result.stderr_text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

class FakeHost {
 public:
  // Reads over large members can take a while on a slow machine: two minutes per message.
  FakeHost(const std::string& exe, const std::vector<std::string>& args)
      : host_(started(exe, args)), hello(host_.hello()) {}

  // Sends one request and returns its reply; Progress messages before it are dropped.
  plugin_protocol::Reply call(plugin_protocol::Op op) {
    auto reply = host_.call(std::move(op));
    if (!reply) throw std::runtime_error(reply.error());
    return std::move(*reply);
  }

  // Closes the connection and returns the plugin's exit status.
  int finish() { return host_.close_and_wait(); }

 private:
  static plugin_testhost::TestHost started(const std::string& exe,
                                           const std::vector<std::string>& args) {
    auto host = plugin_testhost::TestHost::start(exe, args, {}, std::chrono::minutes(2));
    if (!host) throw std::runtime_error(host.error());
    return std::move(*host);
  }

  plugin_testhost::TestHost host_;

 public:
  plugin_protocol::Hello hello;
};

// Shorthands for looking at replies.
template <class T>
const T& as(const plugin_protocol::Reply& reply) {
  if (auto* e = std::get_if<plugin_protocol::reply::Error>(&reply);
      e && !std::is_same_v<T, plugin_protocol::reply::Error>)
    throw std::runtime_error("error reply: " + e->message);
  return std::get<T>(reply);
}

}  // namespace test_host
