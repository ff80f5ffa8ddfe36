// A connection made on the real widgets: the toolbar's Connect button, the form's inputs typed
// into, its Connect button clicked; the new tab lists the loopback FTP server's file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "config/config.hpp"
#include "net_testkit/servers.hpp"
#include "window/app_window.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;

// Polls `done` and runs the Qt event loop between checks, since the window can only react to
// clicks and finished work while events are processed. The condition is tested before the clock,
// so one that already holds returns true at once. The limit is read only between rounds, so a slow
// event handler can overrun it.
bool wait_for(const std::function<bool()>& done, int limit_ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Hidden widgets with the same name are passed over. The null result when none is visible lets a
// caller use this as a `wait_for` condition until the form appears.
template <class T>
T* find_named(QWidget* root, const QString& name) {
  for (auto* w : root->findChildren<T*>(name))
    if (w->isVisible()) return w;
  return nullptr;
}

TEST(WindowConnect, TheFtpFormTypedAndConfirmedOpensTheServerInANewTab) {
  auto server = net_testkit::start_ftp_server();
  if (!server) GTEST_SKIP() << "cannot run the FTP server here: " << server.error();
  // Written before the connection is made, so the first listing of the server's root already holds
  // it.
  std::ofstream(fs::path(server->root) / "served-file.txt") << "hello";

  net_testkit::TempDir tree;
  const fs::path root = tree.path();
  ::setenv("HOME", root.c_str(), 1);
  fs::create_directories(root / "left");
  fs::create_directories(root / "right");
  fs::create_directories(root / "bin" / "plugins");
  // The plugin folder is built by hand with a link to this one plugin.
  fs::create_directory_symlink(fs::path(PLIMBAR_PLUGIN_DIR) / "ftpbridge",
                               root / "bin" / "plugins" / "ftpbridge");
  config::Config c = config::Config::defaults();
  c.left_tabs = {(root / "left").string()};
  c.right_tabs = {(root / "right").string()};
  c.auto_check_updates = false;
  const fs::path settings = root / "conf" / "config.toml";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << config::render_config(c);
  InitOptions o;
  o.settings_path = settings;
  o.plugin_dir = root / "bin";
  o.user_plugins_dir = root / "user-plugins";
  auto [app, first] = App::init(o);
  auto window = std::make_unique<AppWindow>(std::move(app), std::move(first),
                                            window_settings_for(1100, 720), false);
  window->show();
  const App& state = window->state();
  // `state` is a reference, so each poll sees the window's current state.
  ASSERT_TRUE(wait_for([&] { return !state.panel(LEFT).loading; }));

  QPushButton* connect_button = nullptr;
  // The text alone could match a button elsewhere in the window, so the parent must be a toolbar
  // too.
  for (auto* b : window->view()->findChildren<QPushButton*>())
    if (b->text() == "Connect" && qobject_cast<QToolBar*>(b->parentWidget())) connect_button = b;
  ASSERT_NE(connect_button, nullptr);
  QTest::mouseClick(connect_button, Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return find_named<QLineEdit>(window->view(), "connectField0"); }));

  // The order is that of the fields: index 0 goes into `connectField0`, the password at index 3
  // into `connectField3`.
  const std::vector<std::string> values = {"127.0.0.1", std::to_string(server->port), server->user,
                                           server->password};
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto* input = find_named<QLineEdit>(window->view(), QStringLiteral("connectField%1").arg(i));
    ASSERT_NE(input, nullptr) << i;
    // Typing replaces a selection, so text already in the field does not mix with the value.
    input->selectAll();
    QTest::keyClicks(input, QString::fromStdString(values[i]));
  }
  auto* confirm = find_named<QPushButton>(window->view(), "connectConfirm");
  ASSERT_NE(confirm, nullptr);
  QTest::mouseClick(confirm, Qt::LeftButton);

  ASSERT_TRUE(wait_for([&] {
    // The active side is read again on each poll.
    const auto& p = state.panel(state.active_side);
    return std::any_of(p.entries.begin(), p.entries.end(),
                       [](const auto& e) { return e.name == "served-file.txt"; });
  })) << state.panel(state.active_side).error.value_or("still loading");
  EXPECT_FALSE(state.dialog);
  // One tab came from `left_tabs`, the second is the connection's.
  EXPECT_EQ(state.tab_list(LEFT).size(), 2u);
  // `state` must not be used after this.
  window.reset();
}

}  // namespace
}  // namespace plimbar::app
