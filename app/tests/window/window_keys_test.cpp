// The running window over real folders: key presses synthesized on the real widgets travel
// through the key map into the state, and the widgets show the result.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTest>
#include <QTextCursor>
#include <QToolBar>
#include <filesystem>
#include <fstream>
#include <functional>

#include "config/config.hpp"
#include "qt_wait.hpp"
#include "shown_text.hpp"
#include "testkit/testkit.hpp"
#include "window/app_window.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;

using testing::wait_for;

// The kit's temporary folder; `root` is its path.
struct TempTree {
  testkit::TempDir dir{"plimbar-window"};
  fs::path root = dir.path();
};

struct Window {
  TempTree tree;
  fs::path left, right;
  std::unique_ptr<window::AppWindow> window;

  explicit Window(const std::function<void(config::Config&)>& tweak = {}) {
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
    if (tweak) tweak(c);
    const fs::path settings = tree.root / "conf" / "config.toml";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << config::render_config(c);
    InitOptions o;
    o.settings_path = settings;
    o.plugin_dir = tree.root / "bin";
    o.user_plugins_dir = tree.root / "user-plugins";
    auto [app, first] = App::init(o, app::Services::of_process());
    window = std::make_unique<window::AppWindow>(std::move(app), std::move(first),
                                                 window::window_settings_for(1100, 720), false);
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
       [](const Window& w) { return w.state().panel(LEFT).finder.quick_find == "g"; }},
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
  // A change right after the last refresh waits for the throttle's trailing reload; a short
  // window keeps that well inside the wait.
  Window w([](config::Config& c) { c.watch_debounce_secs = 1; });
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
  // Ctrl+C copies the alert's title and body.
  QGuiApplication::clipboard()->clear();
  w.press(Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(wait_for([&] {
    return QGuiApplication::clipboard()->text().startsWith("Cannot open terminal\n");
  })) << QGuiApplication::clipboard()->text().toStdString();
  w.press(Qt::Key_Escape);
  EXPECT_TRUE(wait_for([&] { return !w.window->view()->dialog_layer()->isVisible(); }));
  EXPECT_FALSE(w.state().dialogs.current.has_value());
}

QWidget* list_of(const Window& w, int side) {
  return w.window->view()->content()->panel(static_cast<std::uint8_t>(side))->file_list()->list();
}

// A key typed where the keyboard focus is.
void type(Qt::Key key) {
  QWidget* target = QApplication::focusWidget();
  ASSERT_NE(target, nullptr);
  QTest::keyClick(target, key, Qt::NoModifier);
}

// The keyboard belongs to the active file list from the start, follows the active side, and
// comes back to the list when an alert closes, even after the path editor had it.
TEST(WindowFocus, TheActiveListHasTheKeyboard) {
  Window w;
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.window->view()));
  EXPECT_EQ(QApplication::focusWidget(), list_of(w, 0));
  // The first typed letter starts quick find rather than editing the path.
  const std::string path_before =
      w.window->view()->content()->panel(0)->path_editor()->text().toStdString();
  type(Qt::Key_G);
  EXPECT_TRUE(wait_for([&] { return w.state().panel(LEFT).finder.quick_find == "g"; }));
  EXPECT_EQ(w.window->view()->content()->panel(0)->path_editor()->text().toStdString(),
            path_before);
  type(Qt::Key_Escape);
  EXPECT_TRUE(wait_for([&] { return w.state().panel(LEFT).finder.quick_find.empty(); }));

  // Tab makes the right side active, and its list takes the keyboard.
  type(Qt::Key_Tab);
  ASSERT_TRUE(wait_for([&] { return w.state().active_side == RIGHT; }));
  EXPECT_TRUE(wait_for([&] { return QApplication::focusWidget() == list_of(w, 1); }));
  type(Qt::Key_Tab);
  ASSERT_TRUE(wait_for([&] { return w.state().active_side == LEFT; }));
  EXPECT_TRUE(wait_for([&] { return QApplication::focusWidget() == list_of(w, 0); }));

  // A click puts the focus into the path editor, where letters are text.
  QLineEdit* editor = w.window->view()->content()->panel(0)->path_editor();
  QTest::mouseClick(editor, Qt::LeftButton, Qt::NoModifier, QPoint(5, editor->height() / 2));
  ASSERT_EQ(QApplication::focusWidget(), editor);
  QTest::keyClick(editor, Qt::Key_End);
  QTest::keyClicks(editor, QStringLiteral("zz"));
  EXPECT_TRUE(editor->text().endsWith(QStringLiteral("zz")));
  EXPECT_TRUE(w.state().panel(LEFT).finder.quick_find.empty());

  // An alert opens and Escape closes it: the list has the keyboard again.
  ::setenv("TERMINAL", "no-such-terminal-program", 1);
  w.window->deliver(msg::Command{cmd::Command(cmd::CommandId::OpenTerminal)});
  ::unsetenv("TERMINAL");
  ASSERT_TRUE(wait_for([&] { return w.window->view()->dialog_layer()->isVisible(); }));
  w.press(Qt::Key_Escape);
  ASSERT_TRUE(wait_for([&] { return !w.window->view()->dialog_layer()->isVisible(); }));
  EXPECT_TRUE(wait_for([&] { return QApplication::focusWidget() == list_of(w, 0); }));
  type(Qt::Key_B);
  EXPECT_TRUE(wait_for([&] { return w.state().panel(LEFT).finder.quick_find == "b"; }));
}

