// Keys sent from outside through the X server reach the real program's panels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using plimbar::testing::eventually;
using plimbar::testing::XSession;

TEST(WindowFromOutside, KeysBrowseIntoAFolderAndBack) {
  if (!XSession::tools_present()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  XSession x;
  fs::create_directories(x.left / "alpha" / "inner");
  ASSERT_TRUE(x.start()) << x.why;
  // Row 0 is "..": Down reaches alpha, Return enters it.
  x.key("Down Return");
  EXPECT_TRUE(eventually([&] { return x.listed(x.left / "alpha"); })) << x.log_text();
  // Backspace goes up again and lists the first folder a second time.
  x.key("BackSpace");
  EXPECT_TRUE(eventually([&] { return x.listings(x.left) >= 2; })) << x.log_text();
}

}  // namespace
}  // namespace plimbar::app
