/*
 * Builds the live key map and answers key presses from it. The built-in table is parsed into a
 * map, the user's bindings are laid over it, and recording a chord then edits that map in place.
 * Saving goes the other way: the live map is compared with freshly built defaults and just the
 * differences are written, so they can be applied over the defaults again. The map itself belongs
 * to the caller and is passed in each time.
 */
#include "cmd/keymap.hpp"

#include <utility>

#include "runtime/crash_report.hpp"
#include "runtime/logging.hpp"

namespace plimbar::cmd {
namespace {

constexpr const char* kTarget = "plimbar::cmd::keymap";

using C = CommandId;
// Chords are written as parse_chord reads them. The space key has to be spelled "space", since a
// literal blank would be trimmed to nothing.
constexpr std::pair<std::string_view, CommandId> kDefaults[] = {
    {"up", C::CursorUp},
    {"down", C::CursorDown},
    {"pageup", C::PageUp},
    {"pagedown", C::PageDown},
    {"home", C::GoToFirstFile},
    {"end", C::GoToLastFile},
    {"enter", C::OpenDirectory},
    {"backspace", C::GoToParent},
    {"ctrl+\\", C::GoToRoot},
    {"alt+left", C::GotoPreviousLocalHistory},
    {"alt+right", C::GotoNextLocalHistory},
    {"tab", C::SwitchPanels},
    {"ctrl+h", C::SwitchHidden},
    {"ctrl+r", C::RereadSource},
    {"logo+r", C::RereadSource},
    {"ctrl+left", C::OpenInOtherPanel},
    {"ctrl+right", C::OpenInOtherPanel},
    {"alt+shift+left", C::OpenInOtherPanel},
    {"alt+shift+right", C::OpenInOtherPanel},
    {"ctrl+t", C::OpenNewTab},
    {"ctrl+w", C::CloseCurrentTab},
    {"ctrl+tab", C::NextTab},
    {"ctrl+shift+tab", C::PrevTab},
    {"ctrl+f12", C::FilterSet},
    {"space", C::MarkPlus},
    {"insert", C::MarkPlus},
    {"shift+up", C::MarkToggleUp},
    {"f1", C::KeyboardShortcuts},
    {"logo+q", C::ExitApp},
    {"ctrl+f5", C::PackFiles},
    {"shift+down", C::MarkToggleDown},
    {"*", C::MarkInvert},
    {"ctrl+a", C::SelectAll},
    {"ctrl+shift+a", C::ClearAll},
    {"+", C::SpreadSelection},
    {"-", C::ShrinkSelection},
    {"alt++", C::SelectCurrentExtension},
    {"alt+-", C::UnselectCurrentExtension},
    {"alt+shift+enter", C::CountDirContent},
    {"ctrl+c", C::CopyFullNamesToClip},
    {"logo+c", C::CopyFullNamesToClip},
    {"ctrl+v", C::PasteFromClipboard},
    {"logo+v", C::PasteFromClipboard},
    {"alt+enter", C::FileProperties},
    {"f2", C::RenameOnly},
    {"ctrl+m", C::MultiRenameFiles},
    {"f5", C::Copy},
    {"f6", C::RenameOrMove},
    {"f7", C::MkDir},
    {"f8", C::Delete},
    {"delete", C::Delete},
    {"shift+f8", C::DeleteToTrash},
    {"shift+delete", C::DeleteToTrash},
    {"f3", C::List},
    {"f4", C::Edit},
    {"ctrl+d", C::AddBookmark},
    {"ctrl+b", C::DirectoryHotlist},
    {"f10", C::ExitApp},
    {"escape", C::Escape},
    {"ctrl+f7", C::SearchFor},
};
static_assert(std::size(kDefaults) == 60);

}  // namespace

Keymap default_keymap() {
  Keymap map;
  for (const auto& [text, id] : kDefaults) {
    auto chord = parse_chord(text);
    if (!chord) runtime::panic("default chord must parse");
    map.insert_or_assign(*chord, Command(id));
  }
  return map;
}

// Works on its own copy of the map. Two spellings of one chord both apply and the later text wins:
// "shift+ctrl+a" overrides "ctrl+shift+a". Binding a command here leaves its other chords in
// place, unlike record_chord.
Keymap apply_keybindings(Keymap map, const Keybindings& bindings) {
  for (const auto& [text, name] : bindings) {
    auto chord = parse_chord(text);
    if (!chord) {
      runtime::log_warn(kTarget, "ignoring unparseable keybinding", {{"chord", text}});
      continue;
    }
    // Handled before the name lookup, so that unbinding is not logged as an unknown command.
    if (name.empty()) {
      map.erase(*chord);
      continue;
    }
    auto command = Command::from_str(name);
    if (!command) {
      runtime::log_warn(kTarget, "ignoring keybinding for unknown command", {{"command", name}});
      continue;
    }
    map.insert_or_assign(*chord, std::move(*command));
  }
  return map;
}

// Moving cm_Copy from f5 to ctrl+k yields two entries: "f5" with an empty name from the first loop
// and "ctrl+k" with "cm_Copy" from the second. Without the empty entry, f5 would copy again after
// the next load.
Keybindings keybindings_from_keymap(const Keymap& live) {
  Keymap defaults = default_keymap();
  Keybindings out;
  for (const auto& [chord, command] : defaults) {
    auto it = live.find(chord);
    if (it == live.end()) {
      out[format_chord(chord)] = "";
    } else if (!(it->second == command)) {
      out[format_chord(chord)] = std::string(it->second.name());
    }
  }
  for (const auto& [chord, command] : live) {
    if (!defaults.contains(chord)) out[format_chord(chord)] = std::string(command.name());
  }
  return out;
}

RecordOutcome record_chord(Keymap& live, std::string_view captured, const KeyChord& chord) {
  // Tested first, so plain Escape cancels whatever `captured` holds and can never be recorded
  // itself; Escape with a modifier can.
  if (chord == KeyChord::make(NamedKey::Escape, false, false, false, false)) {
    return RecordOutcome::Cancelled;
  }
  auto command = Command::from_str(captured);
  if (!command) return RecordOutcome::UnknownCommand;
  // Such a chord's text loses its key when it is read back (the text is trimmed), so the
  // binding would vanish at the next start.
  if (const auto* c = std::get_if<char32_t>(&chord.key); c && is_unicode_whitespace(*c)) {
    return RecordOutcome::Refused;
  }
  // Every refusal has returned by now, so the map changes only on success. The old chords go
  // first, as the next line moves from `command`; that line also takes the chord away from any
  // other command that held it.
  std::erase_if(live, [&](const auto& entry) { return entry.second == *command; });
  live.insert_or_assign(chord, std::move(*command));
  return RecordOutcome::Recorded;
}

std::optional<Command> command_for_key(const Keymap& live, ChordKey key, Modifiers mods) {
  // The chord is made from a copy of `key`, so a letter is folded for the lookup while `key` keeps
  // its case for quick find below.
  if (auto it = live.find(KeyChord::make(key, mods)); it != live.end()) return it->second;
  const auto* c = std::get_if<char32_t>(&key);
  if (c == nullptr) return std::nullopt;
  // The toolkit may report Shift with 8 as '*' with shift still set. No default binds shift+*, so
  // the bare "*" is tried and gives MarkInvert; an explicit binding with shift has already won
  // above.
  if (mods == Modifiers{.shift = true}) {
    if (auto it = live.find(KeyChord::make(key, Modifiers{})); it != live.end()) {
      return it->second;
    }
  }
  // Named keys have returned already, so an unbound arrow or function key never starts a quick
  // find. An unbound Shift with A passes on 'A', not 'a'.
  if (!mods.ctrl && !mods.alt && !mods.logo && *c >= 32 && !(*c >= 127 && *c <= 159)) {
    return Command::quick_find_char(*c);
  }
  return std::nullopt;
}

}  // namespace plimbar::cmd
