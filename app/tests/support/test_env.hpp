#pragma once
// The test kit's temporary folder, scoped environment and file writing under the names the app
// tests use, and the whole-file read they share.
#include <filesystem>
#include <string>

#include "testkit/testkit.hpp"

namespace plimbar::testing {

using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// The whole file; empty when it cannot be read, as a file not written (yet) reads.
inline std::string file_text(const std::filesystem::path& path) {
  return testkit::try_read_file(path).value_or(std::string{});
}

}  // namespace plimbar::testing
