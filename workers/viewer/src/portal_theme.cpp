/*
 * Reads the colour scheme with one blocking call on the session bus and reduces the reply to a
 * bool, which desktop_prefers_dark remembers for the process.
 */
#include "portal_theme.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

namespace plimbar::viewer {

bool ask_portal_prefers_dark(std::chrono::milliseconds timeout) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return true;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"),
      QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("ReadOne"));
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(timeout.count()));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return true;
  QVariant value = reply.arguments().front();
  // ReadOne answers a variant; unwrap it (and a second level some portals add).
  for (int i = 0; i < 2 && value.canConvert<QDBusVariant>() &&
                  value.metaType() == QMetaType::fromType<QDBusVariant>();
       ++i)
    value = value.value<QDBusVariant>().variant();
  // The type must match exactly, without conversion: a string or signed integer counts as no
  // answer.
  if (value.metaType() != QMetaType::fromType<uint>()) return true;
  // Only 2 gives false; 0, 1 and unknown values mean dark.
  return value.toUInt() != 2;
}

bool desktop_prefers_dark() {
  // Initialised once even if threads race; later changes of the setting are not noticed.
  static const bool dark = ask_portal_prefers_dark();
  return dark;
}

}  // namespace plimbar::viewer
