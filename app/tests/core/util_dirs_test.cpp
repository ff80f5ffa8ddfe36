/*
 * Checks helpers whose results depend on the environment or on plain text: the product's folders,
 * the home folder, the packaged-run test, colour parsing, program lookup and size formatting. Most
 * tests walk a table of inputs and expected results. Those that depend on variables set them
 * through a ScopedEnv before calling the helper.
 */
#include "runtime/dirs.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "test_env.hpp"
#include "util/format_size.hpp"

using namespace plimbar::runtime;
using namespace plimbar::util;
using plimbar::testing::ScopedEnv;
using plimbar::testing::TempDir;

TEST(ProductDirs, FollowEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_config, xdg_data, xdg_runtime;
    std::string config, data;
    std::optional<std::string> runtime;
  };
  // A relative or empty value is treated as if the variable were not set. Config and data then
  // fall back to folders below HOME, but the runtime folder has no fallback and stays empty.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, "/h/.config/plimbar",
       "/h/.local/share/plimbar", std::nullopt},
      {"absolute", "/c", "/d", "/run/u", "/c/plimbar", "/d/plimbar", "/run/u/plimbar"},
      {"relative ignored", "relative/dir", "rel", "run", "/h/.config/plimbar",
       "/h/.local/share/plimbar", std::nullopt},
      {"empty ignored", "", "", "", "/h/.config/plimbar", "/h/.local/share/plimbar", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("HOME", "/h")
        .set("XDG_CONFIG_HOME", c.xdg_config)
        .set("XDG_DATA_HOME", c.xdg_data)
        .set("XDG_RUNTIME_DIR", c.xdg_runtime)
        .set("XDG_CACHE_HOME", std::nullopt)
        .set("XDG_STATE_HOME", std::nullopt);
    auto d = project_dirs();
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->config_dir, c.config) << c.name;
    EXPECT_EQ(d->data_dir, c.data) << c.name;
    // Cache and state have no value in any row, so they show the default below HOME each time.
    EXPECT_EQ(d->cache_dir, "/h/.cache/plimbar") << c.name;
    EXPECT_EQ(d->state_dir, "/h/.local/state/plimbar") << c.name;
    EXPECT_EQ(d->runtime_dir ? std::optional<std::string>(d->runtime_dir->string()) : std::nullopt,
              c.runtime)
        << c.name;
    EXPECT_EQ(*config_path(), std::filesystem::path(c.config) / "config.toml");
    EXPECT_EQ(*user_plugins_dir(), std::filesystem::path(c.config) / "plugins");
    EXPECT_EQ(*logs_dir(), std::filesystem::path(c.data) / "logs");
    EXPECT_EQ(*crash_dir(), std::filesystem::path(c.data) / "crashes");
  }
}

// An empty HOME must not yield an empty path; the user's entry in the password database is used
// instead.
TEST(ProductDirs, EmptyHomeFallsBackToPasswordDatabase) {
  ScopedEnv env;
  env.set("HOME", "");
  auto home = home_dir();
  ASSERT_TRUE(home);  // root has an entry in the password database here
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(home_dir_or_root(), home->string());
}

TEST(PackagedRun, AppImageOrBundlePath) {
  {
    ScopedEnv env;
    env.set("APPIMAGE", "/opt/x.AppImage");
    EXPECT_TRUE(is_packaged_run());
  }
  {
    ScopedEnv env;
    // An empty APPIMAGE does not count as a packaged run.
    env.set("APPIMAGE", "");
    EXPECT_FALSE(is_packaged_run());
  }
  EXPECT_TRUE(path_is_app_bundle("/Applications/X.app/Contents/MacOS/plimbar"));
  // Having the folder names Contents and MacOS somewhere in the path is not enough.
  EXPECT_FALSE(path_is_app_bundle("/opt/Contents/bin/MacOS/plimbar"));
  EXPECT_FALSE(path_is_app_bundle(""));
}

