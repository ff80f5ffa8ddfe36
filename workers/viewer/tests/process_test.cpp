// The viewer as a process: its exit on the end of standard input, without a display, and the
// theme question against a settings portal on a private session bus.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "portal_theme.hpp"
#include "test_dir.hpp"

namespace plimbar::viewer {
namespace {

QProcessEnvironment base_env(const TestDir& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), QString::fromStdString(home.path().string()));
  env.remove(QStringLiteral("XDG_CONFIG_HOME"));
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  return env;
}

TEST(ViewerProcess, StandardInputAtEndOfFileEndsItAtOnce) {
  TestDir home;
  QProcess p;
  QProcessEnvironment env = base_env(home);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  p.setProcessEnvironment(env);
  p.setStandardInputFile(QProcess::nullDevice());
  p.start(QStringLiteral(VIEWER_BIN), {QStringLiteral(VIEWER_BIN)});
  ASSERT_TRUE(p.waitForFinished(10'000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);
}

TEST(ViewerProcess, NoDisplayIsAnErrorWithStatusOne) {
  TestDir home;
  QProcess p;
  QProcessEnvironment env = base_env(home);
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM"})
    env.remove(QString::fromLatin1(v));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(VIEWER_BIN), {QStringLiteral("/etc/hostname")});
  ASSERT_TRUE(p.waitForStarted());
  // Standard input stays open, so only the missing display can end it.
  ASSERT_TRUE(p.waitForFinished(10'000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 1);
  EXPECT_TRUE(p.readAllStandardError().startsWith("Error: "));
  // An X display number nobody listens on is the same.
  QProcess q;
  env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":987"));
  q.setProcessEnvironment(env);
  q.start(QStringLiteral(VIEWER_BIN), {});
  ASSERT_TRUE(q.waitForFinished(10'000));
  EXPECT_EQ(q.exitCode(), 1);
  EXPECT_TRUE(q.readAllStandardError().startsWith("Error: "));
  // A display over the network is left to the toolkit; its failure still ends with status 1.
  QProcess r;
  env.insert(QStringLiteral("DISPLAY"), QStringLiteral("127.0.0.1:87"));
  r.setProcessEnvironment(env);
  r.start(QStringLiteral(VIEWER_BIN), {});
  ASSERT_TRUE(r.waitForFinished(20'000));
  EXPECT_EQ(r.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_TRUE(r.readAllStandardError().contains("Error: "));
}

// A private session bus for this test, and the portal stand-in on it.
class PrivateBus {
 public:
  PrivateBus() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address")});
    if (daemon_.waitForReadyRead(10'000)) address_ = daemon_.readLine().trimmed();
  }
  ~PrivateBus() {
    stop_portal();
    daemon_.kill();
    daemon_.waitForFinished();
  }
  const QByteArray& address() const { return address_; }
  bool start_portal(const QString& answer) {
    stop_portal();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(address_));
    portal_.setProcessEnvironment(env);
    portal_.start(QStringLiteral(PORTAL_STUB_BIN), {answer});
    return portal_.waitForReadyRead(10'000) && portal_.readLine().trimmed() == "ready";
  }
  void stop_portal() {
    if (portal_.state() != QProcess::NotRunning) {
      portal_.kill();
      portal_.waitForFinished();
    }
  }

 private:
  QProcess daemon_;
  QProcess portal_;
  QByteArray address_;
};

TEST(PortalTheme, AnswersOfTheSettingsPortal) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
  // The session bus connection is made on first use, after this.
  qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address());
  EXPECT_TRUE(ask_portal_prefers_dark()) << "no portal on the bus";
  const struct {
    const char* answer;
    bool dark;
  } cases[] = {{"2", false}, {"1", true}, {"0", true}, {"text", true}, {"hang", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(bus.start_portal(QString::fromLatin1(c.answer))) << c.answer;
    // A portal that never answers is given up after the time-out.
    EXPECT_EQ(ask_portal_prefers_dark(std::chrono::milliseconds(300)), c.dark) << c.answer;
  }
}

}  // namespace
}  // namespace plimbar::viewer
