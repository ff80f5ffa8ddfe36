#pragma once
// The keyboard shortcuts dialog: five fixed sections of the commands a user most needs, each
// with the chords the live key map binds to it when the dialog is drawn, so a rebinding shows
// at once.
#include <QWidget>
#include <array>
#include <span>
#include <string>
#include <variant>

#include "cmd/keymap.hpp"
#include "views/dialogs/dialog_frame.hpp"

namespace plimbar::views::dialogs {

struct HelpCommandRow {
  cmd::CommandId command;
  const char* description;  // message id
};
struct HelpNoteRow {
  const char* key;  // message id of the key column
  const char* description;
};
using HelpRow = std::variant<HelpCommandRow, HelpNoteRow>;
struct HelpSection {
  const char* heading;  // message id
  std::span<const HelpRow> rows;
};
extern const std::array<HelpSection, 5> HELP_SECTIONS;
// The width of the key column; a longer chord list wraps inside it.
inline constexpr int HELP_KEY_WIDTH = 180;

// A chord as this dialog shows it: "Ctrl+", "Alt+", "Shift+", "Win+" in that order, then the
// key ("D", "F5", "Del", "↑").
std::string help_chord_label(const cmd::KeyChord& chord);
// The key column of a command: its chords in `keymap`, sorted by their text form, joined with
// "  ·  "; empty when nothing is bound to it.
std::string help_key_column(const cmd::Keymap& keymap, const cmd::Command& command);

QWidget* help_dialog_view(QWidget* parent, const cmd::Keymap& keymap, const SendDialog& send);

}  // namespace plimbar::views::dialogs
