// Where the keyboard is once the job drawer has gone, in the real program driven from outside
// through the X server: a pack job's Cancel button clicked with the mouse, the drawer closing
// after the job ends, then letters typed for quick find and Enter. They reach the file list
// (which opens the folder they found), not the shell line under it, and nothing runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using plimbar::testing::eventually;
using plimbar::testing::have_tool;
using plimbar::testing::run_shell;
using plimbar::testing::XSession;

// The colour of the drawer's destructive buttons (Cancel, Cancel all) while not hovered.
constexpr std::uint8_t RED[3] = {0xc0, 0x39, 0x2b};

// The centre of the top-most run of the buttons' red on the screen: the current job's Cancel
// lies above Cancel all. None while no such button is drawn.
std::optional<std::pair<int, int>> top_red_button(const XSession& x) {
  // A binary PPM: "P6", width, height and the largest value, then three bytes a pixel.
  const std::string ppm = run_shell("DISPLAY=" + x.display + " import -window root -depth 8 ppm:-");
  int width = 0, height = 0, max = 0, header = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &header) != 3 ||
      width <= 0 || height <= 0 ||
      ppm.size() < static_cast<std::size_t>(header) + 1 + 3u * width * height)
    return std::nullopt;
  const std::string_view rgb = std::string_view(ppm).substr(static_cast<std::size_t>(header) + 1);
  auto red = [&](int px, int py) {
    const std::size_t at = (static_cast<std::size_t>(py) * width + px) * 3;
    return static_cast<std::uint8_t>(rgb[at]) == RED[0] &&
           static_cast<std::uint8_t>(rgb[at + 1]) == RED[1] &&
           static_cast<std::uint8_t>(rgb[at + 2]) == RED[2];
  };
  for (int py = 0; py < height; ++py) {
    int first = -1, last = -1;
    for (int px = 0; px < width; ++px) {
      if (!red(px, py)) continue;
      if (first < 0) first = px;
      last = px;
    }
    // A button's row of background, not a stray pixel of a glyph.
    if (first >= 0 && last - first >= 20) {
      // Down the button's left padding, where no letter is drawn.
      int bottom = py;
      while (bottom + 1 < height && red(first + 3, bottom + 1))
        ++bottom;
      return std::pair{(first + last) / 2, (py + bottom) / 2};
    }
  }
  return std::nullopt;
}

TEST(WindowFocus, LettersTypedAfterTheDrawerClosesAreQuickFindNotShellText) {
  if (!XSession::tools_present() || !have_tool("import"))
    GTEST_SKIP() << "Xvfb, xdotool or ImageMagick's import is not installed";
  XSession x;
  x.config.pack.last_packer = "zip";
  x.config.pack.compression = "Best";
  fs::create_directories(x.left / "Documents");
  // 6 GiB of zeros that take no room on disk: packing them keeps a job in the drawer for some
  // seconds, long enough to click its Cancel button.
  fs::create_directories(x.left / "zeros");
  for (int i = 0; i < 24; ++i) {
    const fs::path file = x.left / "zeros" / ("z" + std::to_string(i) + ".img");
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, std::int64_t{256} << 20), 0);
    ::close(fd);
  }
  // A command named like the letters typed: were they to reach the shell line, Enter would run
  // it and it would leave its mark.
  const fs::path tools = x.root.path / "tools";
  const fs::path ran = x.root.path / "docu-ran";
  fs::create_directories(tools);
  {
    std::ofstream script(tools / "Docu");
    script << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
  }
  fs::permissions(tools / "Docu", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  x.env.push_back("PATH=" + tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  ASSERT_TRUE(x.start()) << x.why;

  // Rows: "..", "Documents", "zeros": pack the folder of zeros.
  x.key("Home Down Down ctrl+F5");
  x.key("Return");
  std::optional<std::pair<int, int>> cancel;
  ASSERT_TRUE(eventually([&] { return (cancel = top_red_button(x)).has_value(); }))
      << "no Cancel button showed\n"
      << x.log_text();
  x.xdotool("mousemove " + std::to_string(cancel->first) + " " + std::to_string(cancel->second) +
            " click 1");
  // The job ends and the drawer goes a few seconds later; nothing red is drawn then.
  EXPECT_TRUE(eventually([&] { return !top_red_button(x).has_value(); }, std::chrono::minutes(5)))
      << x.log_text();

  const std::size_t before = x.listings(x.left / "Documents");
  x.type("Docu");
  x.key("Return");
  EXPECT_TRUE(eventually([&] { return x.listings(x.left / "Documents") > before; }))
      << "quick find and Enter did not open the folder\n"
      << x.log_text();
  EXPECT_FALSE(fs::exists(ran)) << "the typed letters ran as a shell command";
}

}  // namespace
}  // namespace plimbar::app
