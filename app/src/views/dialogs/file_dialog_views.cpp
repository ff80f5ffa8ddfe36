/*
 * Builds the dialogs for creating, renaming, deleting and copying files, for resolving conflicts
 * and for editing permission bits. Each view reads its record once, stacks labels and controls in
 * a column and hands that to dialog_card(). The widgets do not write to the record; clicks and
 * edits leave as messages through the send callback. Buttons with a focus index get their
 * highlight from the record's focus value, so their indexes have to agree with the code that moves
 * that focus.
 */
#include "views/dialogs/file_dialog_views.hpp"

#include <QCheckBox>
#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>

#include "i18n/localizer.hpp"
#include "panel/panel_path.hpp"
#include "views/display_text.hpp"

namespace plimbar::views::dialogs {

namespace {

// A widget's font is returned by const reference, so it is copied, changed and set again, which
// keeps the family and weight.
void set_pixel_size(QWidget* w, int size) {
  QFont f = w->font();
  f.setPixelSize(size);
  w->setFont(f);
}

// The object name is optional and goes on labels that other code may want to look up.
QLabel* text(QWidget* parent, const std::string& s, int size, const char* name = nullptr) {
  QLabel* l = plain_label(s, parent);
  set_pixel_size(l, size);
  if (name != nullptr) l->setObjectName(QString::fromLatin1(name));
  return l;
}

// Grey is merely the default: 0.6 for each channel gives #999999, and other values give any
// colour. It replaces the widget's whole style sheet, so use it on widgets that have no other
// styling.
void grey(QWidget* w, float r = 0.6f, float g = 0.6f, float b = 0.6f) {
  w->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgbF(r, g, b).name()));
}

// A column with spacing 10, the body of every dialog here.
QVBoxLayout* column(QWidget* box) {
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  return layout;
}

// A filler, then Cancel (focus index 0) and the confirm button (index 1).
QHBoxLayout* two_focus_buttons(QWidget* box, std::uint8_t focus, const std::string& confirm,
                               const SendDialog& send) {
  // A focus value other than 0 or 1 leaves both buttons in the standard style.
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  row->addWidget(focus_button(box, focus, i18n::tr("button-cancel"), 0, app::dmsg::Cancel{}, send));
  row->addWidget(focus_button(box, focus, confirm, 1, app::dmsg::Confirm{}, send));
  return row;
}

// The new-folder and rename forms: title, a line, the input and Cancel / confirm.
QWidget* name_form(QWidget* parent, const std::string& title, const std::string& line,
                   const std::string& placeholder, const std::string& value,
                   const std::string& confirm, const SendDialog& send) {
  // The input made here carries the shared dialog input name, which is how the window finds the
  // field to focus. Enter in that field and the confirm button send the same Confirm message, so
  // both take the same path.
  auto* box = new QWidget(parent);
  auto* layout = column(box);
  layout->addWidget(text(box, title, 18, "dialogTitle"));
  layout->addWidget(text(box, line, 12, "dialogLine"));
  layout->addWidget(dialog_text_input(box, placeholder, value, send));
  layout->addWidget(dialog_button_row(box, confirm, send));
  return dialog_card(parent, box);
}

}  // namespace

// Falls back to the full path when no file name can be taken from it, so the label still shows
// something.
std::string shown_name(const std::string& path) {
  return panel::path_file_name(path).value_or(path);
}

QWidget* mkdir_view(QWidget* parent, const app::dlg::Mkdir& mkdir, const SendDialog& send) {
  return name_form(parent, i18n::tr("mkdir-title"),
                   i18n::tr_args("mkdir-in", {{"dir", mkdir.folder}}),
                   i18n::tr("mkdir-name-placeholder"), mkdir.name, i18n::tr("mkdir-confirm"), send);
}

QWidget* rename_view(QWidget* parent, const app::dlg::Rename& rename, const SendDialog& send) {
  return name_form(parent, i18n::tr("rename-title"), rename.path, i18n::tr("rename-placeholder"),
                   rename.name, i18n::tr("rename-confirm"), send);
}

