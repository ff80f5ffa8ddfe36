// Packing from the real window, driven from outside through the X server: two files marked,
// Ctrl+F5, a name typed, Enter; the archive appears beside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using plimbar::testing::eventually;
using plimbar::testing::have_tool;
using plimbar::testing::run_shell;
using plimbar::testing::shell_word;
using plimbar::testing::XSession;

TEST(WindowPackFromOutside, TwoMarkedFilesBecomeAZipBesideThem) {
  if (!XSession::tools_present()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  if (!have_tool("unzip")) GTEST_SKIP() << "unzip is not installed";
  XSession x;
  // A fresh configuration would preselect the first packer by name (the 7-Zip one).
  x.config.pack.last_packer = "zip";
  std::ofstream(x.left / "one.txt") << "first";
  std::ofstream(x.left / "two.txt") << "second";
  std::ofstream(x.left / "three.txt") << "not packed";
  ASSERT_TRUE(x.start()) << x.why;
  // Row 0 is "..", then one.txt, three.txt, two.txt: mark the first and the last.
  x.key("Down Insert Down Down Insert");
  x.key("ctrl+F5");
  // The name input has the keyboard and holds the proposal (the folder's name): replaced.
  x.key("ctrl+a");
  x.type("both");
  x.key("Return");
  const fs::path archive = x.left / "both.zip";
  ASSERT_TRUE(eventually([&] { return fs::exists(archive); })) << x.log_text();
  // Listed in the panel once the job ended: the folder now holds four entries.
  EXPECT_TRUE(eventually([&] {
    return x.logged("folder listed path=" + x.left.string() + " entries=4");
  })) << x.log_text();
  const std::string listing = run_shell("unzip -l " + shell_word(archive.string()));
  EXPECT_NE(listing.find("one.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("two.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("three.txt"), std::string::npos) << listing;
  EXPECT_EQ(run_shell("unzip -p " + shell_word(archive.string()) + " two.txt"), "second");
}

}  // namespace
}  // namespace plimbar::app
