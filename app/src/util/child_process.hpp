#pragma once
// Running a helper program to its end: started directly from an argument list (never through a
// shell), standard input the null device, standard output and standard error both read to their
// ends while it runs.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <plimbar/expected.hpp>

namespace plimbar::util {

struct ChildOutput {
  std::string out;
  std::string err;
  int wait_status = 0;        // as waitpid reports it
  std::uint64_t dropped = 0;  // bytes read beyond `max_output` and thrown away
  bool success() const;
};

struct ChildOptions {
  // The child's working folder; a folder that cannot be entered is a failure to start.
  std::optional<std::string> cwd;
  // Bytes kept of both streams together; the rest is still read to the end (so the child never
  // stalls on a full pipe) but dropped.
  std::size_t max_output = std::numeric_limits<std::size_t>::max();
};

// Starts `program` (looked up in PATH when it holds no '/') with `args` and waits for it. The
// error is the system's text of a failure to start it: "No such file or directory (os error 2)".
plimbar::expected<ChildOutput, std::string> run_child(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const ChildOptions& options = {});

// "exit status: 3"; "signal: 11 (SIGSEGV)", with " (core dumped)" when it dumped core.
std::string exit_status_text(int wait_status);

}  // namespace plimbar::util
