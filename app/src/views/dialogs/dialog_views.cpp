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
#include "views/dialogs/help_dialog_view.hpp"
#include "views/dialogs/info_dialog_views.hpp"
#include "views/dialogs/mask_dialog_views.hpp"
#include "views/dialogs/settings_dialog_view.hpp"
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

namespace {
DialogSizeFormat size_format;
}  // namespace

void set_dialog_size_format(DialogSizeFormat format) {
  size_format = format;
}

std::optional<app::DialogKind> resizable_kind(const app::Dialog& dialog) {
  if (std::holds_alternative<app::dlg::Search>(dialog)) return app::DialogKind::Search;
  if (std::holds_alternative<app::dlg::Synchronize>(dialog)) return app::DialogKind::Synchronize;
  if (std::holds_alternative<app::dlg::MultiRename>(dialog)) return app::DialogKind::MultiRename;
  if (std::holds_alternative<app::dlg::Settings>(dialog)) return app::DialogKind::Settings;
  return std::nullopt;
}

QWidget* dialog_view(QWidget* parent, const app::Dialog& dialog,
                     const std::map<std::string, config::DialogSize>& sizes, const SendDialog& send,
                     const cmd::Keymap* keymap) {
  if (const auto* settings = std::get_if<app::dlg::Settings>(&dialog)) {
    app::SettingsState state = *settings->state;
    return new ResizableHost(
        parent, app::DialogKind::Settings, sizes,
        [state, send](QWidget* p) { return settings_dialog_view(p, state, send); }, send);
  }
  if (const auto* install = std::get_if<app::dlg::PluginInstall>(&dialog))
    return plugin_install_view(parent, *install, size_format.binary_units, size_format.decimals,
                               send);
  if (auto kind = resizable_kind(dialog)) {
    // The body of each resizable dialog comes with its own view.
    return new ResizableHost(
        parent, *kind, sizes, [](QWidget* p) { return new QWidget(p); }, send);
  }
  if (const auto* alert = std::get_if<app::dlg::Alert>(&dialog))
    return alert_view(parent, *alert, send);
  if (const auto* quit = std::get_if<app::dlg::QuitConfirm>(&dialog))
    return quit_confirm_view(parent, *quit, send);
  if (const auto* mask = std::get_if<app::dlg::SelectMask>(&dialog))
    return select_mask_view(parent, *mask, send);
  if (const auto* filter = std::get_if<app::dlg::Filter>(&dialog))
    return filter_view(parent, *filter, send);
  if (const auto* setup = std::get_if<app::dlg::EditorSetup>(&dialog))
    return editor_setup_view(parent, *setup, send);
  if (std::holds_alternative<app::dlg::About>(dialog)) return about_view(parent, send);
  if (std::holds_alternative<app::dlg::Help>(dialog)) {
    static const cmd::Keymap no_keys;
    return help_dialog_view(parent, keymap ? *keymap : no_keys, send);
  }
  if (const auto* conflict = std::get_if<app::dlg::Conflict>(&dialog))
    return conflict_view(parent, *conflict, send);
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
