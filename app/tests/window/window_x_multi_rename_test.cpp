// Multi-rename in the real program, driven from outside through the X server: marked files,
// Ctrl+M, a template typed into the dialog, Enter, and the new names on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using plimbar::testing::eventually;
using plimbar::testing::XSession;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WindowMultiRename, MarkedFilesGetTheTypedTemplate) {
  if (!XSession::tools_present()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  XSession x;
  for (const char* name : {"a.jpg", "b.jpg", "c.txt"})
    std::ofstream(x.left / name) << "bytes of " << name;
  ASSERT_TRUE(x.start()) << x.why;

  // Rows: "..", a.jpg, b.jpg, c.txt. Shift+Down marks and moves down.
  x.key("Home Down shift+Down shift+Down");
  x.key("ctrl+m");
  // The name template is offered selected: typing replaces it.
  x.type("holiday_[C]");
  x.key("Return");
  EXPECT_TRUE(eventually([&] {
    return listing(x.left) == std::vector<std::string>{"c.txt", "holiday_1.jpg", "holiday_2.jpg"};
  })) << ::testing::PrintToString(listing(x.left))
      << x.log_text();
  EXPECT_EQ(read(x.left / "holiday_1.jpg"), "bytes of a.jpg");
  EXPECT_EQ(read(x.left / "holiday_2.jpg"), "bytes of b.jpg");
  EXPECT_EQ(read(x.left / "c.txt"), "bytes of c.txt");
  EXPECT_TRUE(listing(x.right).empty());
}

}  // namespace
}  // namespace plimbar::app
