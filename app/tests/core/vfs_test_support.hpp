#pragma once
// Real temporary folders and privilege-dropped children for the file-system tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testkit/testkit.hpp"

namespace plimbar::fstest {

// The kit's temporary folder, with paths inside it as text.
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("plimbar-fs") {}
  std::string str(const std::string& rel = {}) const {
    return rel.empty() ? path().string() : (path() / rel).string();
  }
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `body` in a forked child that dropped root for the user "nobody" (65534); returns the
// child's exit status, or -1 when it died otherwise. `body` returns the exit status itself.
inline int run_as_nobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs `body` in a forked child; returns its exit status or -1.
inline int run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace plimbar::fstest
