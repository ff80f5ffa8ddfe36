#pragma once
// Shared helpers for the sevenwell tests: a temporary folder, fixture files and 7zz runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace sevenz_test {

namespace fs = std::filesystem;

inline std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(rng());
  return s;
}

// Text that compresses well but is not trivially repetitive.
inline std::string text_bytes(std::size_t n, unsigned seed) {
  static const char* words[] = {"alpha ",   "beta ", "gamma ", "delta\n",
                                "epsilon ", "zeta ", "eta\n",  "theta "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n)
    s += words[rng() % 8];
  s.resize(n);
  return s;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sevenwell-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Member bytes as 7zz extracts them.
inline std::string extract_with_7zz(const fs::path& archive, const std::string& name,
                                    const std::string& password) {
  return run("7zz e -so -bd " + (password.empty() ? std::string() : "-p" + quote(password) + " ") +
             quote(archive) + " " + quote(name) + " 2>/dev/null");
}

}  // namespace sevenz_test
