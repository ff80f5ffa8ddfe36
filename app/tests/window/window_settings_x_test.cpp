// The settings dialog driven from outside: a command rebound by keyboard alone keeps its new
// chord after the program starts again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using plimbar::testing::eventually;
using plimbar::testing::run_shell;
using plimbar::testing::XSession;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SettingsFromOutside, ARebindOfShowHiddenHoldsAfterARestart) {
  if (!XSession::tools_present() || !plimbar::testing::have_tool("xclip"))
    GTEST_SKIP() << "Xvfb, xdotool or xclip is not installed";
  XSession x;
  std::ofstream(x.left / ".hidden") << "h";
  std::ofstream(x.left / "visible") << "v";
  // Settings has no key of its own by default.
  x.config.keybindings["ctrl+alt+s"] = "cm_Configuration";
  ASSERT_TRUE(x.start()) << x.why;
  const fs::path saved = x.config_dir / "plimbar" / "config.toml";

  // The page's own button holds the keyboard: four Tabs reach Keybindings, Space opens it;
  // from there the Misc button, then one Rebind per command before cm_SwitchHidden (12).
  x.key("ctrl+alt+s");
  x.key("Tab Tab Tab Tab space");
  std::string to_row;
  for (int i = 0; i < 1 + 13; ++i)
    to_row += "Tab ";
  x.key(to_row + "space");
  // The capture takes the next chord, whatever holds the focus.
  x.key("ctrl+alt+h");
  x.key("Escape");
  ASSERT_TRUE(eventually([&] {
    return read(saved).find("\"ctrl+alt+h\" = \"cm_SwitchHidden\"") != std::string::npos;
  })) << read(saved)
      << x.log_text();
  EXPECT_NE(read(saved).find("\"ctrl+h\" = \"\""), std::string::npos) << read(saved);

  x.stop();
  x.write_config = false;
  ASSERT_TRUE(x.start()) << x.why;
  // The old chord does nothing now; the new one shows .hidden, which the cursor then reaches
  // first and whose path is copied.
  x.key("ctrl+h");
  x.key("ctrl+alt+h");
  x.key("Down ctrl+c");
  const std::string want = (x.left / ".hidden").string();
  EXPECT_TRUE(eventually([&] {
    return run_shell("DISPLAY=" + x.display + " xclip -o -selection clipboard 2>/dev/null") == want;
  })) << run_shell("DISPLAY=" + x.display + " xclip -o -selection clipboard 2>/dev/null")
      << "\n"
      << x.log_text();
}

}  // namespace
}  // namespace plimbar::app
