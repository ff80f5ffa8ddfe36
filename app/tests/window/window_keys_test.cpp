// The running window over real folders: key presses synthesized on the real widgets travel
// through the key map into the state, and the widgets show the result.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>

#include "config/config.hpp"
#include "window/app_window.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;

// Runs the event loop until `done` holds; gives up after 10 seconds.
bool wait_for(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "plimbar-window-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

struct Window {
  TempTree tree;
  fs::path left, right;
  std::unique_ptr<AppWindow> window;

  Window() {
    ::setenv("HOME", tree.root.c_str(), 1);
    left = tree.root / "left";
    right = tree.root / "right";
    fs::create_directories(left / "alpha");
    fs::create_directories(left / "beta");
    std::ofstream(left / "gamma.txt") << "g";
    fs::create_directories(right / "omega");
    config::Config c = config::Config::defaults();
    c.left_tabs = {left.string()};
    c.right_tabs = {right.string()};
    c.auto_check_updates = false;
    const fs::path settings = tree.root / "conf" / "config.toml";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << config::render_config(c);
    InitOptions o;
    o.settings_path = settings;
    o.plugin_dir = tree.root / "bin";
    o.user_plugins_dir = tree.root / "user-plugins";
    auto [app, first] = App::init(o);
    window = std::make_unique<AppWindow>(std::move(app), std::move(first),
                                         window_settings_for(1100, 720), false);
    window->show();
    EXPECT_TRUE(
        wait_for([this] { return !state().panel(LEFT).loading && !state().panel(RIGHT).loading; }));
  }
  const App& state() const { return window->state(); }
  void press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
    // Where the keyboard focus sits while the user browses: the left file list.
    QWidget* target = window->view()->content()->panel(0)->file_list()->list();
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(target, &release);
  }
};

TEST(WindowKeys, SynthesizedKeysBrowseTheFolders) {
  struct Case {
    const char* what;
    std::vector<std::tuple<int, Qt::KeyboardModifiers, QString>> keys;
    std::function<bool(const Window&)> reached;
  };
  const std::vector<Case> cases = {
      {"down then enter opens the first folder",
       {{Qt::Key_Down, Qt::NoModifier, {}}, {Qt::Key_Return, Qt::NoModifier, {}}},
       [](const Window& w) {
         return w.state().panel(LEFT).path == (w.left / "alpha").string() &&
                !w.state().panel(LEFT).loading;
       }},
      {"backspace goes to the parent folder",
       {{Qt::Key_Backspace, Qt::NoModifier, {}}},
       [](const Window& w) {
         return w.state().panel(LEFT).path == w.tree.root.string() &&
                !w.state().panel(LEFT).loading;
       }},
      {"tab makes the right side active",
       {{Qt::Key_Tab, Qt::NoModifier, {}}},
       [](const Window& w) { return w.state().active_side == RIGHT; }},
      {"ctrl+t opens a second tab",
       {{Qt::Key_T, Qt::ControlModifier, QStringLiteral("\x14")}},
       [](const Window& w) { return w.state().tab_list(LEFT).size() == 2; }},
      {"a typed letter starts quick find",
       {{Qt::Key_G, Qt::NoModifier, QStringLiteral("g")}},
       [](const Window& w) { return w.state().panel(LEFT).quick_find == "g"; }},
      {"f10 ends the program",
       {{Qt::Key_F10, Qt::NoModifier, {}}},
       [](const Window& w) { return w.window->finished(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    for (const auto& [key, mods, text] : c.keys)
      w.press(key, mods, text);
    EXPECT_TRUE(wait_for([&] { return c.reached(w); }));
  }
}

bool lists(const panel::PanelState& p, const std::string& name) {
  for (const auto* e : p.visible_entries())
    if (e->name == name) return true;
  return false;
}

// The folder watcher follows the panel: a file made in the shown folder appears, and after
// moving into another folder, files made there appear too.
TEST(WindowWatch, FilesMadeInTheShownFolderAppear) {
  Window w;
  std::ofstream(w.left / "new-here.txt") << "n";
  EXPECT_TRUE(wait_for([&] { return lists(w.state().panel(LEFT), "new-here.txt"); }));
  w.press(Qt::Key_Down);
  w.press(Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] {
    return w.state().panel(LEFT).path == (w.left / "alpha").string() &&
           !w.state().panel(LEFT).loading;
  }));
  std::ofstream(w.left / "alpha" / "inside.txt") << "i";
  EXPECT_TRUE(wait_for([&] { return lists(w.state().panel(LEFT), "inside.txt"); }));
}

// The mouse browses too: a click on a row of the right panel makes that side active with the
// cursor there, a double click opens the folder.
TEST(WindowMouse, ClicksSelectAndDoubleClicksOpen) {
  Window w;
  auto* list = w.window->view()->content()->panel(1)->file_list()->list();
  ASSERT_TRUE(wait_for([&] { return list->config().row_count >= 2; }));
  const float h = list->config().row_height;
  const QPoint row1(20, static_cast<int>(h * 1.5f));  // row 0 is ".."
  QTest::mouseClick(list, Qt::LeftButton, Qt::NoModifier, row1);
  EXPECT_TRUE(wait_for(
      [&] { return w.state().active_side == RIGHT && w.state().panel(RIGHT).cursor == 1; }));
  // What the window system delivers for a double click: press, release, then a second press
  // reported as a double click, and its release.
  QTest::mousePress(list, Qt::LeftButton, Qt::NoModifier, row1);
  QTest::mouseRelease(list, Qt::LeftButton, Qt::NoModifier, row1);
  QTest::mousePress(list, Qt::LeftButton, Qt::NoModifier, row1);
  QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(row1), list->mapToGlobal(QPointF(row1)),
                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list, &dbl);
  QTest::mouseRelease(list, Qt::LeftButton, Qt::NoModifier, row1);
  EXPECT_TRUE(wait_for([&] {
    return w.state().panel(RIGHT).path == (w.right / "omega").string() &&
           !w.state().panel(RIGHT).loading;
  }));
}

