/*
 * Drives a real viewer window through key presses and checks what the user would see. Time and
 * background jobs belong to a manual executor, so nothing delayed happens until a test calls
 * advance, which feeds the resulting messages back into the window. The tests cover a text file, a
 * binary file and a missing one, each opened through the same init path. Widget visibility is
 * meaningful only because the window is shown during setup.
 */
#include "viewer_window.hpp"

#include <fstream>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "test_dir.hpp"
#include "ui_widgets/virtual_hex.hpp"
#include "ui_widgets/virtual_text.hpp"

namespace plimbar::viewer {
namespace {

struct Window {
  // Must stay declared before exec, whose initializer uses it; members are initialized in
  // declaration order.
  runtime::ManualClock clock;
  std::shared_ptr<runtime::ManualExecutor<ViewerMessage>> exec =
      std::make_shared<runtime::ManualExecutor<ViewerMessage>>(clock);
  std::unique_ptr<ViewerWindow> window;

  explicit Window(const std::string& path) {
    ViewerFlags flags;
    flags.path = path;
    flags.theme = "light";
    auto [state, first] = ViewerApp::init(flags, {});
    window = std::make_unique<ViewerWindow>(std::move(state), std::move(first), exec);
    window->resize(900, 600);
    window->show();
  }
  // Moves the clock first and dispatches the messages that fall due, then runs jobs until none are
  // left. The pending count is read again on each pass, so a job queued by a dispatched message
  // also finishes within this call. A job that always queued another would keep it looping.
  void advance(int ms) {
    for (auto& m : exec->advance(std::chrono::milliseconds(ms)))
      window->dispatch(std::move(m));
    while (exec->pending_jobs() > 0) {
      for (auto& m : exec->run_job(0))
        window->dispatch(std::move(m));
    }
  }
  // Looks at the first button with this exact text. False means either hidden or absent, so a
  // negative check does not tell the two apart.
  bool button_visible(const char* text) const {
    for (auto* b : window->findChildren<QPushButton*>()) {
      if (b->text() == QLatin1String(text)) return b->isVisible();
    }
    return false;
  }
};

TEST(ViewerWindow, TextFileFindsAndCountsHits) {
  TestDir dir;
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += (i % 50 == 0 ? "needle " : "hay ") + std::to_string(i) + "\n";
  std::ofstream(dir.path() / "t.txt") << text;
  Window w((dir.path() / "t.txt").string());
  EXPECT_TRUE(w.window->text_view()->isVisible());
  EXPECT_TRUE(w.button_visible("Text"));
  EXPECT_TRUE(w.button_visible("Hex"));
  EXPECT_FALSE(w.button_visible("Image"));
  QTest::keyClicks(w.window->find_input(), QStringLiteral("NEEDLE"));
  // The search waits on the manual clock after typing, so the counter is read only once time has
  // advanced and the jobs have run.
  w.advance(180);
  EXPECT_EQ(w.window->counter()->text(), QStringLiteral("1/4"));
  EXPECT_EQ(w.window->text_view()->first_line(), 0u);
  QTest::keyClick(w.window->find_input(), Qt::Key_Return);
  EXPECT_EQ(w.window->counter()->text(), QStringLiteral("2/4"));
  // Line 50 is centred (about 30 rows visible).
  const auto first = w.window->text_view()->first_line();
  EXPECT_LE(first, 50u);
  EXPECT_GT(first + w.window->text_view()->rows(), 50u);
  // F1 shows the help; the close button then only hides it.
  QTest::keyClick(w.window.get(), Qt::Key_F1);
  EXPECT_TRUE(w.window->state().help_shown);
  QCloseEvent close;
  // sendEvent delivers synchronously, so the stack event can be inspected right afterwards. A
  // refused close leaves the window open, and with the help gone Escape then requests the exit.
  QApplication::sendEvent(w.window.get(), &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_FALSE(w.window->state().help_shown);
  EXPECT_FALSE(w.window->exit_requested());
  QTest::keyClick(w.window->find_input(), Qt::Key_Escape);
  EXPECT_TRUE(w.window->exit_requested());
}

TEST(ViewerWindow, BinaryFileShowsOnlyTheHexButton) {
  TestDir dir;
  // The explicit length is needed because the data starts with a zero byte, which would end a
  // plain C string at once.
  std::ofstream(dir.path() / "b.bin", std::ios::binary) << std::string("\x00\x01\x02OK", 5);
  Window w((dir.path() / "b.bin").string());
  EXPECT_TRUE(w.window->hex_view()->isVisible());
  EXPECT_FALSE(w.button_visible("Text"));
  EXPECT_TRUE(w.button_visible("Hex"));
  // In a binary file the query is read as hex bytes: 4f 4b is "OK", found once at the end of the
  // data.
  QTest::keyClicks(w.window->find_input(), QStringLiteral("4f 4b"));
  w.advance(180);
  EXPECT_EQ(w.window->counter()->text(), QStringLiteral("1/1"));
  EXPECT_EQ(w.window->find_input()->placeholderText(),
            QStringLiteral("find hex bytes (e.g. 4f 4b)…"));
}

TEST(ViewerWindow, MissingFileShowsTheError) {
  TestDir dir;
  Window w((dir.path() / "gone").string());
  bool found = false;
  // The label is found by its full text, so any change to the error's wording, including the
  // number, fails this test.
  for (auto* l : w.window->findChildren<QLabel*>()) {
    if (l->isVisible() &&
        l->text() == QStringLiteral("Error: No such file or directory (os error 2)"))
      found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(w.window->find_input()->isVisible());
}

}  // namespace
}  // namespace plimbar::viewer
