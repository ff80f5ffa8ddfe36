#pragma once
// The key map: chords to commands, the built-in defaults, the `keybindings` overlay of the
// configuration, recording a chord for a command, and the difference that is saved.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cmd/command.hpp"
#include "cmd/key_chord.hpp"

namespace plimbar::cmd {

using Keymap = std::unordered_map<KeyChord, Command, KeyChordHash>;
using Keybindings = std::map<std::string, std::string>;  // chord text -> command name

Keymap default_keymap();
// Lays the table over the map in ascending chord-text order; an empty name unbinds the chord.
// Unparseable chords and unknown commands are logged and skipped.
Keymap apply_keybindings(Keymap map, const Keybindings& bindings);
// The difference of the live map from the defaults ("" for a default chord now unbound).
Keybindings keybindings_from_keymap(const Keymap& live);

enum class RecordOutcome {
  Cancelled,       // plain Escape: the recording ends, nothing changes
  UnknownCommand,  // the captured name is not a bindable command: nothing changes
  Refused,         // a key that would not survive being saved (white space other than space)
  Recorded,        // the command now has exactly this chord
};
// Records `chord` for the command named `captured` in the live map.
RecordOutcome record_chord(Keymap& live, std::string_view captured, const KeyChord& chord);

// The command for a key press that nothing before the key map took: the chord itself, then
// for a character with shift alone the bare character, then quick find for a printable
// character without ctrl, alt or logo.
std::optional<Command> command_for_key(const Keymap& live, ChordKey key, Modifiers mods);

}  // namespace plimbar::cmd