// An alert covers the window until Escape closes it; keys meanwhile do not reach the panels.
TEST(WindowKeys, AnAlertIsShownAndEscapeClosesIt) {
  Window w;
  // A terminal program that cannot start is the simplest way to an alert.
  ::setenv("TERMINAL", "no-such-terminal-program", 1);
  w.window->deliver(msg::Command{cmd::Command(cmd::CommandId::OpenTerminal)});
  ::unsetenv("TERMINAL");
  ASSERT_TRUE(wait_for([&] { return w.window->view()->dialog_layer()->isVisible(); }));
  const auto labels = w.window->view()->dialog_layer()->findChildren<QLabel*>();
  bool titled = false;
  for (auto* l : labels)
    titled = titled || l->text() == QStringLiteral("Cannot open terminal");
  EXPECT_TRUE(titled);
  w.press(Qt::Key_Down);
  EXPECT_EQ(w.state().panel(LEFT).cursor, 0u);
  w.press(Qt::Key_Escape);
  EXPECT_TRUE(wait_for([&] { return !w.window->view()->dialog_layer()->isVisible(); }));
  EXPECT_FALSE(w.state().dialog.has_value());
}

TEST(WindowKeys, TheCloseButtonAsksTheStateAndTheStateEndsTheProgram) {
  Window w;
  w.window->view()->close();
  EXPECT_TRUE(wait_for([&] { return w.window->finished(); }));
}

TEST(WindowKeys, WindowSizesAreClampedAtStart) {
  struct Case {
    float w, h;
    int ew, eh;
  };
  for (const Case c : {Case{500, 2000, 800, 2000}, Case{640, 480, 800, 600},
                       Case{1100, 720, 1100, 720}, Case{20000, 700, 20000, 700}}) {
    auto s = window_settings_for(c.w, c.h);
    EXPECT_EQ(s.initial_size, QSize(c.ew, c.eh)) << c.w << "x" << c.h;
    EXPECT_EQ(s.maximum_size, QSize(16384, 16384));
    EXPECT_EQ(s.minimum_size, QSize(800, 600));
  }
  auto nan = window_settings_for(std::numeric_limits<float>::quiet_NaN(), 700);
  EXPECT_EQ(nan.initial_size.width(), 800);
}

}  // namespace
}  // namespace plimbar::app
