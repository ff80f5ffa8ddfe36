// Find files in the real program, driven from outside through the X server: the dialog opens on
// Ctrl+F7, the real worker searches the panel's folder, and a hit opens in the panel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using plimbar::testing::eventually;
using plimbar::testing::XSession;

TEST(WindowFromOutside, FindFilesOpensAHitInThePanel) {
  if (!XSession::tools_present()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  XSession x;
  fs::create_directories(x.left / "deep" / "er");
  std::ofstream(x.left / "deep" / "er" / "hit.txt") << "found";
  std::ofstream(x.left / "miss.bin") << "not found";
  ASSERT_TRUE(x.start()) << x.why;
  x.key("ctrl+F7");
  x.type("*.txt");
  x.key("Return");
  ASSERT_TRUE(eventually([&] { return x.logged("search finished"); })) << x.log_text();
  EXPECT_TRUE(x.logged("hits=1")) << x.log_text();
  // The only hit is the cursor row; Enter shows it in the active panel.
  x.key("Down Return");
  EXPECT_TRUE(eventually([&] { return x.listed(x.left / "deep" / "er"); })) << x.log_text();
}

}  // namespace
}  // namespace plimbar::app
