/*
 * Runs a worker as a child process and collects its output lines, its error text and the way it
 * ended. `run_request` stores the request in a manifest file and passes it to `run_worker`, which
 * reads the output pipe until it closes; `hits` then picks the paths out of the lines. The
 * worker's stdin stays open unless an option says otherwise, because closing it is how a test
 * cancels a run.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace search_test {

TempDir::TempDir() {
  // `mkdtemp` replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/plimbar-search-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // With an error code `remove_all` reports failures there instead of throwing a filesystem error
  // out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void make_dirs(const std::string& path) {
  std::filesystem::create_directories(path);
}

RunResult run_worker(const RunOptions& opts) {
  int in_pipe[2];
  int out_pipe[2];
  // Without close-on-exec the worker would inherit the write end of its own stdin pipe and never
  // see it end. `dup2` clears the flag on the copies it makes.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  char err_tmpl[] = "/tmp/plimbar-search-stderr-XXXXXX";
  // Standard error goes to a file, not a pipe, so a worker that writes much of it cannot block
  // while only standard output is being read.
  const int err_fd = ::mkstemp(err_tmpl);
  ::unlink(err_tmpl);
  const std::string bin = opts.bin.empty() ? SEARCH_BIN : opts.bin;
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  // These pointers refer into `argv_s`, which must not change from here on.
  std::vector<char*> argv;
  for (auto& a : argv_s)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (opts.stdin_at_eof) {
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
    } else {
      ::dup2(in_pipe[0], 0);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_fd, 2);
    // The group goes first, since a process that has given up root may no longer change it. Status
    // 126 means this step failed, 127 that the exec did.
    if (opts.as_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  int stdin_w = in_pipe[1];

  RunResult r;
  std::string pending;
  char buf[65536];
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (opts.close_stdin_after_ms > 0 && stdin_w >= 0) {
      const auto left = std::chrono::milliseconds(opts.close_stdin_after_ms) -
                        (std::chrono::steady_clock::now() - start);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      pollfd p{out_pipe[0], POLLIN, 0};
      // Waits for output only as long as time is left: with a limit of 300 ms and output at 120
      // ms, the next wait is 180 ms. Testing `ms` first keeps a negative value, which means no
      // limit, away from `poll`.
      if (ms <= 0 || ::poll(&p, 1, static_cast<int>(ms)) == 0) {
        ::close(stdin_w);
        stdin_w = -1;
        continue;
      }
    }
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      r.lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // Checked after a whole chunk is split, so more lines than asked for may have arrived.
    if (opts.close_stdin_after > 0 && stdin_w >= 0 && r.lines.size() >= opts.close_stdin_after) {
      ::close(stdin_w);
      stdin_w = -1;
    }
  }
  // A worker killed in the middle of a record leaves a piece without a line feed, kept as the last
  // line.
  if (!pending.empty()) r.lines.push_back(pending);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (stdin_w >= 0) ::close(stdin_w);
  if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  ::lseek(err_fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(err_fd, buf, sizeof buf)) > 0;) {
    r.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_fd);
  return r;
}

RunResult run_request(const std::string& request, RunOptions opts) {
  TempDir dir;
  const std::string file = dir / "manifest.json";
  write_file(file, request);
  ::chmod(file.c_str(), 0644);
  opts.args.insert(opts.args.begin(), {"--manifest", file});
  return run_worker(opts);
}

std::vector<std::string> shell_lines(const std::string& command) {
  std::vector<std::string> out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char* line = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&line, &cap, p)) > 0) {
    std::string s(line, static_cast<std::size_t>(n));
    if (s.ends_with('\n')) s.pop_back();
    out.push_back(std::move(s));
  }
  std::free(line);
  ::pclose(p);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> hits(const RunResult& r) {
  std::vector<std::string> out;
  for (const auto& line : r.lines) {
    // Parsing without exceptions turns a broken line into a discarded value, which is no object
    // and so is skipped.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("hit")) out.push_back(j["hit"]["path"].get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string json_string(const std::string& s) {
  // `dump` throws on text that is not valid UTF-8, so names with raw bytes cannot pass through
  // here.
  return nlohmann::json(s).dump();
}

}  // namespace search_test