TEST(HexColor, Table) {
  struct Case {
    const char* text;
    std::optional<Rgb> rgb;
  };
  // Exactly six hex digits are accepted, after at most one '#', in either case: 1a, 2B and 3c give
  // 26, 43 and 60. The two three-byte characters are six bytes long, so a length check alone would
  // let them through.
  const Case cases[] = {
      {"#1a2B3c", Rgb{26, 43, 60}},
      {"1a2b3c", Rgb{26, 43, 60}},
      {"##1a2b3c", std::nullopt},
      {"#1a2b3", std::nullopt},
      {"#1a2b3c4", std::nullopt},
      {"#gg0000", std::nullopt},
      {"\xe2\x82\xac\xe2\x82\xac", std::nullopt},  // two three-byte characters
      {"", std::nullopt},
      {"#FFFFFF", Rgb{255, 255, 255}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_hex_color(c.text), c.rgb) << c.text;
}

TEST(FindInPath, RegularFilesOnlyAndNoEmptyEntries) {
  TempDir a, b, cwd;
  std::ofstream(b.path() / "konsole") << "";
  // This folder lies in the first entry of the path under the name of a program, so a lookup that
  // only asks whether the name exists would accept it.
  std::filesystem::create_directory(a.path() / "xterm");
  std::ofstream(cwd.path() / "planted") << "";
  std::string path = a.path().string() + ":" + b.path().string();
  // The result is the name as given, not the full path.
  EXPECT_EQ(find_in_path("konsole", path), "konsole");
  EXPECT_EQ(find_in_path("xterm", path), std::nullopt);  // a folder does not count
  EXPECT_EQ(find_in_path("missing", path), std::nullopt);

  // An empty entry does not stand for the current folder.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  // The path has one empty entry in front and two behind. The current folder holds "planted", so
  // reading any of them as "here" would find it.
  EXPECT_EQ(find_in_path("planted", ":" + a.path().string() + "::"), std::nullopt);
  // The current folder is shared by the whole process and `cwd` is temporary, so the old one is
  // put back before the test goes on.
  std::filesystem::current_path(old);

  ScopedEnv env;
  env.set("PATH", std::nullopt);
  EXPECT_EQ(find_in_path("konsole"), std::nullopt);
}

TEST(FormatSize, Table) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    bool binary;
    std::uint8_t decimals;
    std::uint64_t bytes;
    const char* text;
  };
  // Amounts below one step (1000 or 1024) are printed whole, whatever the decimals. The unit is
  // chosen before rounding, so 999,999 bytes are 999.999 kB and print as 1000.0 kB, not 1.0 MB.
  // 2560 / 1024 is 2.5, which rounds to the even 2. The peta units are the last, so the largest
  // value keeps a long number: 2^64 / 2^50 gives 16384.0 PiB.
  const Case cases[] = {
      {false, 1, 0, "0 B"},
      {true, 1, 0, "0 iB"},
      {false, 1, 999, "999 B"},
      {false, 1, 1000, "1.0 kB"},
      {true, 1, 1000, "1000 iB"},
      {true, 1, 1023, "1023 iB"},
      {true, 1, 1536, "1.5 kiB"},
      {true, 3, 1536, "1.500 kiB"},
      {true, 0, 1536, "2 kiB"},
      {true, 0, 2560, "2 kiB"},  // ties go to even
      {false, 1, 999'999, "1000.0 kB"},
      {false, 0, 2'000'000'000, "2 GB"},
      {false, 1, 1'000'000, "1.0 MB"},
      {false, 1, kMax, "18446.7 PB"},
      {true, 1, kMax, "16384.0 PiB"},
      {true, 2, 1'536'000'000, "1.43 GiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_size(c.binary, c.decimals, c.bytes), c.text) << c.bytes;
  }
  // 255 is the most a std::uint8_t holds. The length is "1.", then 255 digits, then the 3 bytes of
  // " kB", so nothing may be cut.
  EXPECT_EQ(format_size(false, 255, 1500).size(), std::string("1.").size() + 255 + 3);
}
