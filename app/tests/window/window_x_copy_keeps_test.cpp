// A copy in the real program keeps what makes a file the same file: Ctrl+A, F5, Enter copies a
// private file above the chunked-copy size and a 0750 folder, `stat` finds the copies' bits and
// times equal to the sources' and to those `cp -a` gives, and synchronize of the two folders,
// which compares times to the nanosecond, then copies nothing of them. Its confirm button is
// clicked where the same window drawn offscreen shows it, once the screen shows the dialog there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "offscreen_window.hpp"
#include "qt_wait.hpp"
#include "ui_widgets/fonts.hpp"
#include "window/app_window.hpp"
#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using plimbar::testing::eventually;
using plimbar::testing::have_tool;
using plimbar::testing::run_shell;
using plimbar::testing::shell_word;
using plimbar::testing::XSession;

constexpr const char* SYNC_KEY = "ctrl+y";

// Where the synchronize dialog's confirm button lies, in window coordinates, in the window
// drawn offscreen at `size` from the session's settings.
std::optional<QPoint> sync_confirm_spot(const XSession& x, QSize size) {
  auto owned = offscreen_window(x, size);
  window::AppWindow& window = *owned;
  QWidget* view = window.view();
  window.deliver(msg::Command{cmd::Command(cmd::CommandId::SyncDirs)});
  QPushButton* confirm = nullptr;
  if (!testing::wait_for([&] {
        for (auto* b : view->findChildren<QPushButton*>(QStringLiteral("sync-confirm")))
          if (b->isVisible()) confirm = b;
        return confirm != nullptr;
      }))
    return std::nullopt;
  return confirm->mapTo(view, confirm->rect().center());
}

// One value of `xdotool getwindowgeometry --shell`, whose lines read NAME=value.
int geometry_value(const std::string& shell, const std::string& name) {
  const auto at = ("\n" + shell).find("\n" + name + "=");
  return at == std::string::npos ? 0 : std::atoi(shell.c_str() + at + name.size() + 1);
}

