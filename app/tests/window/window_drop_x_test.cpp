// Pasting files from the real X clipboard and dragging rows with the real pointer, in the real
// program on its own X server: another process (xclip) owns the clipboard, xdotool presses the
// keys and moves the mouse, and the copies are checked on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using plimbar::testing::eventually;
using plimbar::testing::have_tool;
using plimbar::testing::run_shell;
using plimbar::testing::shell_word;
using plimbar::testing::XSession;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hands `content` to the session's clipboard as `type`; xclip stays behind as the owner until
// the X server ends.
void set_clipboard(const XSession& x, const std::string& type, const std::string& content) {
  const fs::path file = x.root.path / "clip.txt";
  std::ofstream(file, std::ios::binary) << content;
  run_shell("DISPLAY=" + x.display + " xclip -selection clipboard -t " + type + " -i " +
            shell_word(file.string()) + " >/dev/null 2>&1");
}

TEST(WindowDropX, CtrlVPastesTheFilesOnTheClipboardIntoTheActiveFolder) {
  if (!XSession::tools_present() || !have_tool("xclip")) GTEST_SKIP() << "Xvfb, xdotool or xclip";
  XSession x;
  const fs::path elsewhere = x.root.path / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "two words.txt") << "two";
  std::ofstream(elsewhere / "plain.txt") << "plain";
  std::ofstream(x.left / "own.txt") << "own";
  ASSERT_TRUE(x.start()) << x.why;

  // Files copied in another program: a uri-list, one of them from the active folder itself.
  set_clipboard(x, "text/uri-list",
                "file://" + elsewhere.string() + "/two%20words.txt\r\nfile://" + x.left.string() +
                    "/own.txt\r\nhttps://example.com/x\r\n");
  x.key("ctrl+v");
  EXPECT_TRUE(eventually([&] {
    return read(x.left / "two words.txt") == "two" && read(x.left / "own Copy.txt") == "own";
  })) << x.log_text();
  EXPECT_EQ(read(x.left / "own.txt"), "own");

  // Plain paths as text, pasted on the right side.
  set_clipboard(x, "UTF8_STRING",
                (elsewhere / "plain.txt").string() + "\n" + (elsewhere / "gone.txt").string());
  x.key("Tab");
  x.key("ctrl+v");
  EXPECT_TRUE(eventually([&] { return read(x.right / "plain.txt") == "plain"; })) << x.log_text();
  EXPECT_FALSE(fs::exists(x.right / "two words.txt"));
}

TEST(WindowDropX, MarkedRowsDraggedWithTheMouseAreCopiedToTheOtherPanel) {
  if (!XSession::tools_present()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  XSession x;
  std::ofstream(x.left / "a.txt") << "a";
  std::ofstream(x.left / "b.txt") << "b";
  // Enough rows that the middle of the list is a row whatever the bars above it take.
  for (int i = 0; i < 60; ++i)
    std::ofstream(x.left / ("row" + std::to_string(100 + i) + ".txt")) << i;
  ASSERT_TRUE(x.start()) << x.why;
  // Row 0 is "..": Insert marks a.txt and b.txt below it.
  x.key("Home Down Insert Down Insert");

  const std::string window = x.xdotool("search --onlyvisible --pid " + std::to_string(x.pid()));
  ASSERT_FALSE(window.empty());
  const std::string w = window.substr(0, window.find('\n'));
  auto step = [&](const std::string& args) {
    x.xdotool(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  // The window is 1100 x 720: press in the left list, move a little, then over the right list.
  step("mousemove --window " + w + " 250 380");
  step("mousedown 1");
  step("mousemove --window " + w + " 253 380");
  step("mousemove --window " + w + " 600 390");
  step("mousemove --window " + w + " 850 400");
  step("mouseup 1");
  EXPECT_TRUE(eventually([&] { return read(x.right / "b.txt") == "b"; })) << x.log_text();
  EXPECT_EQ(read(x.right / "a.txt"), "a");
  // Only the marked rows, not the one under the press.
  EXPECT_EQ(std::distance(fs::directory_iterator(x.right), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace plimbar::app
