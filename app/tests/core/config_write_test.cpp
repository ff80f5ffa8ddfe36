/*
 * Checks how a Config gets back to disk: rendering it as TOML, writing the file, and saving
 * snapshots from several threads. The rendering tests compare with golden files and parse the text
 * again, which holds the writer and the parser to each other. The file tests look at permissions,
 * links and anything left beside the target. For ConfigSaver the order of the snapshot calls
 * decides which state stays on disk, not the order of the saves.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "config/config.hpp"
#include "config/config_saver.hpp"
#include "runtime/logging.hpp"
#include "test_env.hpp"

using namespace plimbar::config;
using plimbar::testing::file_text;
using plimbar::testing::TempDir;

namespace {

// A sample with many non-default values, including quotes, a backslash, a newline and fractional
// numbers, to exercise escaping and number formatting. full.toml holds its exact rendering, so a
// change here needs the same change there.
Config full_config() {
  Config c;
  c.left_tabs = {"/home/ann", "/srv/data"};
  c.right_tabs = {"/home/ann/archive.zip/docs"};
  c.left_active = 1;
  c.split_ratio = 0.35f;
  c.theme = "custom";
  c.colors.primary = "#ff8800";
  c.language = "pl";
  c.network_shares = {
      {"NAS", "smb", "nas.local", 445, "ann", {{"share", "data"}}},
      {"Box", "sftp", "box", 0, "", {}},
  };
  c.bookmarks = {{"Projects", "/home/ann/projects", ""}, {"Say \"hi\"", "/tmp\\x", "Work"}};
  c.button_bar = {{"Term", "cm_OpenTerminal"}};
  c.auto_close_progress = false;
  // The f3 entry has an empty command and must come back as an entry, not vanish from the map.
  c.keybindings = {{"ctrl+shift+t", "cm_OpenTerminal"}, {"f3", ""}, {"alt+f1", "cm_Swap"}};
  c.disabled_plugins = {"heic"};
  c.editors = {{"text/*", "code --wait"}};
  c.terminal_command = "kitty";
  c.window_width = 1280;
  c.window_height = 800.5f;
  c.dialog_sizes = {{"settings", {900, 600}}, {"search", {640.25f, 480}}};
  c.pack = {"zip", "9", "100M"};
  c.size_decimals = 2;
  c.single_instance = true;
  c.last_update_check = "2026-03-01T10:00:00Z";
  c.cached_update = CachedUpdate{"1.2.0", "Fixes\nmore", "https://u/x", "ab12", "sig", 123456};
  return c;
}

}  // namespace

TEST(ConfigWrite, GoldenLayouts) {
  struct Case {
    const char* golden;
    Config config;
  };
  // Fixed tab paths keep the golden text independent of the home folder, which Config::defaults()
  // would bring in.
  Config plain;
  plain.left_tabs = {"/home/ann"};
  plain.right_tabs = {"/"};
  const Case cases[] = {{"defaults.toml", plain}, {"full.toml", full_config()}};
  for (const auto& c : cases) {
    auto golden = std::filesystem::path(PLIMBAR_TEST_DATA_DIR) / "config" / c.golden;
    std::string text = render_config(c.config);
    EXPECT_EQ(text, file_text(golden)) << c.golden << ":\n" << text;
  }
}

TEST(ConfigWrite, RoundTrips) {
  // Values at the edges of formatting: negative zero, a tiny and the largest finite float, a quote
  // and a backslash inside keys, a table name with a blank, and control characters.
  Config odd = full_config();
  odd.split_ratio = -0.0f;
  odd.window_width = 1e-7f;
  odd.queue_panel_height = 3.4028235e38f;
  // Parsing does not turn this into a tab, as loading would, so it must come back unchanged.
  odd.left_path = "/older";
  odd.keybindings = {{"ctrl+\"", "cm_X"}, {"shift+\\", "cm_Y"}};
  odd.dialog_sizes = {{"odd name", {1, 2}}};
  // The blank after \x01 also ends the hex escape. Without it the e of "end" would be read as a
  // further hex digit.
  odd.terminal_command = std::string("tab\there\x01 end\x7f");
  for (const Config& c : {Config::defaults(), full_config(), odd}) {
    auto back = parse_config(render_config(c));
    ASSERT_TRUE(back) << back.error() << "\n" << render_config(c);
    EXPECT_EQ(*back, c) << render_config(c);
  }
  // The text itself is searched because -0.0f == 0.0f is true, so the comparison above cannot tell
  // whether the sign was kept.
  EXPECT_NE(render_config(odd).find("split_ratio = -0.0\n"), std::string::npos);
  // Control characters and U+007F as upper-case \u escapes, tab by its short escape.
  EXPECT_NE(render_config(odd).find(R"("tab\there\u0001 end\u007F")"), std::string::npos);
}

TEST(ConfigWrite, CreatesFolderAndReportsFailures) {
  TempDir dir;
  // Neither a nor b exists yet, so the write has to create both levels.
  auto path = dir.path() / "a" / "b" / "config.toml";
  ASSERT_TRUE(write_config(path, full_config()));
  EXPECT_EQ(file_text(path), render_config(full_config()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where the parent folder should be. This fails for root too, which a test
  // based on permissions would not.
  auto failed = write_config(dir.path() / "file" / "config.toml", Config{});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Not a directory"), std::string::npos) << failed.error();
}

TEST(ConfigWrite, ThroughALinkTheFileItNamesIsReplaced) {
  // A configuration kept elsewhere and linked into place (as dotfile managers do).
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "dotfiles");
  std::filesystem::create_directories(dir.path() / "conf");
  // The mode is set to 0600 so that the check below can show it carried over to the replacement,
  // where a new file would get its mode from the umask.
  std::ofstream(dir.path() / "dotfiles" / "config.toml") << "old";
  ::chmod((dir.path() / "dotfiles" / "config.toml").c_str(), 0600);
  // The link is relative, so it resolves from the conf folder and not from the working directory.
  std::filesystem::create_symlink("../dotfiles/config.toml", dir.path() / "conf" / "config.toml");
  ASSERT_TRUE(write_config(dir.path() / "conf" / "config.toml", full_config()));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "conf" / "config.toml"));
  EXPECT_EQ(file_text(dir.path() / "dotfiles" / "config.toml"), render_config(full_config()));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "dotfiles" / "config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry in each folder means that no temporary file stays behind, neither beside the real
  // file nor beside the link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "dotfiles"), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "conf"), {}), 1);
}

TEST(ConfigSaver, NewestSnapshotWinsUnderConcurrentSaves) {
  TempDir dir;
  ConfigSaver saver(dir.path() / "config.toml");
  std::vector<ConfigSnapshot> snaps;
  Config live = full_config();
  // Each round changes the width and adds a bookmark, so every snapshot differs. The last one,
  // with width 1063 and 64 added bookmarks, is the state that must remain.
  for (int i = 0; i < 64; ++i) {
    live.window_width = static_cast<float>(1000 + i);
    live.bookmarks.push_back({"b" + std::to_string(i), "/p", ""});
    snaps.push_back(saver.snapshot(live));
  }
  // Hand them to the writers in reverse, as a pool may run them in any order.
  std::vector<std::thread> threads;
  for (auto it = snaps.rbegin(); it != snaps.rend(); ++it) {
    // Each thread owns a copy of its snapshot. The saver is shared by reference and outlives the
    // threads because they are joined below.
    threads.emplace_back([&saver, s = *it] { EXPECT_TRUE(saver.save(s)); });
  }
  for (auto& t : threads)
    t.join();
  auto back = parse_config(file_text(saver.path()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, live);

  // A later snapshot saved after an older one: the older one does not come back.
  auto older = saver.snapshot(full_config());
  live.theme = "light";
  auto newer = saver.snapshot(live);
  ASSERT_TRUE(saver.save(newer));
  // Saving an outdated snapshot still reports success; the file simply keeps the newer state.
  ASSERT_TRUE(saver.save(older));
  EXPECT_EQ(parse_config(file_text(saver.path()))->theme, "light");
}

TEST(ConfigSaver, BrokenFileIsMovedAsideBeforeTheFirstSave) {
  TempDir dir;
  auto path = dir.path() / "config.toml";
  // The doubled equals sign makes the whole file unparsable, although it holds a bookmark that a
  // plain overwrite would lose.
  const std::string broken = "[[bookmarks]]\nlabel = \"keep me\"\npath = \"/x\"\ntheme = = 1\n";
  std::ofstream(path) << broken;
  std::ostringstream log;
  plimbar::runtime::LogSettings s;
  s.console = false;
  s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto guard = plimbar::runtime::install_logging(s);

  ConfigSaver saver(path);
  Config live = Config::load(path);  // defaults, with one warning
  live.window_width = 1500;
  ASSERT_TRUE(saver.save(saver.snapshot(live)));
  // The second save meets the valid file left by the first, so there must still be just one copy
  // set aside.
  live.window_width = 1600;
  ASSERT_TRUE(saver.save(saver.snapshot(live)));

  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("config.toml.invalid-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(file_text(aside[0]), broken);
  EXPECT_EQ(parse_config(file_text(path))->window_width, 1600.0f);
  EXPECT_NE(log.str().find(" WARN plimbar::config: config file could not be loaded; kept it aside "
                           "before saving path=" +
                           path.string() + " moved_to=" + aside[0].string()),
            std::string::npos)
      << log.str();

  // A valid file is simply replaced.
  TempDir other;
  // The first save here finds no file and the second finds a valid one, so config.toml must be the
  // sole entry.
  ConfigSaver plain(other.path() / "config.toml");
  ASSERT_TRUE(plain.save(plain.snapshot(Config{})));
  ASSERT_TRUE(plain.save(plain.snapshot(live)));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()), {}), 1);
}
