#include "views/dialogs/dialog_views.hpp"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <type_traits>
#include <variant>

#include "i18n/localizer.hpp"
#include "views/dialogs/command_output_view.hpp"
#include "views/dialogs/file_dialog_views.hpp"
#include "views/dialogs/network_dialog_views.hpp"
#include "views/dialogs/update_view.hpp"

namespace plimbar::ui::dialogs {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// A column of contents over a right-aligned row of buttons.
struct Body {
  QWidget* box;
  QVBoxLayout* layout;
  QHBoxLayout* buttons;
};

Body body(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  return {box, layout, buttons};
}

void add_button(const Body& b, const std::string& text, app::DialogMessage message,
                const SendDialog& send) {
  auto* button = new QPushButton(q(text), b.box);
  QObject::connect(button, &QPushButton::clicked, b.box, [send, message] { send(message); });
  b.buttons->addWidget(button);
}

}  // namespace

QWidget* alert_view(QWidget* parent, const app::dlg::Alert& alert, const SendDialog& send) {
  Body b = body(parent);
  auto* title = new QLabel(q(alert.title), b.box);
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  b.layout->addWidget(title);
  auto* text = new QLabel(q(alert.body), b.box);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  b.layout->addWidget(text);
  add_button(b, i18n::tr("button-ok"), app::dmsg::Close{}, send);
  b.layout->addLayout(b.buttons);
  return dialog_card(parent, b.box);
}

QWidget* quit_confirm_view(QWidget* parent, const app::dlg::QuitConfirm& quit,
                           const SendDialog& send) {
  Body b = body(parent);
  b.layout->addWidget(new QLabel(q(i18n::tr("quit-title")), b.box));
  b.layout->addWidget(new QLabel(q(quit.job_label), b.box));
  b.layout->addWidget(new QLabel(q(i18n::tr("quit-note")), b.box));
  add_button(b, i18n::tr("quit-wait"), app::dmsg::Cancel{}, send);
  b.layout->addLayout(b.buttons);
  return dialog_card(parent, b.box);
}

std::optional<app::DialogKind> resizable_kind(const app::Dialog& dialog) {
  if (std::holds_alternative<app::dlg::Search>(dialog)) return app::DialogKind::Search;
  if (std::holds_alternative<app::dlg::Synchronize>(dialog)) return app::DialogKind::Synchronize;
  if (std::holds_alternative<app::dlg::MultiRename>(dialog)) return app::DialogKind::MultiRename;
  if (std::holds_alternative<app::dlg::Settings>(dialog)) return app::DialogKind::Settings;
  return std::nullopt;
}

QWidget* dialog_view(QWidget* parent, const app::Dialog& dialog,
                     const std::map<std::string, config::DialogSize>& sizes,
                     const SendDialog& send) {
  if (auto kind = resizable_kind(dialog)) {
    // The body of each resizable dialog comes with its own view.
    return new ResizableHost(
        parent, *kind, sizes, [](QWidget* p) { return new QWidget(p); }, send);
  }
  if (const auto* alert = std::get_if<app::dlg::Alert>(&dialog))
    return alert_view(parent, *alert, send);
  if (const auto* quit = std::get_if<app::dlg::QuitConfirm>(&dialog))
    return quit_confirm_view(parent, *quit, send);
  if (const auto* conflict = std::get_if<app::dlg::Conflict>(&dialog))
    return conflict_view(parent, *conflict, send);
  if (const auto* connect = std::get_if<app::dlg::Connect>(&dialog))
    return connect_view(parent, *connect, send);
  if (const auto* shares = std::get_if<app::dlg::NetworkShares>(&dialog))
    return network_shares_view(parent, *shares, send);
  if (const auto* bookmarks = std::get_if<app::dlg::Bookmarks>(&dialog))
    return bookmarks_view(parent, *bookmarks, send);
  if (const auto* password = std::get_if<app::dlg::Password>(&dialog))
    return password_view(parent, *password, send);
  if (const auto* mkdir = std::get_if<app::dlg::Mkdir>(&dialog))
    return mkdir_view(parent, *mkdir, send);
  if (const auto* rename = std::get_if<app::dlg::Rename>(&dialog))
    return rename_view(parent, *rename, send);
  if (const auto* rename_conflict = std::get_if<app::dlg::RenameConflict>(&dialog))
    return rename_conflict_view(parent, *rename_conflict, send);
  if (const auto* del = std::get_if<app::dlg::Delete>(&dialog))
    return delete_view(parent, *del, send);
  if (const auto* copy = std::get_if<app::dlg::CopyMove>(&dialog))
    return copy_move_view(parent, *copy, send);
  if (const auto* attributes = std::get_if<app::dlg::Attributes>(&dialog))
    return attributes_view(parent, *attributes, send);
  if (const auto* update = std::get_if<app::dlg::UpdateAvailable>(&dialog))
    return update_view(parent, *update, send);
  if (const auto* output = std::get_if<app::dlg::CommandOutput>(&dialog))
    return command_output_view(parent, *output, send);
  // A dialog whose view is not drawn yet: its card with a way out.
  Body b = body(parent);
  add_button(b, i18n::tr("button-cancel"), app::dmsg::Cancel{}, send);
  b.layout->addLayout(b.buttons);
  return dialog_card(parent, b.box);
}

}  // namespace plimbar::ui::dialogs