int color_distance(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

// Whether some opaque pixel of `area` in `image` is within a small distance of `color`.
bool has_pixel_near(const QImage& image, QRect area, QColor color) {
  area = area.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() == 255 && color_distance(c, color) < 60) return true;
    }
  return false;
}

// On the dark theme the tabs, their close buttons and the header toolbar are drawn in the
// theme's colours, not in the toolkit's light default.
TEST(WindowTheme, TabsAndToolbarFollowTheDarkPalette) {
  Window w([](config::Config& c) { c.theme = "dark"; });
  w.press(Qt::Key_T, Qt::ControlModifier, QStringLiteral("\x14"));
  ASSERT_TRUE(wait_for([&] { return w.state().tab_list(LEFT).size() == 2; }));
  QCoreApplication::processEvents();
  auto* view = w.window->view();
  const QPalette pal = view->palette();
  const QColor window = pal.color(QPalette::Window), button = pal.color(QPalette::Button);
  const QColor text = pal.color(QPalette::WindowText);
  const QColor button_text = pal.color(QPalette::ButtonText);
  ASSERT_LT(window.lightness(), 100) << "the dark theme is not applied";

  QTabBar* tabs = view->content()->panel(0)->tab_bar();
  ASSERT_EQ(tabs->count(), 2);
  // The bar grows to its tabs once the layout has run.
  ASSERT_TRUE(wait_for(
      [&] { return tabs->tabRect(0).left() >= 0 && tabs->tabRect(1).right() < tabs->width(); }));
  const QImage tab_image = tabs->grab().toImage();
  const int current = tabs->currentIndex();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const QRect r = tabs->tabRect(i);
    const QColor background = i == current ? window : button;
    const QColor label = i == current ? text : button_text;
    EXPECT_LT(color_distance(tab_image.pixelColor(r.left() + 3, r.center().y()), background), 12);
    EXPECT_TRUE(has_pixel_near(tab_image, r, label));
    // The close button's cross is drawn in the tab text's colour.
    QWidget* close = tabs->tabButton(i, QTabBar::RightSide);
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(has_pixel_near(tab_image, close->geometry(), button_text));
  }

  QToolBar* header = view->header();
  const QImage bar = header->grab().toImage();
  const QRect first = view->toolbar_button(0)->geometry();
  const QRect last = view->toolbar_button(9)->geometry();
  EXPECT_LT(color_distance(bar.pixelColor(last.right() + 8, last.center().y()), window), 12);
  EXPECT_LT(color_distance(bar.pixelColor(first.left() + 1, first.top() + 1), window), 12);
  EXPECT_TRUE(has_pixel_near(bar, first, text));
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
    auto s = window::window_settings_for(c.w, c.h);
    EXPECT_EQ(s.initial_size, QSize(c.ew, c.eh)) << c.w << "x" << c.h;
    EXPECT_EQ(s.maximum_size, QSize(16384, 16384));
    EXPECT_EQ(s.minimum_size, QSize(800, 600));
  }
  auto nan = window::window_settings_for(std::numeric_limits<float>::quiet_NaN(), 700);
  EXPECT_EQ(nan.initial_size.width(), 800);
}

// The dialog layer's widget showing exactly `text` as the user reads it, if any.
const QWidget* dialog_label(const Window& w, const QString& text) {
  for (const QWidget* l : w.window->view()->dialog_layer()->findChildren<QWidget*>())
    if (plimbar::testing::shown_text(l) == text) return l;
  return nullptr;
}

// F1 shows the keyboard shortcuts of the live key map; Escape closes them.
TEST(WindowDialogs, F1ShowsTheShortcutsOfTheLiveKeyMap) {
  Window w([](config::Config& c) { c.keybindings["ctrl+d"] = "cm_KeyboardShortcuts"; });
  w.press(Qt::Key_F1);
  ASSERT_TRUE(wait_for([&] { return dialog_label(w, "Keyboard shortcuts") != nullptr; }));
  ASSERT_TRUE(w.state().dialogs.current &&
              std::holds_alternative<dlg::Help>(*w.state().dialogs.current));
  EXPECT_NE(dialog_label(w, QString::fromUtf8("Ctrl+D  ·  F1")), nullptr);
  w.press(Qt::Key_Escape);
  EXPECT_TRUE(wait_for([&] { return !w.state().dialogs.current.has_value(); }));
}

