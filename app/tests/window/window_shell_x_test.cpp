// The shell line of the real program, typed into through the X server: the command runs in the
// folder the panel shows and the panel lists that folder again.
#include <gtest/gtest.h>

#include <filesystem>

#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using plimbar::testing::eventually;
using plimbar::testing::XSession;

TEST(WindowShellLine, ATypedCommandRunsInTheShownFolderAndThePanelRelists) {
  if (!XSession::tools_present()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  XSession x;
  fs::create_directories(x.left / "alpha");
  ASSERT_TRUE(x.start()) << x.why;
  const std::size_t before = x.listings(x.left);
  // Ctrl+Enter on the ".." row inserts nothing and puts the focus into the shell line.
  x.key("ctrl+Return");
  x.type("touch made-by-shell");
  x.key("Return");
  EXPECT_TRUE(eventually([&] { return fs::exists(x.left / "made-by-shell"); })) << x.log_text();
  EXPECT_TRUE(eventually([&] { return x.listings(x.left) > before; })) << x.log_text();
  EXPECT_FALSE(fs::exists(x.right / "made-by-shell"));
}

}  // namespace
}  // namespace plimbar::app
