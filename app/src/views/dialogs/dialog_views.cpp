#include "views/dialogs/dialog_views.hpp"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <type_traits>
#include <variant>

#include "i18n/localizer.hpp"

namespace plimbar::ui::dialogs {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// The frame every dialog shares: a box with a column of contents over a row of buttons.
struct Frame {
  QWidget* box;
  QVBoxLayout* layout;
  QHBoxLayout* buttons;
};

Frame frame(QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("alertBox"));
  box->setAttribute(Qt::WA_StyledBackground);
  box->setStyleSheet(
      QStringLiteral("QWidget#alertBox { background: palette(window); "
                     "border: 1px solid palette(mid); border-radius: 6px; }"));
  return {box, new QVBoxLayout(box), new QHBoxLayout};
}

void add_button(const Frame& f, const std::string& text, cmd::Command command,
                const SendCommand& send) {
  auto* b = new QPushButton(q(text), f.box);
  QObject::connect(b, &QPushButton::clicked, f.box, [send, command] { send(command); });
  f.buttons->addWidget(b);
}

}  // namespace

QWidget* alert_view(QWidget* parent, const app::AlertDialog& alert, const SendCommand& send) {
  Frame f = frame(parent);
  auto* title = new QLabel(q(alert.title), f.box);
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  f.layout->addWidget(title);
  auto* body = new QLabel(q(alert.body), f.box);
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  f.layout->addWidget(body);
  add_button(f, i18n::tr("button-ok"), cmd::CommandId::Escape, send);
  f.layout->addLayout(f.buttons);
  return f.box;
}

QWidget* quit_confirm_view(QWidget* parent, const app::QuitConfirmDialog& quit,
                           const SendCommand& send) {
  Frame f = frame(parent);
  f.layout->addWidget(new QLabel(q(i18n::tr("quit-title")), f.box));
  f.layout->addWidget(new QLabel(q(quit.job_label), f.box));
  f.layout->addWidget(new QLabel(q(i18n::tr("quit-note")), f.box));
  add_button(f, i18n::tr("quit-wait"), cmd::CommandId::Escape, send);
  f.layout->addLayout(f.buttons);
  return f.box;
}

QWidget* dialog_view(QWidget* parent, const app::Dialog& dialog, const SendCommand& send) {
  return std::visit(
      [&](const auto& d) -> QWidget* {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, app::AlertDialog>)
          return alert_view(parent, d, send);
        else if constexpr (std::is_same_v<T, app::QuitConfirmDialog>)
          return quit_confirm_view(parent, d, send);
        else
          static_assert(sizeof(T) == 0, "every dialog kind has a view");
      },
      dialog);
}

}  // namespace plimbar::ui::dialogs
