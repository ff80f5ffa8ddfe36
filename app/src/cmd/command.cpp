/*
 * Translates between command ids and their "cm_" names, and builds and compares `Command` values.
 * One table indexed by the numeric id serves both directions, so its order carries meaning. Two
 * commands hold an argument besides the id; they have their own factory functions and cannot be
 * made from a name.
 */
#include "cmd/command.hpp"

#include <array>

namespace plimbar::cmd {
namespace {

// Entries must stand in the order of `CommandId`. Too many fail to compile, but a missing one
// leaves an empty name at the end and shifts those after the gap.
constexpr std::array<std::string_view, kCommandCount> kNames{
    "cm_CursorUp",
    "cm_CursorDown",
    "cm_PageUp",
    "cm_PageDown",
    "cm_GoToFirstFile",
    "cm_GoToLastFile",
    "cm_GoToParent",
    "cm_GoToRoot",
    "cm_GotoPreviousLocalHistory",
    "cm_GotoNextLocalHistory",
    "cm_OpenDirectory",
    "cm_SwitchPanels",
    "cm_SwitchHidden",
    "cm_RereadSource",
    "cm_OpenInOtherPanel",
    "cm_OpenNewTab",
    "cm_CloseCurrentTab",
    "cm_NextTab",
    "cm_PrevTab",
    "cm_FilterSet",
    "cm_SearchFor",
    "cm_GoToFile",
    "cm_List",
    "cm_Edit",
    "cm_NetworkOpenConnection",
    "cm_NetworkBrowse",
    "cm_SyncDirs",
    "cm_AddBookmark",
    "cm_DirectoryHotlist",
    "cm_QuickFindChar",
    "cm_Escape",
    "cm_MarkPlus",
    "cm_MarkToggleUp",
    "cm_MarkToggleDown",
    "cm_MarkInvert",
    "cm_SelectAll",
    "cm_ClearAll",
    "cm_SpreadSelection",
    "cm_ShrinkSelection",
    "cm_SelectCurrentExtension",
    "cm_UnselectCurrentExtension",
    "cm_CountDirContent",
    "cm_OpenTerminal",
    "cm_FileProperties",
    "cm_RenameOnly",
    "cm_MultiRenameFiles",
    "cm_Copy",
    "cm_RenameOrMove",
    "cm_MkDir",
    "cm_Delete",
    "cm_DeleteToTrash",
    "cm_PackFiles",
    "cm_CopyFullNamesToClip",
    "cm_PasteFromClipboard",
    "cm_SrcByName",
    "cm_SrcByExt",
    "cm_SrcBySize",
    "cm_SrcByDateTime",
    "cm_Configuration",
    "cm_KeyboardShortcuts",
    "cm_About",
    "cm_CheckForUpdates",
    "cm_ExitApp",
};

}  // namespace

// The index is not checked, so `id` must be below `kCommandCount`.
std::string_view command_name(CommandId id) {
  return kNames[static_cast<std::size_t>(id)];
}

Command Command::go_to_file(std::string name) {
  Command c(CommandId::GoToFile);
  c.file = std::move(name);
  return c;
}

Command Command::quick_find_char(char32_t ch) {
  Command c(CommandId::QuickFindChar);
  c.ch = ch;
  return c;
}

plimbar::expected<Command, std::string> Command::from_str(std::string_view name) {
  // Aliases resolve to an existing id, so `name()` then returns "cm_MarkPlus" rather than the text
  // parsed.
  if (name == "cm_AddToSelection") return Command(CommandId::MarkPlus);
  if (name == "cm_CalcDirSizes") return Command(CommandId::CountDirContent);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] != name) continue;
    auto id = static_cast<CommandId>(i);
    // A name alone supplies no argument, so leaving the loop here reports these two as unknown.
    if (id == CommandId::GoToFile || id == CommandId::QuickFindChar) break;
    return Command(id);
  }
  return plimbar::unexpected(std::string("unknown command"));
}

std::string_view Command::name() const {
  return command_name(id);
}

// The argument counts only for the id that uses it; for other commands equal ids are enough.
bool Command::operator==(const Command& other) const {
  if (id != other.id) return false;
  if (id == CommandId::GoToFile) return file == other.file;
  if (id == CommandId::QuickFindChar) return ch == other.ch;
  return true;
}

}  // namespace plimbar::cmd
