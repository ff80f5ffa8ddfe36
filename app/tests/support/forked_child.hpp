#pragma once
// A forked copy of the test process whose standard error is captured, for checks of what a
// process writes and how it ends (crash reports, console logging).
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace plimbar::testing {

// Runs `body` in a forked child with stderr captured; the child ends with status 0 when `body`
// returns. Returns (wait status, stderr).
template <class F>
std::pair<int, std::string> run_forked(F body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, err};
}

}  // namespace plimbar::testing
