/*
 * Builds the dialog body that shows a command and its captured output, with a close button that
 * reports back through the send callback. The widgets are stacked in one box, which dialog_card
 * receives at the end together with the parent. Nothing here closes the dialog: a click sends
 * Cancel, and the receiver acts on it.
 */
#include "views/dialogs/command_output_view.hpp"

#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "i18n/localizer.hpp"
#include "views/display_text.hpp"

namespace plimbar::views::dialogs {

QWidget* command_output_view(QWidget* parent, const app::dlg::CommandOutput& output,
                             const SendDialog& send) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  auto* heading = new QLabel(QString::fromStdString("$ " + output.command), box);
  heading->setObjectName(QStringLiteral("command-output-heading"));
  // Without this the label would guess the format, and a command containing tags could be shown as
  // rich text.
  heading->setTextFormat(Qt::PlainText);
  heading->setWordWrap(true);
  QFont heading_font = heading->font();
  heading_font.setPixelSize(13);
  heading->setFont(heading_font);
  column->addWidget(heading);

  // A plain-text editor in read-only mode lays out only what is in view, so output of many
  // megabytes still opens at once.
  auto* text = new QPlainTextEdit(box);
  text->setObjectName(QStringLiteral("command-output-text"));
  text->setReadOnly(true);
  // Long lines keep their columns and scroll sideways instead of wrapping.
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(11);
  text->setFont(mono);
  text->setFixedHeight(COMMAND_OUTPUT_HEIGHT);
  text->setPlainText(QString::fromStdString(output.output));
  column->addWidget(text);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  auto* close = new QPushButton(control_text(i18n::tr("button-close")), box);
  close->setObjectName(QStringLiteral("button-close"));
  close->setContentsMargins(12, 4, 12, 4);
  // send is captured by copy because the reference parameter ends with this call, long before a
  // click. With box as context, the connection goes when box is destroyed.
  QObject::connect(close, &QPushButton::clicked, box, [send] { send(app::dmsg::Cancel{}); });
  row->addWidget(close);
  column->addLayout(row);
  return dialog_card(parent, box);
}

}  // namespace plimbar::views::dialogs
