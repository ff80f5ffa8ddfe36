// The running window on the offscreen platform: files dragged in from another program as real
// drag-and-drop events carrying a text/uri-list, and rows dragged with the mouse from the left
// panel onto the right one; the copies are checked on disk.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMimeData>
#include <QTest>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <functional>

#include "config/config.hpp"
#include "qt_wait.hpp"
#include "testkit/testkit.hpp"
#include "views/file_list_view.hpp"
#include "window/app_window.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;

using testing::wait_for;

// A file that can't be opened reads as an empty string, so comparing the result with the expected
// text also fails while the file is missing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Asks the panel's state, not the disk: a file counts only once the panel has listed it among its
// visible entries.
bool lists(const panel::PanelState& p, const std::string& name) {
  for (const auto* e : p.visible_entries())
    if (e->name == name) return true;
  return false;
}

// The window over an empty left and right folder in a fresh temporary tree, 1100 px wide.
struct Window {
  // Members are initialised in the order they are declared, so dir has to stand before root, which
  // takes its path.
  testkit::TempDir dir{"plimbar-drop"};
  fs::path root = dir.path(), left, right, outside;
  std::unique_ptr<window::AppWindow> window;

  // Only makes the folders and points HOME into the tree; a test can then put files in place
  // before start() brings the first listing.
  Window() {
    ::setenv("HOME", root.c_str(), 1);
    left = root / "left";
    right = root / "right";
    outside = root / "outside";
    for (const auto& d : {left, right, outside})
      fs::create_directories(d);
  }
  ~Window() { window.reset(); }
  // Writes the settings, builds the app from them and returns once both panels have loaded.
  // ASSERT_TRUE returns from the function it is in, so it needs one returning void and could not
  // stand in the constructor.
  void start() {
    config::Config c = config::Config::defaults();
    c.left_tabs = {left.string()};
    c.right_tabs = {right.string()};
    c.auto_check_updates = false;
    c.auto_close_progress = false;
    const fs::path settings = root / "conf" / "config.toml";
    fs::create_directories(settings.parent_path());
    // The unnamed stream is closed at the end of this statement, so the settings are complete on
    // disk before App::init is given their path.
    std::ofstream(settings) << config::render_config(c);
    InitOptions o;
    o.settings_path = settings;
    o.plugin_dir = root / "bin";
    o.user_plugins_dir = root / "user-plugins";
    auto [app, first] = App::init(o, app::Services::of_process());
    window = std::make_unique<window::AppWindow>(std::move(app), std::move(first),
                                                 window::window_settings_for(1100, 720), false);
    window->show();
    ASSERT_TRUE(
        wait_for([this] { return !state().panel(LEFT).loading && !state().panel(RIGHT).loading; }));
  }
  const App& state() const { return window->state(); }
  QWidget* top() const { return window->view(); }
};

