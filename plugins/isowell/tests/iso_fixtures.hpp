#pragma once
// Images made by the test with real tools, in a private temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <testkit/testkit.hpp>

namespace isowell::test {

namespace fs = std::filesystem;

using testkit::bsdtar_member;
using testkit::TempDir;
using testkit::write_file;

// Runs a shell command line built from fixed text and test-made paths; true on status 0.
inline bool run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// A tree with upper-case 8.3 names, long and non-ASCII names and deep folders.
inline void make_tree(const fs::path& root) {
  write_file(root / "DOCS" / "README.TXT", "read me first\n");
  write_file(root / "DOCS" / "B.TXT", "bbbbbbbbbb");
  write_file(root / "DOCS" / "A.TXT", "0123456789");
  write_file(root / "Zażółć gęślą jaźń – długa nazwa pliku.txt", "łódź\n");
  write_file(root / "日本語のファイル名.txt", "nihongo");
  std::string blob;
  for (int i = 0; i < 300'000; ++i)
    blob += static_cast<char>('a' + i % 23);
  write_file(root / "blob.bin", blob);
  fs::path deep = root;
  for (int i = 0; i < 7; ++i)
    deep /= "level" + std::to_string(i);
  write_file(deep / "bottom.txt", "deep down\n");
  write_file(root / "empty.txt", "");
}

}  // namespace isowell::test