QWidget* rename_conflict_view(QWidget* parent, const app::dlg::RenameConflict& conflict,
                              const SendDialog& send) {
  auto* box = new QWidget(parent);
  auto* layout = column(box);
  layout->addWidget(text(box, i18n::tr("rename-conflict-title"), 18, "dialogTitle"));
  // The two lines name different files: the first the existing target, the second the file being
  // renamed. Swapping them would tell the user the wrong file is about to be overwritten.
  layout->addWidget(
      text(box, i18n::tr_args("rename-conflict-exists", {{"name", shown_name(conflict.to)}}), 12));
  layout->addWidget(text(
      box, i18n::tr_args("rename-conflict-overwrite", {{"name", shown_name(conflict.from)}}), 12));
  layout->addLayout(
      two_focus_buttons(box, conflict.focus, i18n::tr("rename-conflict-confirm"), send));
  return dialog_card(parent, box);
}

QWidget* delete_view(QWidget* parent, const app::dlg::Delete& del, const SendDialog& send) {
  auto* box = new QWidget(parent);
  auto* layout = column(box);
  // The permanent flag selects the title here, and the note and the button label further down. All
  // three must follow it, so that the dialog does not promise the trash while deleting for good.
  layout->addWidget(text(box,
                         i18n::tr(del.permanent ? "delete-title-permanent" : "delete-title-trash"),
                         18, "dialogTitle"));
  // A single entry is shown by its full path; otherwise the text gives a count, so three paths
  // pass "3" and an empty list passes "0".
  const std::string summary =
      del.paths.size() == 1
          ? del.paths.front()
          : i18n::tr_args("delete-n-items", {{"count", std::to_string(del.paths.size())}});
  auto* summary_label = text(box, summary, 13, "deleteSummary");
  summary_label->setWordWrap(true);
  layout->addWidget(summary_label);
  layout->addWidget(
      text(box, i18n::tr(del.permanent ? "delete-note-permanent" : "delete-note-trash"), 12));
  layout->addLayout(two_focus_buttons(
      box, del.focus, i18n::tr(del.permanent ? "delete-confirm-permanent" : "delete-confirm-trash"),
      send));
  return dialog_card(parent, box);
}

QWidget* copy_move_view(QWidget* parent, const app::dlg::CopyMove& copy, const SendDialog& send) {
  auto* box = new QWidget(parent);
  auto* layout = column(box);
  // Also used as the label of the confirm button below, so the title and the button name the same
  // action.
  const std::string title =
      i18n::tr(copy.is_move ? "copy-move-title-move" : "copy-move-title-copy");
  layout->addWidget(text(box, title, 18, "dialogTitle"));
  // Picks both the source line and the wording of the destination line: one entry shows its path,
  // while several show a count and are described as going to a directory.
  const bool one = copy.paths.size() == 1;
  auto* source =
      text(box,
           one ? i18n::tr_args("copy-move-from", {{"path", copy.paths.front()}})
               : i18n::tr_args("copy-move-n-items", {{"count", std::to_string(copy.paths.size())}}),
           12, "copySource");
  source->setWordWrap(true);
  layout->addWidget(source);
  layout->addWidget(text(box, i18n::tr(one ? "copy-move-to" : "copy-move-to-dir"), 12));
  auto* destination = text(box, copy.destination, 12, "copyDestination");
  destination->setWordWrap(true);
  layout->addWidget(destination);
  layout->addLayout(two_focus_buttons(box, copy.focus, title, send));
  return dialog_card(parent, box);
}

