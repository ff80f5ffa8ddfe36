/*
 * Draws the pack form and the question about symbolic links. A control of the form sends a message
 * through `send_pack`, and the form follows the records that later arrive through `sync`.
 * `sync_form` compares the record's shape with the shape last built, calls `build` to replace the
 * sections only when they differ, and then calls `fill` for the texts, ticks, mismatch line and
 * confirm button. Typing therefore leaves the widgets in place, while a change of packer, level or
 * password option draws new ones. The links question is built once from its record and has no such
 * update.
 */
#include "views/dialogs/pack_dialog_view.hpp"

#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <filesystem>

#include "app/pack.hpp"
#include "i18n/localizer.hpp"
#include "views/display_text.hpp"

namespace plimbar::views::dialogs {

namespace {

namespace pm = app::pack_msg;

QString q(const std::string& s) {
  return qtext(s);
}

const QString LABEL_STYLE = QStringLiteral("color: rgba(153, 153, 153, 255);");
const QString ERROR_STYLE = QStringLiteral("color: rgba(230, 77, 77, 255);");
const QString CHECK_STYLE = QStringLiteral("QCheckBox::indicator { width: 13px; height: 13px; }");
const QString SUGGESTED_CHOICE = QStringLiteral(
    "QPushButton { background: palette(highlight); color: palette(highlighted-text); "
    "border-radius: 4px; padding: 2px 8px; }");
const QString STANDARD_CHOICE = QStringLiteral("QPushButton { padding: 2px 8px; }");
// The disabled rule belongs to the suggested style because the confirm button uses it and `fill`
// turns that button on and off; without the rule the highlight colours would stay on a button that
// takes no clicks.
const QString SUGGESTED_BUTTON = QStringLiteral(
    "QPushButton { background: palette(highlight); color: palette(highlighted-text); "
    "border-radius: 4px; padding: 4px 12px; } "
    "QPushButton:disabled { background: palette(mid); color: palette(window); }");
const QString STANDARD_BUTTON = QStringLiteral("QPushButton { padding: 4px 12px; }");

QLabel* text(QWidget* parent, const std::string& s, int pixel_size, const QString& style = {}) {
  QLabel* label = plain_label(s, parent);
  QFont font = label->font();
  font.setPixelSize(pixel_size);
  label->setFont(font);
  if (!style.isEmpty()) label->setStyleSheet(style);
  label->setWordWrap(true);
  return label;
}

QLabel* field_label(QWidget* parent, const std::string& id) {
  return text(parent, i18n::tr(id), 11, LABEL_STYLE);
}

// Whether a button looks chosen is fixed here, at creation: a new choice changes the shape and so
// brings new buttons. A `pixel_size` of 0 keeps the default font, as a QFont pixel size must be
// above zero.
QPushButton* button(QWidget* parent, const std::string& label, const char* name, bool suggested,
                    const QString& suggested_style, const QString& standard_style,
                    int pixel_size = 0) {
  auto* b = new QPushButton(control_text(label), parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setProperty("suggested", suggested);
  b->setStyleSheet(suggested ? suggested_style : standard_style);
  if (pixel_size > 0) {
    QFont font = b->font();
    font.setPixelSize(pixel_size);
    b->setFont(font);
  }
  return b;
}

// The layout has no parent yet; the caller has to add it to another layout, which then owns it.
QHBoxLayout* row(int spacing) {
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QLineEdit* input(QWidget* parent, const char* name, const std::string& placeholder) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setPlaceholderText(q(placeholder));
  edit->setTextMargins(6, 6, 6, 6);
  return edit;
}

// The text key is also the widget name, and `fill` relies on that name to find the box again,
// since no member points to it.
QCheckBox* check(QWidget* parent, const char* id) {
  auto* box = new QCheckBox(control_text(i18n::tr(id)), parent);
  box->setObjectName(QString::fromLatin1(id));
  box->setStyleSheet(CHECK_STYLE);
  return box;
}

// The choices the form's sections are drawn for: which packer and level are selected, and
// which of the optional sections show.
std::string shape_of(const app::dlg::Pack& form) {
  if (form.packers.empty()) return "none";
  const std::size_t p = app::chosen_packer_index(form);
  const auto& packer = form.packers[p];
  // With three packers, the second one chosen, level index 5 and encryption on with a hidden
  // password, the shape is "3:1:l5:hidden". Whatever `build` reads to decide which controls exist
  // or look chosen has to show up here, or a change of it would not redraw them.
  std::string shape = std::to_string(form.packers.size()) + ":" + std::to_string(p);
  if (!packer.levels.empty())
    shape += ":l" + std::to_string(app::chosen_level_index(packer, form.level_index));
  // The password part counts only for a packer that supports passwords, just as `build` draws
  // those inputs only then.
  if (packer.supports_password && form.encrypt)
    shape += form.reveal_password ? ":revealed" : ":hidden";
  return shape;
}

std::string summary_of(const app::dlg::Pack& form) {
  if (form.paths.size() == 1) {
    // Trailing slashes go first, because the file name of "/home/docs/" would be empty while that
    // of "/home/docs" is "docs". The size test keeps a lone "/" from being stripped to nothing.
    std::string_view path = form.paths.front();
    while (path.size() > 1 && path.back() == '/')
      path.remove_suffix(1);
    std::string name = std::filesystem::path(path).filename().string();
    // The root directory and an empty path have no name to show, so they get a neutral text.
    if (name.empty() || name == "/") name = "1 item";
    return i18n::tr_args("pack-summary-one", {{"name", std::move(name)}});
  }
  return i18n::tr_args("pack-summary-n", {{"count", std::to_string(form.paths.size())}});
}

void set_text(QLineEdit* edit, const std::string& value) {
  // The member is null when the current sections have no such input, so `fill` can pass all its
  // inputs without asking which exist.
  if (!edit) return;
  const QString text = q(value);
  if (edit->text() == text) return;  // keeps the cursor of the input being typed in
  const QSignalBlocker block(edit);
  edit->setText(text);
}

// A box that the current shape lacks is not found and is skipped. The search has to start at the
// current `content_`: replaced sections stay children of the body until the event loop deletes
// them, and their boxes carry the same names.
void set_checked(QWidget* parent, const char* name, bool on) {
  if (auto* box = parent->findChild<QCheckBox*>(QString::fromLatin1(name))) {
    const QSignalBlocker block(box);
    box->setChecked(on);
  }
}

}  // namespace

PackDialogBody::PackDialogBody(QWidget* parent, const app::dlg::Pack& form, SendDialog send)
    : LiveDialogBody(parent), send_(std::move(send)) {
  // The outer layout must exist before `sync_form`, since the first `build` adds the sections to
  // it.
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  sync_form(form);
}

void PackDialogBody::sync(const app::Dialog& dialog) {
  // A record of another dialog kind leaves the form as it is.
  if (const auto* form = std::get_if<app::dlg::Pack>(&dialog)) sync_form(*form);
}

void PackDialogBody::sync_form(const app::dlg::Pack& form) {
  const std::string shape = shape_of(form);
  if (!content_ || shape != shape_) {
    // The control that has the keyboard gets it back in the new sections, by its name.
    QString focused;
    // The name has to be read before `build`, which puts a new widget in `content_`.
    if (content_)
      if (QWidget* f = content_->focusWidget(); f && content_->isAncestorOf(f))
        focused = f->objectName();
    shape_ = shape;
    build(form);
    // After a click on "pack-level-2" the new button of that name gets the keyboard. If the
    // control is gone, as "pack-confirm-password" is once the password is revealed, nothing is
    // found and no focus is set.
    if (!focused.isEmpty())
      if (auto* again = content_->findChild<QWidget*>(focused)) again->setFocus();
  }
  // Needed on both paths: fresh inputs start empty, and a record that differs only in typed text
  // has the same shape but still changes the mismatch line and the confirm button.
  fill(form);
}

void PackDialogBody::send_pack(app::PackMessage message) const {
  send_(app::dmsg::Pack{std::move(message)});
}

void PackDialogBody::build(const app::dlg::Pack& form) {
  if (content_) {
    // The old sections may be inside their own signal (a checkbox just clicked): they go once
    // control is back in the event loop.
    outer_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  // These still point into the old sections, which are about to be deleted. Null also tells `fill`
  // that a section was not drawn, so a member is set again only where its control is created.
  name_ = password_ = password_confirm_ = chunk_ = nullptr;
  summary_ = mismatch_ = nullptr;
  confirm_ = nullptr;
  content_ = new QWidget(this);
  outer_->addWidget(content_);

  // Without a packer there is nothing to configure, so the body is an error line and a Close
  // button. `summary_` and `confirm_` stay null on this path.
  if (form.packers.empty()) {
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(text(content_, i18n::tr("pack-title"), 18));
    column->addWidget(text(content_, i18n::tr("pack-no-packer"), 12, ERROR_STYLE));
    auto* buttons = row(8);
    buttons->addStretch(1);
    auto* close = button(content_, i18n::tr("button-close"), "button-close", false,
                         SUGGESTED_BUTTON, STANDARD_BUTTON);
    QObject::connect(close, &QPushButton::clicked, close, [this] { send_pack(pm::Cancel{}); });
    buttons->addWidget(close);
    column->addLayout(buttons);
    return;
  }

  const std::size_t p = app::chosen_packer_index(form);
  const app::PackerChoice& packer = form.packers[p];
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(text(content_, i18n::tr("pack-title"), 18));
  summary_ = text(content_, "", 12);
  column->addWidget(summary_);

  // Name and the packer's extension.
  column->addWidget(field_label(content_, "pack-name"));
  auto* name_row = row(6);
  name_ = input(content_, DIALOG_INPUT_ID, i18n::tr("pack-name-placeholder"));
  // `textEdited` is raised by the user's edits and not by `setText`, so values written by `fill`
  // do not come back as messages. The input is also the context object of the connection, which
  // ends when the input is deleted.
  QObject::connect(name_, &QLineEdit::textEdited, name_,
                   [this](const QString& t) { send_pack(pm::NameChanged{t.toStdString()}); });
  QObject::connect(name_, &QLineEdit::returnPressed, name_, [this] { send_pack(pm::Confirm{}); });
  name_row->addWidget(name_, 1);
  name_row->addWidget(text(content_, "." + packer.extension, 13, LABEL_STYLE), 0, Qt::AlignVCenter);
  column->addLayout(name_row);

  // Archive type.
  column->addWidget(field_label(content_, "pack-archive-type"));
  auto* types = row(4);
  for (std::size_t j = 0; j < form.packers.size(); ++j) {
    const std::string name = "pack-packer-" + std::to_string(j);
    auto* b = button(content_, form.packers[j].name, name.c_str(), j == p, SUGGESTED_CHOICE,
                     STANDARD_CHOICE, 11);
    // The index is captured by value, because the loop variable is gone by the time of a click.
    QObject::connect(b, &QPushButton::clicked, b, [this, j] { send_pack(pm::PackerSelected{j}); });
    types->addWidget(b);
  }
  types->addStretch(1);
  column->addLayout(types);

  // Compression level.
  if (!packer.levels.empty()) {
    const std::uint32_t level = app::chosen_level_index(packer, form.level_index);
    column->addWidget(field_label(content_, "pack-compression-level"));
    auto* levels = row(4);
    for (std::size_t k = 0; k < packer.levels.size(); ++k) {
      const std::string name = "pack-level-" + std::to_string(k);
      auto* b = button(content_, packer.levels[k], name.c_str(), k == level, SUGGESTED_CHOICE,
                       STANDARD_CHOICE, 11);
      QObject::connect(b, &QPushButton::clicked, b, [this, k] { send_pack(pm::LevelSelected{k}); });
      levels->addWidget(b);
    }
    levels->addStretch(1);
    column->addLayout(levels);
  }

  // Encryption.
  if (packer.supports_password) {
    auto* encrypt = check(content_, "pack-encrypt");
    QObject::connect(encrypt, &QCheckBox::clicked, encrypt,
                     [this](bool on) { send_pack(pm::EncryptToggled{on}); });
    column->addWidget(encrypt);
    // Ticking the box changes the shape, and the inputs below appear with the rebuild that
    // follows, not from the click itself.
    if (form.encrypt) {
      column->addWidget(field_label(content_, "pack-password"));
      password_ = input(content_, "pack-password", i18n::tr("pack-password-placeholder"));
      // The echo mode can be set once per build, because the revealed state is part of the shape.
      password_->setEchoMode(form.reveal_password ? QLineEdit::Normal : QLineEdit::Password);
      QObject::connect(password_, &QLineEdit::textEdited, password_, [this](const QString& t) {
        send_pack(pm::PasswordChanged{t.toStdString()});
      });
      QObject::connect(password_, &QLineEdit::returnPressed, password_,
                       [this] { send_pack(pm::Confirm{}); });
      column->addWidget(password_);
      auto* reveal = check(content_, "pack-reveal");
      QObject::connect(reveal, &QCheckBox::clicked, reveal,
                       [this](bool on) { send_pack(pm::RevealToggled{on}); });
      column->addWidget(reveal);
      // A readable password needs no second entry. `password_confirm_` and `mismatch_` then stay
      // null and `fill` passes over them.
      if (!form.reveal_password) {
        column->addWidget(field_label(content_, "pack-confirm-password"));
        password_confirm_ =
            input(content_, "pack-confirm-password", i18n::tr("pack-confirm-password-placeholder"));
        password_confirm_->setEchoMode(QLineEdit::Password);
        QObject::connect(
            password_confirm_, &QLineEdit::textEdited, password_confirm_,
            [this](const QString& t) { send_pack(pm::PasswordConfirmChanged{t.toStdString()}); });
        QObject::connect(password_confirm_, &QLineEdit::returnPressed, password_confirm_,
                         [this] { send_pack(pm::Confirm{}); });
        column->addWidget(password_confirm_);
        mismatch_ = text(content_, i18n::tr("pack-passwords-mismatch"), 11, ERROR_STYLE);
        mismatch_->setObjectName(QStringLiteral("pack-passwords-mismatch"));
        column->addWidget(mismatch_);
      }
      if (packer.supports_encrypt_names) {
        auto* names = check(content_, "pack-encrypt-names");
        QObject::connect(names, &QCheckBox::clicked, names,
                         [this](bool on) { send_pack(pm::EncryptNamesToggled{on}); });
        column->addWidget(names);
      }
    }
  }

  // Volumes.
  if (packer.supports_chunking) {
    column->addWidget(field_label(content_, "pack-chunk-help"));
    chunk_ = input(content_, "pack-chunk", i18n::tr("pack-chunk-placeholder"));
    QObject::connect(chunk_, &QLineEdit::textEdited, chunk_, [this](const QString& t) {
      send_pack(pm::ChunkSizeChanged{t.toStdString()});
    });
    QObject::connect(chunk_, &QLineEdit::returnPressed, chunk_,
                     [this] { send_pack(pm::Confirm{}); });
    column->addWidget(chunk_);
  }

  auto* buttons = row(8);
  buttons->addStretch(1);
  auto* cancel = button(content_, i18n::tr("button-cancel"), "button-cancel", false,
                        SUGGESTED_BUTTON, STANDARD_BUTTON);
  QObject::connect(cancel, &QPushButton::clicked, cancel, [this] { send_pack(pm::Cancel{}); });
  // Kept in a member because `fill` enables it anew for each record.
  confirm_ = button(content_, i18n::tr("pack-confirm"), "pack-confirm", true, SUGGESTED_BUTTON,
                    STANDARD_BUTTON);
  QObject::connect(confirm_, &QPushButton::clicked, confirm_, [this] { send_pack(pm::Confirm{}); });
  buttons->addWidget(cancel);
  buttons->addWidget(confirm_);
  column->addLayout(buttons);
}

void PackDialogBody::fill(const app::dlg::Pack& form) {
  // The body without packers has neither summary nor confirm button, and both are used below
  // without a null test.
  if (form.packers.empty()) return;
  summary_->setText(q(summary_of(form)));
  set_text(name_, form.name);
  set_text(password_, form.password);
  set_text(password_confirm_, form.password_confirm);
  set_text(chunk_, form.chunk_size);
  set_checked(content_, "pack-encrypt", form.encrypt);
  set_checked(content_, "pack-reveal", form.reveal_password);
  set_checked(content_, "pack-encrypt-names", form.encrypt_names);
  // The line waits until the second input holds something: with the password "abc" it is hidden
  // for "", shown for "ab" and hidden again for "abc".
  if (mismatch_)
    mismatch_->setVisible(!form.password_confirm.empty() && form.password_confirm != form.password);
  confirm_->setEnabled(app::pack_form_valid(form));
}

QWidget* pack_view(QWidget* parent, const app::dlg::Pack& form, const SendDialog& send) {
  return dialog_card(parent, new PackDialogBody(nullptr, form, send));
}

QWidget* pack_symlinks_view(QWidget* parent, const app::dlg::PackSymlinks& question,
                            const SendDialog& send) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(text(box, i18n::tr("pack-symlinks-title"), 18));
  column->addWidget(text(
      box, i18n::tr_args("pack-symlinks-found", {{"count", std::to_string(question.count)}}), 13));
  column->addWidget(text(box, i18n::tr("pack-symlinks-skipped"), 13));
  for (const auto& link : question.links) {
    auto* line = text(box, "  " + link, 11);
    line->setObjectName(QStringLiteral("pack-symlink"));
    column->addWidget(line);
  }
  // The record may list fewer links than it counted: a count of 25 with 10 links gives "15" here.
  // The test also keeps the subtraction from going below zero.
  if (question.count > question.links.size()) {
    auto* more =
        text(box,
             i18n::tr_args("pack-symlinks-and-more",
                           {{"count", std::to_string(question.count - question.links.size())}}),
             11);
    more->setObjectName(QStringLiteral("pack-symlinks-and-more"));
    column->addWidget(more);
  }
  auto* buttons = row(8);
  buttons->addStretch(1);
  // The numbers 0 and 1 are the buttons' focus positions, which go with `question.focus`. These
  // buttons send the general dialog messages Cancel and Confirm rather than a pack message.
  auto* cancel =
      focus_button(box, question.focus, i18n::tr("button-cancel"), 0, app::dmsg::Cancel{}, send);
  cancel->setObjectName(QStringLiteral("button-cancel"));
  auto* go = focus_button(box, question.focus, i18n::tr("pack-symlinks-continue"), 1,
                          app::dmsg::Confirm{}, send);
  go->setObjectName(QStringLiteral("pack-symlinks-continue"));
  buttons->addWidget(cancel);
  buttons->addWidget(go);
  column->addLayout(buttons);
  return dialog_card(parent, box);
}

}  // namespace plimbar::views::dialogs
