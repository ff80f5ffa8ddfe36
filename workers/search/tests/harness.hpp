#pragma once

#include <string>
#include <vector>

#include <testkit/testkit.hpp>

namespace search_test {

// A fresh folder under /tmp (mode 0755, so an unprivileged child can walk it), removed with
// everything in it at the end. The kit's folder lies under TMPDIR with mode 0700, which a
// child running as nobody may not be able to enter.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Whole-file writes (missing parent folders made) and reads.
using testkit::read_file;
using testkit::write_file;
void make_dirs(const std::string& path);

struct RunOptions {
  std::string bin;                    // the worker to run; the program itself when empty
  std::vector<std::string> args;      // after the program name
  bool as_nobody = false;             // drop to uid/gid 65534 before exec
  std::size_t close_stdin_after = 0;  // close stdin once this many lines came; 0: keep it open
  bool stdin_at_eof = false;          // start with stdin already at its end
  int close_stdin_after_ms = 0;       // close stdin this long after the start; 0: keep it open
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  std::vector<std::string> lines;  // standard output, split at line feeds
  std::string err;                 // standard error
};

RunResult run_worker(const RunOptions& opts);

// Writes `request` to a file in its own temporary folder and runs the worker on it.
RunResult run_request(const std::string& request, RunOptions opts = {});

// Lines of `sh -c command` standard output.
std::vector<std::string> shell_lines(const std::string& command);

// Hit paths of a run, sorted.
std::vector<std::string> hits(const RunResult& r);

std::string json_string(const std::string& s);

}  // namespace search_test
