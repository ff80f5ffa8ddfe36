/*
 * Turns a ThemeSpec into the application-wide Qt style and palette, and asks the desktop portal
 * over D-Bus for the preferred colour scheme. apply_theme starts from a base palette picked by the
 * dark flag, then lays the spec's optional background and accent over it. desktop_color_scheme is
 * separate from that path: it does one blocking read and keeps the answer for the whole process, a
 * missing one included.
 */
#include "window/theme.hpp"

#include <QApplication>
#include <QColor>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <mutex>

namespace plimbar::window {

namespace {

QColor to_qcolor(const app::ThemeColor& c) {
  return QColor::fromRgbF(c.r, c.g, c.b, c.a);
}

std::optional<std::uint32_t> read_portal() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusInterface portal(QStringLiteral("org.freedesktop.portal.Desktop"),
                        QStringLiteral("/org/freedesktop/portal/desktop"),
                        QStringLiteral("org.freedesktop.portal.Settings"), bus);
  if (!portal.isValid()) return std::nullopt;
  // A portal that does not answer at once must not hold the window back.
  portal.setTimeout(2000);
  QDBusReply<QDBusVariant> reply =
      portal.call(QStringLiteral("ReadOne"), QStringLiteral("org.freedesktop.appearance"),
                  QStringLiteral("color-scheme"));
  if (!reply.isValid()) return std::nullopt;
  QVariant value = reply.value().variant();
  // One further variant layer is peeled off if present; left in place, it would fail the type
  // check below.
  if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  // toUInt also converts strings and signed numbers, so the type check is what limits the answer
  // to a real unsigned integer.
  if (!ok || value.typeId() != QMetaType::UInt) return std::nullopt;
  return scheme;
}

QPalette standard_palette(bool dark) {
  if (!dark) return QApplication::style()->standardPalette();
  QPalette p;
  const QColor window(0x2b, 0x2b, 0x2e), base(0x1f, 0x1f, 0x22), text(0xe6, 0xe6, 0xe6);
  const QColor button(0x35, 0x35, 0x39), disabled(0x80, 0x80, 0x80);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Mid, QColor(0x45, 0x45, 0x4a));
  p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
  p.setColor(QPalette::Light, QColor(0x50, 0x50, 0x55));
  p.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xc8));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(0x6c, 0xb0, 0xf5));
  // The calls above set a role in every colour group, so this override of the Disabled group has
  // to come after them.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabled);
  return p;
}

}  // namespace

std::optional<std::uint32_t> desktop_color_scheme() {
  static std::once_flag once;
  static std::optional<std::uint32_t> answer;
  std::call_once(once, [] { answer = read_portal(); });
  return answer;
}

void apply_theme(const app::ThemeSpec& spec) {
  // The style goes first because the light palette is taken from whatever style is current.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p = standard_palette(spec.dark);
  if (spec.background) {
    p.setColor(QPalette::Window, to_qcolor(*spec.background));
    // A factor of 115 makes the base 15 percent brighter than the window in a dark theme; 100
    // leaves the colour unchanged.
    p.setColor(QPalette::Base, to_qcolor(*spec.background).lighter(spec.dark ? 115 : 100));
  }
  if (spec.accent) p.setColor(QPalette::Highlight, to_qcolor(*spec.accent));
  QApplication::setPalette(p);
}

}  // namespace plimbar::window
