#include "viewer_main.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <QApplication>
#include <QGuiApplication>

#include "portal_theme.hpp"
#include "render_link.hpp"
#include "ui_widgets/fonts.hpp"
#include "viewer_app.hpp"
#include "viewer_flags.hpp"
#include "viewer_window.hpp"

namespace plimbar::viewer {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Connects to a local socket path (a leading '@' names an abstract socket).
bool unix_socket_reachable(const std::string& path) {
  if (path.empty()) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t len = std::min(path.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path, path.data(), len);
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const auto size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (path[0] == '@' ? 0 : 1));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0;
  close(fd);
  return ok;
}

bool x11_reachable(const std::string& display) {
  // ":N" or "unix:N" (with an optional ".screen"): the local socket; "host:N" is left to the
  // toolkit, which reports a failure itself.
  const auto colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return true;
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty()) return false;
  return unix_socket_reachable("/tmp/.X11-unix/X" + number) ||
         unix_socket_reachable("@/tmp/.X11-unix/X" + number);
}

bool wayland_reachable(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/') return unix_socket_reachable(name);
  const std::string runtime = env_or_empty("XDG_RUNTIME_DIR");
  return !runtime.empty() && unix_socket_reachable(runtime + "/" + name);
}

// The toolkit ends the process with abort() when its platform cannot start (a display that
// refuses the connection after the check above passed, a missing platform plugin). Its fatal
// message becomes the "Error: " line and status 1 instead.
void on_qt_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "Error: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

void stdin_watchdog() {
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // The output segments of requests under way would outlive the process otherwise; the
  // plugins themselves end with it through their parent-death signal.
  unlink_live_render_segments();
  std::_Exit(0);
}

std::optional<std::string> display_problem() {
  const std::string platform = env_or_empty("QT_QPA_PLATFORM");
  // A platform that needs no display server (offscreen, minimal, vnc, …) is the user's choice.
  if (!platform.empty() && platform.find("xcb") == std::string::npos &&
      platform.find("wayland") == std::string::npos)
    return std::nullopt;
  if (!env_or_empty("WAYLAND_SOCKET").empty()) return std::nullopt;
  const std::string wayland = env_or_empty("WAYLAND_DISPLAY");
  const std::string x11 = env_or_empty("DISPLAY");
  if (wayland.empty() && x11.empty())
    return "no display: none of WAYLAND_DISPLAY, WAYLAND_SOCKET and DISPLAY is set";
  if (wayland_reachable(wayland) || x11_reachable(x11)) return std::nullopt;
  return "no display: cannot connect to " +
         (x11.empty() ? "the Wayland display " + wayland : "the X display " + x11);
}

int viewer_main(int argc, char** argv) {
  std::thread(stdin_watchdog).detach();
  // Segments of viewers of this user that were killed outright.
  remove_stale_render_segments();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  ViewerFlags flags = parse_viewer_args(args);
  flags.config_path = viewer_config_path_from_env();
  if (flags.config_path) flags.config = load_viewer_config(*flags.config_path);
  const WindowSize size = initial_window_size(flags.config);

  if (auto problem = display_problem()) {
    std::fprintf(stderr, "Error: %s\n", problem->c_str());
    return 1;
  }
  bool scale_ok = false;
  const double scale = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&scale_ok);
  if (!scale_ok || !(scale > 0)) qunsetenv("QT_SCALE_FACTOR");
  QGuiApplication::setDesktopFileName(QStringLiteral("org.plimbar.PlimbarViewer"));
  qInstallMessageHandler(on_qt_message);
  // The flags are the viewer's own: the toolkit sees only the program name, so that
  // "--plugin <path>" is never taken for the toolkit's plugin option (which tries to load it).
  static int qt_argc = 1;
  QApplication qt_app(qt_argc, argv);
  QApplication::setApplicationName(QStringLiteral("plimbar_viewer"));
  ui_widgets::load_embedded_fonts();

  auto [state, first] = ViewerApp::init(flags, [] { return desktop_prefers_dark(); });
  ViewerWindow window(std::move(state), std::move(first));
  window.setMinimumSize(static_cast<int>(MIN_WINDOW.width), static_cast<int>(MIN_WINDOW.height));
  window.setMaximumSize(static_cast<int>(MAX_WINDOW.width), static_cast<int>(MAX_WINDOW.height));
  window.resize(static_cast<int>(size.width), static_cast<int>(size.height));
  window.show();
  return QApplication::exec() == 0 ? 0 : 1;
}

}  // namespace plimbar::viewer