// The colour of one pixel of the screen as ImageMagick prints it; empty when it cannot be read.
std::string screen_pixel(const XSession& x, QPoint at) {
  const std::string text =
      run_shell("DISPLAY=" + x.display + " import -window root -crop 1x1+" +
                std::to_string(at.x()) + "+" + std::to_string(at.y()) + " -depth 8 txt:-");
  const auto colour = text.rfind('(');
  return colour == std::string::npos ? std::string() : text.substr(colour);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// Permission bits and modification time as `stat` prints them.
std::string stat_of(const fs::path& p) {
  return run_shell("stat -c '%a %y' " + shell_word(p.string()));
}

void set_time(const fs::path& p, time_t secs, long nanos) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {secs, nanos}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(WindowCopyKeeps, CopiedFilesAndFoldersKeepBitsAndTimesAndSynchronizeSettles) {
  if (!XSession::tools_present() || !have_tool("import"))
    GTEST_SKIP() << "Xvfb, xdotool or ImageMagick's import is not installed";
  XSession x;
  x.config.keybindings[SYNC_KEY] = "cm_SyncDirs";
  {
    std::ofstream out(x.left / "private.bin", std::ios::binary);
    for (int i = 0; i < 9 * 1024; ++i)
      out << std::string(1024, static_cast<char>('a' + i % 26));
  }
  fs::create_directory(x.left / "group");
  std::ofstream(x.left / "group" / "note.txt") << "for the group";
  ::chmod((x.left / "private.bin").c_str(), 0600);
  ::chmod((x.left / "group" / "note.txt").c_str(), 0640);
  ::chmod((x.left / "group").c_str(), 0750);
  set_time(x.left / "private.bin", 1'500'000'000, 123'456'789);
  set_time(x.left / "group" / "note.txt", 1'500'000'100, 987'654'321);
  set_time(x.left / "group", 1'500'000'200, 555'555'555);
  std::ofstream(x.right / "marker.txt") << "only on the right";
  set_time(x.right / "marker.txt", 1'500'000'300, 1);
  const fs::path by_cp = x.root.path / "cp-a";
  fs::create_directory(by_cp);
  run_shell("cp -a " + shell_word((x.left / "private.bin").string()) + " " +
            shell_word((x.left / "group").string()) + " " + shell_word(by_cp.string()));
  ASSERT_TRUE(x.start()) << x.why;

  // Ctrl+A marks both, F5 and Enter copy them: one job per marked entry.
  x.key("ctrl+a");
  x.key("F5");
  x.key("Return");
  ASSERT_TRUE(eventually([&] { return count_of(x.log_text(), "job finished") == 2; }))
      << x.log_text();
  EXPECT_EQ(run_shell("cmp " + shell_word((x.left / "private.bin").string()) + " " +
                      shell_word((x.right / "private.bin").string()) + " && echo same"),
            "same\n");
  for (const char* rel : {"private.bin", "group", "group/note.txt"}) {
    SCOPED_TRACE(rel);
    const std::string source = stat_of(x.left / rel);
    EXPECT_EQ(stat_of(x.right / rel), source);
    EXPECT_EQ(stat_of(by_cp / rel), source);
  }

  // Synchronize compares the two folders: of what the copy made nothing is out of date, so
  // confirmed it queues one job only, for the file the right side alone holds. A second run
  // then finds nothing at all.
  const std::string win = x.xdotool("search --onlyvisible --pid " + std::to_string(x.pid()));
  const std::string id = win.substr(0, win.find('\n'));
  ASSERT_FALSE(id.empty());
  const std::string geometry = x.xdotool("getwindowgeometry --shell " + id);
  const QSize size(geometry_value(geometry, "WIDTH"), geometry_value(geometry, "HEIGHT"));
  ASSERT_GT(size.width(), 0);
  const auto confirm = sync_confirm_spot(x, size);
  ASSERT_TRUE(confirm) << "the synchronize dialog did not draw offscreen";
  // The click waits until the screen shows the dialog where the button lies: on a busy
  // machine the window may draw it well after the key.
  const QPoint on_screen(geometry_value(geometry, "X") + confirm->x(),
                         geometry_value(geometry, "Y") + confirm->y());
  const auto synchronize = [&] {
    const std::string before = screen_pixel(x, on_screen);
    x.key(SYNC_KEY);
    if (!eventually([&] {
          const std::string now = screen_pixel(x, on_screen);
          return !now.empty() && now != before;
        }))
      return false;
    x.xdotool("windowfocus --sync " + id);
    x.xdotool("mousemove --window " + id + " " + std::to_string(confirm->x()) + " " +
              std::to_string(confirm->y()) + " click 1");
    return true;
  };
  // Everything sent so far has been handled once the left panel is listed again.
  const auto handled = [&] {
    const std::size_t listed = x.listings(x.left);
    x.key("ctrl+r");
    return eventually([&] { return x.listings(x.left) > listed; });
  };
  ASSERT_TRUE(synchronize()) << "the synchronize dialog did not show\n" << x.log_text();
  ASSERT_TRUE(eventually([&] { return count_of(x.log_text(), "job finished") == 3; }))
      << x.log_text();
  ASSERT_TRUE(handled()) << x.log_text();
  EXPECT_EQ(count_of(x.log_text(), "job started"), 3u) << x.log_text();
  EXPECT_EQ(count_of(x.log_text(), "label=Copy marker.txt"), 1u) << x.log_text();
  EXPECT_EQ(stat_of(x.left / "marker.txt"), stat_of(x.right / "marker.txt"));

  ASSERT_TRUE(synchronize()) << "the synchronize dialog did not show\n" << x.log_text();
  ASSERT_TRUE(handled()) << x.log_text();
  EXPECT_EQ(count_of(x.log_text(), "job started"), 3u) << x.log_text();
}

}  // namespace
}  // namespace plimbar::app
