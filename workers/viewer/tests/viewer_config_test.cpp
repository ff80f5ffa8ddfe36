/*
 * Checks loading, formatting and saving of the viewer's TOML settings. Loading returns a config
 * with no error channel, so a bad or absent file is expected to give the default values, while
 * saving returns a result whose error text can be inspected. The load cases feed raw bytes through
 * a real file, the format cases compare exact text, and the save cases join the two halves by
 * reading back what was written.
 */
#include "viewer_config.hpp"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "test_dir.hpp"

namespace plimbar::viewer {
namespace {

TEST(ViewerConfig, ReadsTheFileByTheRules) {
  const ViewerConfig defaults;
  ViewerConfig all;
  all.search_case_sensitive = true;
  all.search_unicode = true;
  all.remember_window_size = false;
  all.window_width = 800.0f;
  all.window_height = 600.5f;
  ViewerConfig width_only;
  width_only.window_width = 800.0f;
  ViewerConfig unicode_only;
  unicode_only.search_unicode = true;
  // A known key with the wrong type rejects the whole file: in "text width" the valid
  // search_unicode = true is dropped too. Unknown keys and tables do no such harm, so "unknown key
  // beside" keeps its setting.
  const struct {
    const char* name;
    std::string text;
    ViewerConfig want;
  } cases[] = {
      {"empty", "", defaults},
      {"all keys",
       "search_case_sensitive = true\nsearch_unicode = true\nremember_window_size = false\n"
       "window_width = 800\nwindow_height = 600.5\n",
       all},
      {"integer width", "window_width = 800\n", width_only},
      {"text width", "window_width = \"800\"\nsearch_unicode = true\n", defaults},
      {"number for a bool", "search_unicode = 1\n", defaults},
      {"unknown keys ignored", "colour = \"red\"\n[table]\nx = 1\n", defaults},
      {"unknown key beside", "colour = \"red\"\nsearch_unicode = true\n", unicode_only},
      {"byte-order mark", "\xEF\xBB\xBFsearch_unicode = true\n", unicode_only},
      {"not TOML", "search_unicode = = true\n", defaults},
      {"not UTF-8", "search_unicode = true\n# \xff\xfe\n", defaults},
  };
  TestDir dir;
  for (const auto& c : cases) {
    const auto path = dir.path() / "viewer.toml";
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the load. Each case truncates the previous one, and binary mode keeps the byte-order mark
    // and invalid bytes as written.
    std::ofstream(path, std::ios::binary) << c.text;
    EXPECT_EQ(load_viewer_config(path), c.want) << c.name;
  }
  EXPECT_EQ(load_viewer_config(dir.path() / "missing.toml"), defaults);
}

TEST(ViewerConfig, WritesOneLinePerKeyInOrder) {
  ViewerConfig c;
  c.search_unicode = true;
  c.window_width = 1024.0f;
  c.window_height = 768.0f;
  EXPECT_EQ(viewer_config_toml(c),
            "search_case_sensitive = false\nsearch_unicode = true\nremember_window_size = true\n"
            "window_width = 1024.0\nwindow_height = 768.0\n");
  // Expected values are text because float comparison would miss two cases: NaN never equals
  // itself, and -0.0 equals 0.0 although the sign must be written. Whole numbers keep ".0", which
  // makes them TOML floats rather than integers.
  const struct {
    float value;
    const char* text;
  } floats[] = {{1024.0f, "1024.0"},
                {0.0f, "0.0"},
                {-0.0f, "-0.0"},
                {0.1f, "0.1"},
                {800.5f, "800.5"},
                {std::numeric_limits<float>::quiet_NaN(), "nan"},
                {-std::numeric_limits<float>::quiet_NaN(), "-nan"},
                {std::numeric_limits<float>::infinity(), "inf"},
                {-std::numeric_limits<float>::infinity(), "-inf"}};
  for (const auto& f : floats)
    EXPECT_EQ(toml_float(f.value), f.text) << f.text;
}

TEST(ViewerConfig, SaveCreatesFoldersAndReadsBack) {
  TestDir dir;
  const auto path = dir.path() / "a" / "b" / "plimbar" / "viewer.toml";
  ViewerConfig c;
  c.search_case_sensitive = true;
  c.window_width = 333.25f;
  // Infinity survives the round trip and still compares equal; a NaN here would make the equality
  // check below fail even after a correct save.
  c.window_height = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(save_viewer_config(path, c).has_value());
  EXPECT_EQ(load_viewer_config(path), c);
  // No temporary file stays behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    ++files;
  EXPECT_EQ(files, 1);
}

TEST(ViewerConfig, SaveFailsWhenAFileStandsWhereTheFolderShouldBe) {
  // Tests run as root, so permissions stop nothing: a file in the folder's place does.
  TestDir dir;
  std::ofstream(dir.path() / "plimbar") << "x";
  const auto result = save_viewer_config(dir.path() / "plimbar" / "viewer.toml", ViewerConfig{});
  ASSERT_FALSE(result.has_value());
  // The caller gets a message to show, but its wording is left open.
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace plimbar::viewer