QWidget* conflict_view(QWidget* parent, const app::dlg::Conflict& conflict,
                       const SendDialog& send) {
  auto* box = new QWidget(parent);
  auto* layout = column(box);
  // The position counts from zero and is shown from one: position 2 of total 5 is passed as index
  // 3, total 5. With a total of 1 or less the numbering is dropped.
  const std::string title =
      conflict.total > 1
          ? i18n::tr_args("conflict-title-n", {{"index", std::to_string(conflict.position + 1)},
                                               {"total", std::to_string(conflict.total)}})
          : i18n::tr("conflict-title");
  layout->addWidget(text(box, title, 16, "dialogTitle"));
  auto* target = text(box, conflict.target, 12, "conflictTarget");
  target->setWordWrap(true);
  layout->addWidget(target);
  auto* question = text(box, i18n::tr("conflict-question"), 11);
  grey(question);
  layout->addWidget(question);
  auto* hint = text(box, i18n::tr("conflict-hint"), 10);
  grey(hint);
  layout->addWidget(hint);

  auto* choices = new QHBoxLayout;
  choices->setSpacing(6);
  // The order is part of the message format. The array index serves as the focus index and as the
  // number sent in ConflictChoice, so "conflict-overwrite" is choice 2. Reordering or inserting a
  // label changes what the receiver is told.
  const std::array<const char*, 4> labels = {"conflict-skip", "conflict-skip-all",
                                             "conflict-overwrite", "conflict-overwrite-all"};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto choice = static_cast<std::uint8_t>(i);
    auto* b = focus_button(box, conflict.focus, i18n::tr(labels[i]), choice,
                           app::dmsg::ConflictChoice{choice}, send);
    set_pixel_size(b, 12);
    choices->addWidget(b);
  }
  layout->addLayout(choices);
  auto* cancel_row = new QHBoxLayout;
  cancel_row->setSpacing(0);
  cancel_row->addStretch(1);
  // Cancel continues the focus order as index 4 but sends choice 255, so its focus index and its
  // message value differ, unlike the four buttons above. It goes out as a ConflictChoice and not
  // as the general Cancel message.
  auto* cancel = focus_button(box, conflict.focus, i18n::tr("button-cancel"), 4,
                              app::dmsg::ConflictChoice{255}, send);
  set_pixel_size(cancel, 12);
  cancel_row->addWidget(cancel);
  layout->addLayout(cancel_row);
  return dialog_card(parent, box);
}