TEST(WindowDrop, FilesDroppedFromAnotherProgramAreCopiedToThePanelUnderThePointer) {
  Window w;
  std::ofstream(w.outside / "my file 100%.txt") << "spaces";
  std::ofstream(w.outside / "plain.txt") << "plain";
  w.start();
  // Written as another program would: percent escapes, an http URL and a file that is gone.
  const std::string base = "file://" + w.outside.string();
  // Lines end in CRLF, as the uri-list format asks. %20 and %25 decode to a space and a percent
  // sign, giving "my file 100%.txt".
  const QByteArray uris = QByteArray::fromStdString(
      base + "/my%20file%20100%25.txt\r\nhttp://example.com/page.txt\r\n" + base +
      "/missing.txt\r\n" + base + "/plain.txt\r\n");
  QMimeData data;
  data.setData(QStringLiteral("text/uri-list"), uris);
  // All four addresses get through Qt's parsing, so leaving out the web page and the missing file
  // is up to the program.
  ASSERT_EQ(data.urls().size(), 4);

  // With a width of 1100, x 900 lies in the right half and x 200 in the left.
  const QPoint over_right(900, 300), over_left(200, 300);
  QDragEnterEvent enter(over_left, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                        Qt::NoModifier);
  // sendEvent returns after the event has been handled, so the answer and the state can be checked
  // without waiting.
  QApplication::sendEvent(w.top(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
  EXPECT_TRUE(w.state().drop.file_hover);
  // The drag entered over the left panel; moving it to the right one before the drop shows that
  // the last position decides the target.
  QDragMoveEvent move(over_right, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                      Qt::NoModifier);
  QApplication::sendEvent(w.top(), &move);
  EXPECT_TRUE(move.isAccepted());
  QDropEvent drop(QPointF(over_right), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                  Qt::NoModifier);
  QApplication::sendEvent(w.top(), &drop);
  EXPECT_TRUE(drop.isAccepted());

  // The drop returns before the result is known to be listed, so the test waits for the panel to
  // show both names.
  ASSERT_TRUE(wait_for([&] {
    return lists(w.state().panel(RIGHT), "my file 100%.txt") &&
           lists(w.state().panel(RIGHT), "plain.txt");
  }));
  EXPECT_EQ(read(w.right / "my file 100%.txt"), "spaces");
  EXPECT_EQ(read(w.right / "plain.txt"), "plain");
  EXPECT_FALSE(fs::exists(w.right / "missing.txt"));
  EXPECT_FALSE(fs::exists(w.right / "page.txt"));
  EXPECT_TRUE(fs::is_empty(w.left));
  EXPECT_FALSE(w.state().drop.file_hover);

  // A drag that carries no files is left to the widgets.
  QMimeData text;
  text.setText(QStringLiteral("just words"));
  QDragEnterEvent words(over_left, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  // The flag was false after the drop above, so a true value here could only come from this enter
  // event.
  QApplication::sendEvent(w.top(), &words);
  EXPECT_FALSE(w.state().drop.file_hover);
}

TEST(WindowDrop, MarkedRowsDraggedOntoTheRightPanelAreCopiedWithALabelFollowing) {
  Window w;
  std::ofstream(w.left / "a.txt") << "a";
  std::ofstream(w.left / "b.txt") << "b";
  std::ofstream(w.left / "c.txt") << "c";
  w.start();
  // Row 0 is "..", so rows 1 and 2 are a.txt and b.txt; c.txt in row 3 stays unmarked.
  w.window->deliver(msg::Panel{LEFT, panel::msg::RowRightClicked{1}});
  w.window->deliver(msg::Panel{LEFT, panel::msg::RowRightClicked{2}});
  ASSERT_EQ(w.state().panel(LEFT).selection.marked.size(), 2u);

  // Mouse events go to the native window rather than to a widget, so Qt finds the widget under the
  // pointer itself and positions are in the top widget's coordinates.
  QWindow* handle = w.top()->windowHandle();
  ASSERT_NE(handle, nullptr);
  auto* list = w.window->view()->content()->panel(0)->file_list()->list();
  // The first window of the process lays itself out once more after showing (its fonts come
  // in): the rows are found where the list settles.
  for (int same = 0, last = -1, tries = 0; same < 5 && tries < 200; ++tries) {
    // A changed y sets the count back to 0. Five equal readings in a row, about 50 ms, end the
    // loop; 200 tries, about 2 s, bound it.
    QTest::qWait(10);
    const int y = list->mapTo(w.top(), QPoint(0, 0)).y();
    same = y == last ? same + 1 : 0;
    last = y;
  }
  // Row 1 (a.txt) of the left list: rows are 19 px high, ".." is row 0.
  const QPoint row = list->mapTo(w.top(), QPoint(40, 19 + 9));
  // The y offset 28 falls inside row 1, which spans 19 to 37. The press alone only arms the drag.
  QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, row);
  EXPECT_EQ(w.state().drop.row_drag.phase, RowDragPhase::Armed);
  QTest::mouseMove(handle, row + QPoint(2, 0));
  QTest::mouseMove(handle, row + QPoint(300, 40));
  const QPoint target(850, row.y() + 60);
  QTest::mouseMove(handle, target);
  EXPECT_TRUE(w.state().drop.row_drag.dragging);
  QCoreApplication::processEvents();
  // The label is found by its object name, and findChild gives null when there is none.
  auto* label = w.window->view()->content()->findChild<QLabel*>(QStringLiteral("dragLabel"));
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->isVisible());
  EXPECT_EQ(label->text(), QStringLiteral("Dragging 2 files…"));
  // The pointer's position is in the top widget's coordinates but the label's is compared in the
  // content's, so it is mapped before the offset of 16 px each way is added.
  const QPoint at = w.window->view()->content()->mapFrom(w.top(), target);
  EXPECT_EQ(label->pos(), at + QPoint(16, 16));

  // The drag state is back to idle as soon as the release is handled, while the copies are waited
  // for.
  QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, target);
  EXPECT_EQ(w.state().drop.row_drag.phase, RowDragPhase::Idle);
  ASSERT_TRUE(wait_for([&] {
    return lists(w.state().panel(RIGHT), "a.txt") && lists(w.state().panel(RIGHT), "b.txt");
  }));
  EXPECT_EQ(read(w.right / "b.txt"), "b");
  // The file was never marked, so its absence shows that only the marked rows were copied.
  EXPECT_FALSE(fs::exists(w.right / "c.txt"));
  EXPECT_TRUE(w.state().panel(LEFT).selection.marked.empty());
  // Pending events run first so that the label can catch up with the state. The pointer from above
  // is used again, so the label must be hidden after a drag, not deleted.
  QCoreApplication::processEvents();
  EXPECT_FALSE(label->isVisible());
}

}  // namespace
}  // namespace plimbar::app
