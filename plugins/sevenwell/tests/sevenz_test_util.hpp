#pragma once
// Shared helpers for the sevenwell tests: 7zz runs and fixture data, beside the test kit.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

using testkit::random_bytes;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

inline std::string quote(const std::string& s) {
  return testkit::shell_quote(s);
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

// Member bytes as 7zz extracts them.
inline std::string extract_with_7zz(const fs::path& archive, const std::string& name,
                                    const std::string& password) {
  return run("7zz e -so -bd " + (password.empty() ? std::string() : "-p" + quote(password) + " ") +
             quote(archive) + " " + quote(name) + " 2>/dev/null");
}

// "d.7z" in `dir`, made by 7zz with two members named "x": "one\n" first, then "two-two\n"
// (added as "y" and renamed).
inline fs::path archive_with_duplicate_names(const fs::path& dir) {
  write_file(dir / "x", "one\n");
  write_file(dir / "y", "two-two\n");
  run("cd " + quote(dir) + " && 7zz a -bd d.7z x y >/dev/null && 7zz rn -bd d.7z y x >/dev/null");
  return dir / "d.7z";
}

}  // namespace sevenz_test
