/*
 * Builds the shortcut dialog from constant tables of rows, grouped under headings by
 * HELP_SECTIONS. A command row stores a command id and a message id but no key, so its key text
 * has to be worked out while the widget is built. For that, help_dialog_view calls
 * help_key_column, which gathers the chords bound to the command and turns each into text through
 * help_chord_label and key_name. A note row bypasses the key map and takes both of its columns
 * from the message catalogue. The finished labels hold plain text, so a changed key map shows only
 * after the view is built again.
 */
#include "views/dialogs/help_dialog_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "i18n/localizer.hpp"
#include "views/dialogs/dialog_text.hpp"
#include "views/display_text.hpp"

namespace plimbar::views::dialogs {

namespace {

using C = cmd::CommandId;

// Rows appear in the dialog in array order. HELP_SECTIONS views the array through a span that
// takes its length from the array type, so a row can be added or removed here without touching a
// count.
constexpr HelpRow FKEYS[] = {
    HelpCommandRow{C::KeyboardShortcuts, "help-cmd-help"},
    HelpCommandRow{C::RenameOnly, "help-cmd-rename"},
    HelpCommandRow{C::List, "help-cmd-view"},
    HelpCommandRow{C::Edit, "help-cmd-edit"},
    HelpCommandRow{C::Copy, "help-cmd-copy"},
    HelpCommandRow{C::RenameOrMove, "help-cmd-move"},
    HelpCommandRow{C::MkDir, "help-cmd-mkdir"},
    HelpCommandRow{C::Delete, "help-cmd-delete"},
    HelpCommandRow{C::DeleteToTrash, "help-cmd-delete-permanent"},
    HelpCommandRow{C::ExitApp, "help-cmd-quit"},
};
constexpr HelpRow NAVIGATION[] = {
    HelpCommandRow{C::CursorUp, "help-cmd-cursor-up"},
    HelpCommandRow{C::CursorDown, "help-cmd-cursor-down"},
    HelpCommandRow{C::PageUp, "help-cmd-cursor-pageup"},
    HelpCommandRow{C::PageDown, "help-cmd-cursor-pagedown"},
    HelpCommandRow{C::GoToFirstFile, "help-cmd-cursor-home"},
    HelpCommandRow{C::GoToLastFile, "help-cmd-cursor-end"},
    HelpCommandRow{C::OpenDirectory, "help-cmd-enter"},
    HelpCommandRow{C::GoToParent, "help-cmd-parent"},
    HelpCommandRow{C::GotoPreviousLocalHistory, "help-cmd-history-back"},
    HelpCommandRow{C::GotoNextLocalHistory, "help-cmd-history-forward"},
    HelpCommandRow{C::SwitchPanels, "help-cmd-switch-panels"},
    HelpCommandRow{C::OpenInOtherPanel, "help-cmd-open-other"},
    HelpCommandRow{C::GoToRoot, "help-cmd-root"},
};
constexpr HelpRow TABS[] = {
    HelpCommandRow{C::OpenNewTab, "help-cmd-new-tab"},
    HelpCommandRow{C::CloseCurrentTab, "help-cmd-close-tab"},
    HelpCommandRow{C::NextTab, "help-cmd-next-tab"},
    HelpCommandRow{C::PrevTab, "help-cmd-prev-tab"},
};
constexpr HelpRow SELECTION[] = {
    HelpCommandRow{C::MarkPlus, "help-cmd-mark-toggle"},
    HelpCommandRow{C::MarkToggleUp, "help-cmd-mark-toggle-up"},
    HelpCommandRow{C::MarkToggleDown, "help-cmd-mark-toggle-down"},
    HelpCommandRow{C::SpreadSelection, "help-cmd-mark-plus"},
    HelpCommandRow{C::ShrinkSelection, "help-cmd-mark-minus"},
    HelpCommandRow{C::MarkInvert, "help-cmd-mark-invert"},
    HelpCommandRow{C::SelectAll, "help-cmd-mark-all"},
    HelpCommandRow{C::ClearAll, "help-cmd-unmark-all"},
    HelpCommandRow{C::CountDirContent, "help-cmd-calc-dir-sizes"},
};
// Mixes both row kinds: the note row has no command behind it, yet keeps its place between the
// command rows because HelpRow is a variant of the two.
constexpr HelpRow TOOLS[] = {
    HelpCommandRow{C::MultiRenameFiles, "help-cmd-multirename"},
    HelpCommandRow{C::PackFiles, "help-cmd-pack"},
    HelpNoteRow{"help-note-encrypted-label", "help-note-encrypted"},
    HelpCommandRow{C::SwitchHidden, "help-cmd-switch-hidden"},
    HelpCommandRow{C::FilterSet, "help-cmd-filter"},
    HelpCommandRow{C::SearchFor, "help-cmd-search"},
    HelpCommandRow{C::AddBookmark, "help-cmd-bookmark-add"},
    HelpCommandRow{C::DirectoryHotlist, "help-cmd-bookmark-list"},
    HelpCommandRow{C::Escape, "help-cmd-escape"},
};

// Tries the alternatives of the key in turn: a character, a function key, then a named key. The
// last std::get throws if the variant holds none of these, so a new kind of key needs its own
// branch before the switch.
std::string key_name(const cmd::ChordKey& key) {
  if (const auto* c = std::get_if<char32_t>(&key)) {
    // Only ASCII a to z are raised to capitals: 'd' is 0x64, and 0x64 - 0x61 + 0x41 gives 0x44,
    // 'D'. Digits, punctuation and letters outside ASCII pass through unchanged.
    const char32_t ch = (*c >= U'a' && *c <= U'z') ? *c - U'a' + U'A' : *c;
    return cmd::utf8_encode(ch);
  }
  if (const auto* f = std::get_if<cmd::FunctionKey>(&key)) return "F" + std::to_string(f->number);
  switch (std::get<cmd::NamedKey>(key)) {
    case cmd::NamedKey::Up:
      return "↑";
    case cmd::NamedKey::Down:
      return "↓";
    case cmd::NamedKey::Left:
      return "←";
    case cmd::NamedKey::Right:
      return "→";
    case cmd::NamedKey::PageUp:
      return "PgUp";
    case cmd::NamedKey::PageDown:
      return "PgDn";
    case cmd::NamedKey::Home:
      return "Home";
    case cmd::NamedKey::End:
      return "End";
    case cmd::NamedKey::Enter:
      return "Enter";
    case cmd::NamedKey::Escape:
      return "Esc";
    case cmd::NamedKey::Backspace:
      return "Backspace";
    case cmd::NamedKey::Delete:
      return "Del";
    case cmd::NamedKey::Tab:
      return "Tab";
    case cmd::NamedKey::Insert:
      return "Ins";
    case cmd::NamedKey::Space:
      return "Space";
  }
  // Reached only for a value that has no case above; the chord label then consists of its
  // modifiers alone.
  return {};
}

// A text of a line at 12 px that wraps inside its column, so a long chord list or description
// takes more lines instead of running past the edge.
WrappedText* line_text(QWidget* parent, const std::string& text, const char* name) {
  auto* t = new WrappedText(text, parent);
  QFont font = t->font();
  font.setPixelSize(12);
  t->setFont(font);
  t->setObjectName(QString::fromLatin1(name));
  return t;
}

}  // namespace

// The spans point into the constexpr arrays above, which have static storage, so they stay valid
// for the whole run. The section count is part of the type declared in the header, so adding a
// section means changing the number in both places.
const std::array<HelpSection, 5> HELP_SECTIONS = {{
    {"help-section-fkeys", FKEYS},
    {"help-section-nav", NAVIGATION},
    {"help-section-tabs", TABS},
    {"help-section-selection", SELECTION},
    {"help-section-tools", TOOLS},
}};

// The modifier order is fixed here and does not depend on how the chord was entered: Ctrl and
// Shift with the character 'd' always give "Ctrl+Shift+D".
std::string help_chord_label(const cmd::KeyChord& chord) {
  std::string out;
  if (chord.ctrl) out += "Ctrl+";
  if (chord.alt) out += "Alt+";
  if (chord.shift) out += "Shift+";
  if (chord.logo) out += "Win+";
  return out + key_name(chord.key);
}

// The map runs from chord to command, so finding the chords of one command takes a pass over the
// whole map, repeated for each command row of the dialog.
std::string help_key_column(const cmd::Keymap& keymap, const cmd::Command& command) {
  std::vector<cmd::KeyChord> chords;
  for (const auto& [chord, bound] : keymap)
    if (bound == command) chords.push_back(chord);
  // Sorting makes the column independent of the map's iteration order. The three-way result of
  // compare_chords is reduced to "less than", which is what std::sort expects.
  std::sort(chords.begin(), chords.end(), [](const cmd::KeyChord& a, const cmd::KeyChord& b) {
    return cmd::compare_chords(a, b) < 0;
  });
  std::string out;
  for (const auto& chord : chords) {
    // The separator goes in front of every label but the first, so a single chord stands alone and
    // two give "F5  ·  Ctrl+C".
    if (!out.empty()) out += "  ·  ";
    out += help_chord_label(chord);
  }
  return out;
}

QWidget* help_dialog_view(QWidget* parent, const cmd::Keymap& keymap, const SendDialog& send) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);

  auto* scroll = new QScrollArea(box);
  scroll->setObjectName(QStringLiteral("helpScroll"));
  scroll->setFixedHeight(420);
  // The content follows the viewport's width, which makes the texts wrap; with the horizontal bar
  // switched off, anything wider could not be reached.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->verticalScrollBar()->setStyleSheet(QStringLiteral("QScrollBar:vertical { width: 8px; }"));
  // Created without a parent because setWidget below hands it to the scroll area, which then owns
  // and deletes it.
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 8, 0);
  column->setSpacing(10);
  column->addWidget(dialog_text(content, i18n::tr("help-title"), 16));
  for (const HelpSection& section : HELP_SECTIONS) {
    auto* block = new QWidget(content);
    auto* lines = new QVBoxLayout(block);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    lines->addWidget(dialog_text(block, i18n::tr(section.heading), 13));
    for (const HelpRow& row : section.rows) {
      auto* line = new QWidget(block);
      line->setObjectName(QStringLiteral("helpLine"));
      auto* h = new QHBoxLayout(line);
      h->setContentsMargins(0, 0, 0, 0);
      h->setSpacing(8);
      std::string key;
      const char* description = nullptr;
      // Both kinds of row end up as a key text and a description id, so the widgets below are
      // built the same way for either.
      if (const auto* c = std::get_if<HelpCommandRow>(&row)) {
        key = help_key_column(keymap, cmd::Command(c->command));
        description = c->description;
      } else {
        const auto& note = std::get<HelpNoteRow>(row);
        key = i18n::tr(note.key);
        description = note.description;
      }
      WrappedText* key_text = line_text(line, key, "helpKey");
      // A fixed width keeps the descriptions of all sections aligned, even where a command has no
      // chord and its key text is empty. The description has stretch 1 and takes the remaining
      // width.
      key_text->setFixedWidth(HELP_KEY_WIDTH);
      h->addWidget(key_text, 0, Qt::AlignTop);
      h->addWidget(line_text(line, i18n::tr(description), "helpDescription"), 1, Qt::AlignTop);
      lines->addWidget(line);
    }
    column->addWidget(block);
  }
  // Takes up spare height at the bottom, so the sections stay together at the top if they are
  // shorter than the viewport.
  column->addStretch(1);
  scroll->setWidget(content);
  layout->addWidget(scroll);

  auto* row = new QWidget(box);
  auto* buttons = new QHBoxLayout(row);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  buttons->addStretch(1);
  QPushButton* close = dialog_button(row, i18n::tr("help-close"), 12, 4, 12, ButtonStyle::Standard);
  close->setObjectName(QStringLiteral("help-close"));
  // The lambda copies `send`, since the reference parameter may be gone by the time of the click.
  // Passing `close` as context ends the connection when the button is destroyed.
  QObject::connect(close, &QPushButton::clicked, close, [send] { send(app::dmsg::Cancel{}); });
  buttons->addWidget(close);
  layout->addWidget(row);
  return dialog_card(parent, box);
}

}  // namespace plimbar::views::dialogs
