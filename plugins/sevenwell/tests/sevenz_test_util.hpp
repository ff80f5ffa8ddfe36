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

}  // namespace sevenz_test
