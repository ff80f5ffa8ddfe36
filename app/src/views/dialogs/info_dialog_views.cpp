/*
 * Builds the card bodies of the quit question, the editor set-up, the about box and the alert.
 * Each view function fills a box through the column helper, reads its texts from the record it is
 * given or from the message catalogue, and hands the box to dialog_card. The views change no state
 * themselves: a button click goes out as a dialog message through a captured copy of `send`. The
 * one thing kept between calls is the licence text, which licence_notices loads on first use.
 */
#include "views/dialogs/info_dialog_views.hpp"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>
#include <filesystem>

#include <plimbar/version.hpp>

#include "i18n/localizer.hpp"
#include "views/dialogs/dialog_text.hpp"

// The resource compiled from the build's licence notices (a static library's resources are
// registered by hand).
static void init_licence_resource() {
  // Q_INIT_RESOURCE declares a function in the scope where it is expanded and must not be used
  // inside a namespace, so this helper stands before the namespace opens.
  Q_INIT_RESOURCE(plimbar_licences);
}

namespace plimbar::views::dialogs {

namespace {

// Zero margins replace the ones the Qt style would add, so nested boxes such as the about box's
// head line up with their surroundings.
QVBoxLayout* column(QWidget* box, int spacing) {
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// A row of a horizontal filler and `button`.
QWidget* trailing_button_row(QWidget* parent, QPushButton* button) {
  // Callers create the button under their own box before the row exists, so it is moved here; from
  // then on the row owns it and lays it out at the right edge.
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addStretch(1);
  button->setParent(row);
  layout->addWidget(button);
  return row;
}

// Returns the label it was given, so a call can be nested directly inside addWidget.
QLabel* wrapped(QLabel* label) {
  label->setWordWrap(true);
  return label;
}

// "/home/u/notes.txt" gives "notes.txt". A path ending in a slash, such as "/home/u/", has an
// empty filename and is returned whole, so the dialog does not show a blank name for it.
std::string last_component(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

}  // namespace

// `quit.focus` picks the highlighted button: 0 marks the wait button as suggested, 1 marks the
// confirm button as destructive, and any other value leaves both in the standard look. The index
// is read only while building, so moving the highlight needs a new view.
QWidget* quit_confirm_view(QWidget* parent, const app::dlg::QuitConfirm& quit,
                           const SendDialog& send) {
  auto* box = new QWidget(parent);
  QVBoxLayout* layout = column(box, 10);
  layout->addWidget(dialog_text(box, i18n::tr("quit-title"), 18));
  layout->addWidget(wrapped(dialog_text(box, quit.job_label, 13)));
  layout->addWidget(wrapped(dialog_text(box, i18n::tr("quit-note"), 12)));
  auto* row = new QWidget(box);
  auto* buttons = new QHBoxLayout(row);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(8);
  buttons->addStretch(1);
  QPushButton* wait =
      dialog_button(row, i18n::tr("quit-wait"), 0, 4, 12,
                    quit.focus == 0 ? ButtonStyle::Suggested : ButtonStyle::Standard);
  wait->setObjectName(QStringLiteral("quit-wait"));
  QObject::connect(wait, &QPushButton::clicked, wait, [send] { send(app::dmsg::Cancel{}); });
  QPushButton* confirm =
      dialog_button(row, i18n::tr("quit-confirm"), 0, 4, 12,
                    quit.focus == 1 ? ButtonStyle::Destructive : ButtonStyle::Standard, true);
  confirm->setObjectName(QStringLiteral("quit-confirm"));
  QObject::connect(confirm, &QPushButton::clicked, confirm, [send] { send(app::dmsg::Confirm{}); });
  // The dialog's own focus index decides which button Enter presses, not Qt's focus.
  wait->setFocusPolicy(Qt::NoFocus);
  // With no focus policy neither button takes the keyboard by Tab or click, so the highlight drawn
  // from the index is not contradicted by a Qt focus elsewhere. Mouse clicks still work.
  confirm->setFocusPolicy(Qt::NoFocus);
  buttons->addWidget(wait);
  buttons->addWidget(confirm);
  layout->addWidget(row);
  return dialog_card(parent, box);
}

// Shows only the last component of the file's path, while the MIME type is filled into both the
// type line and the instructions. The input starts with the record's command; it and the button
// row receive `send` and do their own wiring.
QWidget* editor_setup_view(QWidget* parent, const app::dlg::EditorSetup& setup,
                           const SendDialog& send) {
  auto* box = new QWidget(parent);
  QVBoxLayout* layout = column(box, 10);
  layout->addWidget(dialog_text(box, i18n::tr("editor-title"), 18));
  layout->addWidget(
      dialog_text(box, i18n::tr_args("editor-file", {{"name", last_component(setup.file)}}), 12));
  layout->addWidget(dialog_text(box, i18n::tr_args("editor-type", {{"mime", setup.mime}}), 12));
  layout->addWidget(
      wrapped(dialog_text(box, i18n::tr_args("editor-instructions", {{"mime", setup.mime}}), 11)));
  layout->addWidget(dialog_text_input(box, i18n::tr("editor-placeholder"), setup.command, send));
  layout->addWidget(dialog_button_row(box, i18n::tr("editor-confirm"), send));
  return dialog_card(parent, box);
}

std::string about_title(const std::string& version) {
  return "Plimbar " + version;
}

// The static is initialised once, on the first call, and later calls return a reference to the
// same text. Registration has to come before the file is opened, because the resource path does
// not exist until then. If opening fails, the empty string is kept for the rest of the run and the
// about box shows an empty notice field.
const QString& licence_notices() {
  static const QString text = [] {
    init_licence_resource();
    QFile file(QStringLiteral(":/plimbar/licences.txt"));
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll());
  }();
  return text;
}

// The two controls share one message type and are told apart by its number: the website link sends
// AboutAction 0 and the close button sends 1. Code that handles the message must use the same
// numbering.
QWidget* about_view(QWidget* parent, const SendDialog& send) {
  auto* box = new QWidget(parent);
  QVBoxLayout* layout = column(box, 10);

  auto* head = new QWidget(box);
  QVBoxLayout* head_layout = column(head, 6);
  head_layout->addWidget(dialog_text(head, about_title(PLIMBAR_VERSION), 16));
  head_layout->addWidget(dialog_text(head, i18n::tr("about-thanks"), 12));
  // A push button styled as a link: a click only sends a message, and nothing here opens the
  // address.
  auto* link = dialog_button(head, PLIMBAR_WEBSITE, 12, 0, 0, ButtonStyle::Standard);
  link->setObjectName(QStringLiteral("aboutLink"));
  link->setFlat(true);
  link->setCursor(Qt::PointingHandCursor);
  link->setStyleSheet(QStringLiteral(
      "QPushButton { padding: 0px; border: none; background: transparent; color: palette(link); "
      "text-align: left; }"));
  QObject::connect(link, &QPushButton::clicked, link, [send] { send(app::dmsg::AboutAction{0}); });
  head_layout->addWidget(link, 0, Qt::AlignLeft);
  head_layout->addWidget(dialog_text(head, i18n::tr("about-copyright"), 11));
  QLabel* disclaimer = wrapped(dialog_text(head, i18n::tr("about-disclaimer"), 10));
  disclaimer->setObjectName(QStringLiteral("aboutDisclaimer"));
  disclaimer->setStyleSheet(QStringLiteral("color: rgb(153, 153, 153);"));
  // The disclaimer fills the card's width, so the about card always takes its full width.
  disclaimer->setMinimumWidth(CARD_MAX_WIDTH - 32);
  head_layout->addWidget(disclaimer);
  layout->addWidget(head);

  layout->addWidget(dialog_text(box, i18n::tr("about-licenses-heading"), 13));
  // A read-only plain text edit scrolls inside its fixed height, so the length of the notices does
  // not change the size of the card.
  auto* notices = new QPlainTextEdit(box);
  notices->setObjectName(QStringLiteral("aboutLicences"));
  notices->setReadOnly(true);
  notices->setPlainText(licence_notices());
  QFont font = notices->font();
  font.setPixelSize(11);
  notices->setFont(font);
  notices->setFixedHeight(360);
  notices->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  notices->verticalScrollBar()->setStyleSheet(
      QStringLiteral("QScrollBar:vertical { width: 8px; }"));
  layout->addWidget(notices);

  QPushButton* close =
      dialog_button(box, i18n::tr("about-close"), 12, 4, 12, ButtonStyle::Standard);
  close->setObjectName(QStringLiteral("about-close"));
  QObject::connect(close, &QPushButton::clicked, close,
                   [send] { send(app::dmsg::AboutAction{1}); });
  layout->addWidget(trailing_button_row(box, close));
  return dialog_card(parent, box);
}

// Title and body come from the record as finished texts and are not looked up in the catalogue;
// only the button label is translated. The button sends Close, unlike the quit question's wait
// button, which sends Cancel.
QWidget* alert_view(QWidget* parent, const app::dlg::Alert& alert, const SendDialog& send) {
  auto* box = new QWidget(parent);
  QVBoxLayout* layout = column(box, 12);
  QLabel* title = wrapped(dialog_text(box, alert.title, 15));
  title->setObjectName(QStringLiteral("alertTitle"));
  // Plain text format makes the label show characters such as "<" literally, as for the body
  // below.
  title->setTextFormat(Qt::PlainText);
  layout->addWidget(title);
  QLabel* body = wrapped(dialog_text(box, alert.body, 12));
  body->setObjectName(QStringLiteral("alertBody"));
  // Error texts of lower layers are shown verbatim, never read as markup.
  body->setTextFormat(Qt::PlainText);
  // Lets the user mark the message with the mouse, for example to copy an error text.
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(body);
  QPushButton* ok = dialog_button(box, i18n::tr("button-ok"), 12, 4, 16, ButtonStyle::Suggested);
  QObject::connect(ok, &QPushButton::clicked, ok, [send] { send(app::dmsg::Close{}); });
  layout->addWidget(trailing_button_row(box, ok));
  return dialog_card(parent, box);
}

}  // namespace plimbar::views::dialogs
