// A stand-in for the settings portal: answers ReadOne("org.freedesktop.appearance",
// "color-scheme") with the number given on the command line, wrapped in a variant; with "text"
// it answers a string instead, and with "hang" it never answers in time. Runs until killed.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QThread>

#include <cstdio>

class Settings : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  explicit Settings(QVariant answer) : answer_(std::move(answer)) {}

 public slots:
  QDBusVariant ReadOne(const QString& ns, const QString& key) {
    if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
      return QDBusVariant(QVariant(QStringLiteral("unknown")));
    if (answer_ == QVariant(QStringLiteral("hang"))) QThread::sleep(3);
    return QDBusVariant(answer_);
  }

 private:
  QVariant answer_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString arg = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("0");
  QVariant answer = arg == QLatin1String("text")   ? QVariant(QStringLiteral("dark"))
                    : arg == QLatin1String("hang") ? QVariant(QStringLiteral("hang"))
                                                   : QVariant(static_cast<uint>(arg.toUInt()));
  Settings settings(answer);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &settings,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "portal stub: cannot register\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}

#include "portal_stub.moc"