// "+" asks for a mask with its input focused; typing *.txt and Enter marks the text files.
TEST(WindowDialogs, PlusMarksByTheTypedMask) {
  Window w([](config::Config&) {});
  std::ofstream(w.left / "notes.TXT") << "n";
  std::ofstream(w.left / "image.png") << "i";
  w.window->deliver(msg::Command{cmd::Command(cmd::CommandId::RereadSource)});
  ASSERT_TRUE(wait_for([&] { return w.state().panel(LEFT).entries.size() == 5; }));
  w.press(Qt::Key_Plus, Qt::NoModifier, QStringLiteral("+"));
  QLineEdit* input = nullptr;
  ASSERT_TRUE(wait_for([&] {
    input = w.window->view()->dialog_layer()->findChild<QLineEdit*>("dialogInput");
    return input != nullptr && input->hasFocus();
  }));
  EXPECT_NE(dialog_label(w, "Select files"), nullptr);
  QTest::keyClicks(input, "*.txt");
  QTest::keyClick(input, Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] {
    return !w.state().dialogs.current && !w.state().panel(LEFT).selection.marked.empty();
  }));
  const auto& marked = w.state().panel(LEFT).selection.marked;
  EXPECT_EQ(marked.size(), 2u);
  EXPECT_TRUE(marked.contains("gamma.txt"));
  EXPECT_TRUE(marked.contains("notes.TXT"));
}

// Ctrl+C (and logo+C) with a command's output shown copies the whole output, also while the
// output view has the keyboard and a part of it is selected.
TEST(WindowDialogs, CtrlCCopiesTheWholeCommandOutput) {
  Window w;
  QLineEdit* shell = w.window->view()->content()->shell_line();
  shell->setFocus();
  QTest::keyClicks(shell, "printf 'first line\\nsecond line\\n'");
  QTest::keyClick(shell, Qt::Key_Return);
  QPlainTextEdit* text = nullptr;
  ASSERT_TRUE(wait_for([&] {
    text = w.window->view()->dialog_layer()->findChild<QPlainTextEdit*>("command-output-text");
    return text != nullptr && !text->toPlainText().isEmpty();
  }));
  ASSERT_TRUE(w.state().dialogs.current &&
              std::holds_alternative<dlg::CommandOutput>(*w.state().dialogs.current));
  const QString output =
      QString::fromStdString(std::get<dlg::CommandOutput>(*w.state().dialogs.current).output);
  ASSERT_TRUE(output.startsWith("first line\nsecond line\n")) << output.toStdString();
  text->setFocus();
  QTextCursor selection = text->textCursor();
  selection.setPosition(0);
  selection.setPosition(5, QTextCursor::KeepAnchor);
  text->setTextCursor(selection);
  for (const auto modifier : {Qt::ControlModifier, Qt::MetaModifier}) {
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    ASSERT_TRUE(text->hasFocus());
    QTest::keyClick(text, Qt::Key_C, modifier);
    EXPECT_TRUE(wait_for([&] { return QGuiApplication::clipboard()->text() == output; }))
        << QGuiApplication::clipboard()->text().toStdString();
  }
  EXPECT_TRUE(std::holds_alternative<dlg::CommandOutput>(*w.state().dialogs.current));
}

// Ctrl+F12 sets the display filter from the typed mask, and a second blank one clears it.
TEST(WindowDialogs, CtrlF12SetsAndClearsTheDisplayFilter) {
  Window w;
  std::ofstream(w.left / "readme.md") << "r";
  w.window->deliver(msg::Command{cmd::Command(cmd::CommandId::RereadSource)});
  ASSERT_TRUE(wait_for([&] { return lists(w.state().panel(LEFT), "readme.md"); }));
  struct Step {
    const char* typed;
    bool filtered;
  };
  for (const Step& s : {Step{"*.txt", true}, Step{"", false}}) {
    w.press(Qt::Key_F12, Qt::ControlModifier);
    QLineEdit* input = nullptr;
    ASSERT_TRUE(wait_for([&] {
      input = w.window->view()->dialog_layer()->findChild<QLineEdit*>("dialogInput");
      return input != nullptr && input->placeholderText() == "*.*";
    }));
    QTest::keyClicks(input, s.typed);
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] {
      return !w.state().dialogs.current && w.state().panel(LEFT).filter.has_value() == s.filtered;
    })) << s.typed;
    EXPECT_EQ(lists(w.state().panel(LEFT), "readme.md"), !s.filtered);
    EXPECT_TRUE(lists(w.state().panel(LEFT), "gamma.txt"));
    EXPECT_TRUE(lists(w.state().panel(LEFT), "alpha"));  // folders stay
  }
}

}  // namespace
}  // namespace plimbar::app
