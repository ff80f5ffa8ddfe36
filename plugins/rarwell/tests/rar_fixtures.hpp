#pragma once
// The RAR archives kept beside these tests, and a private temporary folder for altered copies.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <testkit/testkit.hpp>

namespace rarwell::test {

// libarchive converts names through the locale, as the plugin's main sets it.
inline const bool utf8_locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

inline const std::filesystem::path& rar_dir() {
  static const std::filesystem::path dir = PLIMBAR_TEST_DATA_DIR "/rar";
  return dir;
}

inline std::string fixture(const std::string& name) {
  return (rar_dir() / name).string();
}

// The archives are part of the repository: a missing folder is a broken checkout.
#define RAR_FIXTURES_PRESENT()                                           \
  ASSERT_TRUE(std::filesystem::is_directory(::rarwell::test::rar_dir())) \
      << "RAR fixtures not found at " << ::rarwell::test::rar_dir()

// A fresh temporary folder, removed with the object, that takes copies of the fixtures.
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("rarwell-test") {}
  // Copies a fixture in under `as` (its own name when empty) and returns the copy's path.
  std::string copy(const std::string& name, const std::string& as = {}) const {
    const auto to = path() / (as.empty() ? name : as);
    std::filesystem::copy_file(fixture(name), to);
    std::filesystem::permissions(
        to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return to.string();
  }
};

}  // namespace rarwell::test