// Inside this function the unqualified Confirm and Cancel are the attribute form's own messages,
// wrapped in dmsg::Attributes before sending. The general ones are written with their app::dmsg
// prefix; mixing the two up would send a different message type.
QWidget* attributes_view(QWidget* parent, const app::dlg::Attributes& attributes,
                         const SendDialog& send) {
  using namespace app::attributes_msg;
  auto* box = new QWidget(parent);
  auto* layout = column(box);
  layout->addWidget(text(box, i18n::tr("attr-title"), 18, "dialogTitle"));

  // The entries.
  const auto& paths = attributes.paths;
  if (paths.empty()) {
    layout->addWidget(text(box, i18n::tr("attr-no-files"), 12));
  } else if (paths.size() == 1) {
    layout->addWidget(text(box, shown_name(paths.front()), 12, "attrName"));
  } else {
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(
        text(box, i18n::tr_args("attr-n-files", {{"count", std::to_string(paths.size())}}), 12));
    // Caps the list so that a large selection does not stretch the dialog. With 11 paths, eight
    // names are shown and the last line counts 3 more; with exactly eight there is no such line.
    constexpr std::size_t SHOWN = 8;
    for (std::size_t i = 0; i < paths.size() && i < SHOWN; ++i)
      names->addWidget(text(box, "  " + shown_name(paths[i]), 11, "attrName"));
    if (paths.size() > SHOWN)
      names->addWidget(text(
          box, "  " + i18n::tr_args("attr-more", {{"count", std::to_string(paths.size() - SHOWN)}}),
          11, "attrMore"));
    layout->addLayout(names);
  }

  // The grid: one checkbox per bit, checked from `mode` whatever the octal text says.
  auto bit_box = [&](std::uint32_t bit, const QString& label) {
    auto* c = new QCheckBox(label, box);
    // The bit is written in base 8 without a leading zero, so 0400 becomes "attrBit400" and 04000
    // becomes "attrBit4000".
    c->setObjectName(QStringLiteral("attrBit%1").arg(bit, 0, 8));
    // With mode 0644, the owner's read and write boxes and the read boxes of group and other are
    // checked, and the rest are clear.
    c->setChecked((attributes.mode & bit) != 0);
    // clicked fires for user action and not for the setChecked() call above, so building the grid
    // sends nothing. The handler copies send and the bit because it outlives this function, while
    // the enclosing lambda's references do not.
    QObject::connect(c, &QCheckBox::clicked, c,
                     [send, bit] { send(app::dmsg::Attributes{ToggleBits{bit}}); });
    return c;
  };
  auto row_label = [&](const char* label) {
    auto* l = text(box, label, 12);
    // A common width for the row labels keeps the checkboxes of all four rows in line.
    l->setFixedWidth(54);
    return l;
  };
  auto* grid = new QVBoxLayout;
  grid->setSpacing(4);
  auto* header = new QHBoxLayout;
  header->setSpacing(4);
  for (const char* h : {"       ", "  Read  ", "  Write  ", "  Exec  "})
    header->addWidget(text(box, h, 12));
  header->addStretch(1);
  grid->addLayout(header);
  // Each class is given by its read bit alone. Write and execute are the next two lower bits, so
  // 0400 leads to 0200 and 0100, and 0004 to 0002 and 0001.
  const std::array<std::pair<const char*, std::uint32_t>, 3> classes = {
      {{"Owner ", 0400}, {"Group ", 0040}, {"Other ", 0004}}};
  for (const auto& [label, read] : classes) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(row_label(label), 0, Qt::AlignVCenter);
    for (std::uint32_t bit : {read, read >> 1, read >> 2})
      row->addWidget(bit_box(bit, {}), 0, Qt::AlignVCenter);
    row->addStretch(1);
    grid->addLayout(row);
  }
  auto* special = new QHBoxLayout;
  special->setSpacing(12);
  // These bits are spelled out because their labels differ, so each checkbox carries its own text
  // instead of relying on the column header.
  special->addWidget(row_label("Special "), 0, Qt::AlignVCenter);
  special->addWidget(bit_box(04000, QStringLiteral("SUID")), 0, Qt::AlignVCenter);
  special->addWidget(bit_box(02000, QStringLiteral("SGID")), 0, Qt::AlignVCenter);
  special->addWidget(bit_box(01000, QStringLiteral("Sticky")), 0, Qt::AlignVCenter);
  special->addStretch(1);
  grid->addLayout(special);
  layout->addLayout(grid);

  // The octal field; it takes the keyboard when the dialog opens.
  auto* octal_row = new QHBoxLayout;
  octal_row->setSpacing(8);
  octal_row->addWidget(text(box, i18n::tr("attr-octal"), 12), 0, Qt::AlignVCenter);
  auto* octal = new QLineEdit(qtext(attributes.octal), box);
  octal->setObjectName(QString::fromLatin1(DIALOG_INPUT_ID));
  octal->setPlaceholderText(QStringLiteral("0000"));
  octal->setFixedWidth(80);
  octal->setTextMargins(4, 4, 4, 4);
  // Sends the text as typed, without checking that it is octal; judging it is left to the
  // receiver. Only user edits arrive here, so the initial value set above is not echoed back.
  QObject::connect(octal, &QLineEdit::textEdited, octal, [send](const QString& t) {
    send(app::dmsg::Attributes{OctalChanged{t.toStdString()}});
  });
  QObject::connect(octal, &QLineEdit::returnPressed, octal,
                   [send] { send(app::dmsg::Attributes{Confirm{}}); });
  octal_row->addWidget(octal, 0, Qt::AlignVCenter);
  octal_row->addStretch(1);
  layout->addLayout(octal_row);

  // The message is optional, and without one no label is added, so no empty line appears above the
  // buttons.
  if (attributes.message) {
    auto* note = text(box, *attributes.message, 11, "attrMessage");
    note->setWordWrap(true);
    note->setContentsMargins(4, 4, 4, 4);
    grey(note, 0.85f, 0.2f, 0.2f);
    layout->addWidget(note);
  }

  // The shared button row, its Confirm and Cancel sent as the form's own.
  SendDialog as_attributes = [send](app::DialogMessage m) {
    // dialog_button_row() always sends the general Confirm and Cancel, so this adapter swaps them
    // for the form's versions and passes any other message through unchanged. It captures send by
    // value because the row's click handlers keep copies of the adapter after this function
    // returns.
    if (std::holds_alternative<app::dmsg::Confirm>(m))
      send(app::dmsg::Attributes{Confirm{}});
    else if (std::holds_alternative<app::dmsg::Cancel>(m))
      send(app::dmsg::Attributes{Cancel{}});
    else
      send(std::move(m));
  };
  layout->addWidget(dialog_button_row(box, i18n::tr("button-apply"), as_attributes));
  return dialog_card(parent, box);
}

}  // namespace plimbar::views::dialogs
