// The main program: prepares the process (settings, logging, credential store, single-instance
// guard, panic hook, crash handler, window settings, fonts) and runs the window until it closes.
// Settings come first because logging takes its level from them; everything after logging
// reports through it, and the single-instance guard decides before any window exists whether
// this process shows one. Command-line arguments are ignored.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app_startup.hpp"
#include "app/app_state.hpp"
#include "config/config.hpp"
#include "keychain/keychain.hpp"
#include "runtime/crash_report.hpp"
#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"
#include "single_instance/single_instance.hpp"
#include "ui_widgets/fonts.hpp"
#include "window/app_window.hpp"

namespace {

using namespace plimbar;

constexpr std::string_view TARGET = "plimbar";

// What a failure of the toolkit writes first, before the chain of its causes.
constexpr const char* GUI_FAILED = "Error: GUI application failed\n\nCaused by:\n";

// While the toolkit starts, what its window-system layer reported, and whether a fatal message
// of it is a start that failed (a display that cannot be reached, no usable platform) rather
// than a crash: the toolkit would end the process with abort() and leave a crash report.
std::atomic<bool> g_toolkit_starting = false;
std::string g_platform_warnings;  // touched by the main thread only, while starting

// The toolkit's fatal message at start becomes the error chain on standard error and status 1:
// its own text, then the window-system warnings that led to it.
[[noreturn]] void toolkit_start_failed(const std::string& text) {
  runtime::flush_logging_before_exit();
  std::string chain = GUI_FAILED;
  std::string causes = text;
  while (!causes.empty() && causes.back() == '\n')
    causes.pop_back();
  causes += g_platform_warnings;
  // Each line indented under the heading; blank lines are left out.
  for (std::size_t start = 0; start < causes.size();) {
    const std::size_t end = std::min(causes.find('\n', start), causes.size());
    if (end > start) chain += "    " + causes.substr(start, end - start) + "\n";
    start = end + 1;
  }
  std::fputs(chain.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

void toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  runtime::ToolkitMessage kind = runtime::ToolkitMessage::Debug;
  switch (type) {
    case QtDebugMsg:
      kind = runtime::ToolkitMessage::Debug;
      break;
    case QtInfoMsg:
      kind = runtime::ToolkitMessage::Info;
      break;
    case QtWarningMsg:
      kind = runtime::ToolkitMessage::Warning;
      break;
    case QtCriticalMsg:
      kind = runtime::ToolkitMessage::Critical;
      break;
    case QtFatalMsg:
      kind = runtime::ToolkitMessage::Fatal;
      break;
  }
  const std::string category = context.category != nullptr ? context.category : "default";
  runtime::log_toolkit_message(kind, category, text.toStdString());
  if (!g_toolkit_starting) return;
  if (kind == runtime::ToolkitMessage::Fatal) toolkit_start_failed(text.toStdString());
  if (kind == runtime::ToolkitMessage::Warning && category.starts_with("qt.qpa"))
    g_platform_warnings += "\n" + text.toStdString();
}

// A window system to talk to: without one the toolkit would abort instead of failing.
std::optional<std::string> missing_display() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0') return std::nullopt;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0'))
    return std::nullopt;
  return "no display server to connect to (neither DISPLAY nor WAYLAND_DISPLAY is set)";
}

// SIGTERM and SIGINT ask the window to close, as its close button does.
int g_signal_pipe[2] = {-1, -1};
void on_terminate_signal(int) {
  const char b = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
}

int run_window(const config::Config& config) {
  // The toolkit sees no arguments of ours: argv[0] alone.
  static char program_name[] = "plimbar";
  static char* qt_argv[] = {program_name, nullptr};
  int qt_argc = 1;
  g_toolkit_starting = true;
  QApplication application(qt_argc, qt_argv);
  g_toolkit_starting = false;
  g_platform_warnings.clear();
  QApplication::setApplicationName(QStringLiteral("plimbar"));
  QApplication::setOrganizationDomain(QStringLiteral("plimbar.org"));
  QGuiApplication::setDesktopFileName(QStringLiteral("org.plimbar.Plimbar"));

  // Fonts.
  if (!ui_widgets::load_embedded_fonts())
    runtime::log_warn(TARGET, "built-in fonts could not be registered");

  const auto settings = window::window_settings_for(config.window_width, config.window_height);
  // The local store and the blocking pool are fetched here, once, and reach everything else
  // through the application state.
  auto [state, first] =
      app::App::init(app::InitOptions::for_program(), app::Services::of_process());
  window::AppWindow window(std::move(state), std::move(first), settings,
                           runtime::is_packaged_run());

  std::optional<QSocketNotifier> signal_notifier;
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    signal_notifier.emplace(g_signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&*signal_notifier, &QSocketNotifier::activated, &window, [&window] {
      char buf[16];
      while (::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
      }
      window.deliver(app::msg::CloseRequested{});
    });
    struct sigaction sa {};
    sa.sa_handler = on_terminate_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  }

  window.show();
  const int status = QApplication::exec();
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  return status;
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  // 1. Settings (a warning here comes before the log pipeline and is not recorded).
  const config::Config config = config::Config::load(runtime::config_path());
  // 2. Logging.
  std::optional<runtime::LoggingGuard> logging(
      runtime::init_logging(config.log_level, config.quiet_ui_logs));
  qInstallMessageHandler(toolkit_message);
  // 3. Credential store.
  keychain::register_credential_store();
  // 4. Single-instance guard.
  if (config.single_instance && runtime::is_packaged_run()) {
    single_instance::GuardOutcome outcome = single_instance::single_instance_guard();
    if (outcome.kind == single_instance::GuardOutcome::Kind::Exit) {
      runtime::log_info(TARGET, "exiting: another instance owns the window");
      logging.reset();
      return 0;
    }
    if (outcome.kind == single_instance::GuardOutcome::Kind::Listening && outcome.listener)
      single_instance::store_pending_listener(std::move(*outcome.listener));
  }
  // 5. Panic hook.
  runtime::install_panic_hook();
  // 6, 7. The native crash handler, unless a debugger is attached.
  bool crash_handler = false;
  if (app::debugger_attached()) {
    runtime::log_info(TARGET, "debugger attached; native crash handler not installed");
  } else if (auto folder = runtime::crash_dir()) {
    if (auto installed = runtime::install_native_crash_handler(*folder); installed) {
      crash_handler = true;
    } else {
      runtime::log_warn(TARGET, "could not install native crash handler",
                        {{"error", installed.error()}});
    }
  }
  // 8.
  runtime::log_info(TARGET, "starting plimbar");
  // 9 to 11. Window settings, fonts and the event loop.
  int status = 0;
  if (auto missing = missing_display()) {
    std::fprintf(stderr, "%s    %s\n", GUI_FAILED, missing->c_str());
    status = 1;
  } else {
    status = run_window(config) == 0 ? 0 : 1;
    if (status != 0) std::fprintf(stderr, "Error: GUI application failed\n");
  }
  // 12.
  if (crash_handler) runtime::detach_native_crash_handler();
  logging.reset();
  return status;
}
