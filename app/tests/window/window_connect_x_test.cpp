// A connection made from outside on the real program: the toolbar's Connect button clicked, the
// FTP form filled in by typing, its Connect button clicked; the new tab lists the loopback FTP
// server's folder. The form opens without a focused input, so the test clicks: where each
// control lies is read from the same window drawn offscreen with the same settings and plugins.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QToolBar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "net_testkit/servers.hpp"
#include "offscreen_window.hpp"
#include "qt_wait.hpp"
#include "ui_widgets/fonts.hpp"
#include "window/app_window.hpp"
#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace nm = network_msg;
using plimbar::testing::eventually;
using plimbar::testing::XSession;

// The centres of the controls the test clicks, in window coordinates.
struct Spots {
  QPoint toolbar_connect, ftp_choice, first_field, confirm;
  QSize window;
};

template <class T>
T* visible_named(QWidget* root, const QString& name) {
  for (auto* w : root->findChildren<T*>(name))
    if (w->isVisible()) return w;
  return nullptr;
}

// Draws the program's window offscreen from the session's settings and the build's plugins,
// opens the connection form on FTP and reads where the controls are.
std::optional<Spots> find_spots(const XSession& x, QSize size) {
  auto owned = offscreen_window(x, size);
  window::AppWindow& window = *owned;
  QWidget* view = window.view();
  Spots spots;
  spots.window = size;
  auto centre = [&](QWidget* w) { return w->mapTo(view, w->rect().center()); };
  QPushButton* toolbar = nullptr;
  for (auto* b : view->findChildren<QPushButton*>())
    if (b->text() == "Connect" && qobject_cast<QToolBar*>(b->parentWidget())) toolbar = b;
  if (toolbar == nullptr) return std::nullopt;
  spots.toolbar_connect = centre(toolbar);

  window.deliver(msg::Command{cmd::Command(cmd::CommandId::NetworkOpenConnection)});
  const auto* form = window.state().dialogs.current
                         ? std::get_if<dlg::Connect>(&*window.state().dialogs.current)
                         : nullptr;
  if (form == nullptr) return std::nullopt;
  std::size_t ftp = form->plugins.size();
  for (std::size_t i = 0; i < form->plugins.size(); ++i)
    if (form->plugins[i].first == "ftp") ftp = i;
  if (ftp == form->plugins.size()) return std::nullopt;
  const QString choice = QStringLiteral("connectPlugin%1").arg(ftp);
  if (!testing::wait_for([&] { return visible_named<QPushButton>(view, choice); }))
    return std::nullopt;
  spots.ftp_choice = centre(visible_named<QPushButton>(view, choice));

  window.deliver(msg::Dialog{dmsg::Network{nm::PluginSelected{ftp}}});
  if (!testing::wait_for([&] {
        auto* b = visible_named<QPushButton>(view, choice);
        return b != nullptr && b->property("suggested").toBool() &&
               visible_named<QLineEdit>(view, "connectField0") != nullptr;
      }))
    return std::nullopt;
  spots.first_field = centre(visible_named<QLineEdit>(view, "connectField0"));
  spots.confirm = centre(visible_named<QPushButton>(view, "connectConfirm"));
  return spots;
}

// "WIDTH=1100" and the like from `xdotool getwindowgeometry --shell`.
std::map<std::string, int> shell_values(const std::string& text) {
  std::map<std::string, int> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    if (const auto eq = line.find('='); eq != std::string::npos) {
      try {
        out[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
      } catch (const std::exception&) {
      }
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

TEST(WindowConnect, TheFtpFormFilledInFromOutsideOpensTheServerInANewTab) {
  if (!XSession::tools_present()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  auto server = net_testkit::start_ftp_server();
  if (!server) GTEST_SKIP() << "cannot run the FTP server here: " << server.error();
  std::ofstream(fs::path(server->root) / "served-file.txt") << "hello";

  XSession x;
  ASSERT_TRUE(x.start()) << x.why;
  const std::string win = x.xdotool("search --onlyvisible --pid " + std::to_string(x.pid()));
  const std::string id = win.substr(0, win.find('\n'));
  ASSERT_FALSE(id.empty());
  auto geometry = shell_values(x.xdotool("getwindowgeometry --shell " + id));
  ASSERT_GT(geometry["WIDTH"], 0);
  auto spots = find_spots(x, QSize(geometry["WIDTH"], geometry["HEIGHT"]));
  ASSERT_TRUE(spots) << "the connection form did not draw offscreen";

  auto click = [&](QPoint p) {
    x.xdotool("windowfocus --sync " + id);
    x.xdotool("mousemove --window " + id + " " + std::to_string(p.x()) + " " +
              std::to_string(p.y()) + " click 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  };
  click(spots->toolbar_connect);
  click(spots->ftp_choice);
  click(spots->first_field);
  // Host, port, user and password, one field after the other.
  x.type("127.0.0.1");
  x.key("Tab ctrl+a");
  x.type(std::to_string(server->port));
  x.key("Tab ctrl+a");
  x.type(server->user);
  x.key("Tab");
  x.type(server->password);
  click(spots->confirm);

  // The new tab is the server's root, where the served file lies.
  EXPECT_TRUE(eventually([&] { return x.logged("folder listed path=/ entries=1"); }))
      << x.log_text();
  EXPECT_FALSE(x.logged("alert-connection-failed"));
}

}  // namespace
}  // namespace plimbar::app
