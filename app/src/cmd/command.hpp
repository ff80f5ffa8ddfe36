#pragma once
// The command set: every bindable user action, with its stable external name `cm_<Name>`.
#include <cstdint>
#include <string>
#include <string_view>

#include <plimbar/expected.hpp>

namespace plimbar::cmd {

enum class CommandId : std::uint8_t {
  CursorUp = 0,
  CursorDown = 1,
  PageUp = 2,
  PageDown = 3,
  GoToFirstFile = 4,
  GoToLastFile = 5,
  GoToParent = 6,
  GoToRoot = 7,
  GotoPreviousLocalHistory = 8,
  GotoNextLocalHistory = 9,
  OpenDirectory = 10,
  SwitchPanels = 11,
  SwitchHidden = 12,
  RereadSource = 13,
  OpenInOtherPanel = 14,
  OpenNewTab = 15,
  CloseCurrentTab = 16,
  NextTab = 17,
  PrevTab = 18,
  FilterSet = 19,
  SearchFor = 20,
  GoToFile = 21,
  List = 22,
  Edit = 23,
  NetworkOpenConnection = 24,
  NetworkBrowse = 25,
  SyncDirs = 26,
  AddBookmark = 27,
  DirectoryHotlist = 28,
  QuickFindChar = 29,
  Escape = 30,
  MarkPlus = 31,
  MarkToggleUp = 32,
  MarkToggleDown = 33,
  MarkInvert = 34,
  SelectAll = 35,
  ClearAll = 36,
  SpreadSelection = 37,
  ShrinkSelection = 38,
  SelectCurrentExtension = 39,
  UnselectCurrentExtension = 40,
  CountDirContent = 41,
  OpenTerminal = 42,
  FileProperties = 43,
  RenameOnly = 44,
  MultiRenameFiles = 45,
  Copy = 46,
  RenameOrMove = 47,
  MkDir = 48,
  Delete = 49,
  DeleteToTrash = 50,
  PackFiles = 51,
  CopyFullNamesToClip = 52,
  PasteFromClipboard = 53,
  SrcByName = 54,
  SrcByExt = 55,
  SrcBySize = 56,
  SrcByDateTime = 57,
  Configuration = 58,
  KeyboardShortcuts = 59,
  About = 60,
  CheckForUpdates = 61,
  ExitApp = 62,
};

inline constexpr std::size_t kCommandCount = 63;

struct Command {
  CommandId id = CommandId::CursorUp;
  std::string file;  // cm_GoToFile: the file to put the cursor on
  char32_t ch = 0;   // cm_QuickFindChar: the character typed

  Command() = default;
  Command(CommandId command) : id(command) {}  // NOLINT: commands read as their ids
  static Command go_to_file(std::string name);
  static Command quick_find_char(char32_t c);

  // The table names plus the spellings cm_AddToSelection and cm_CalcDirSizes; exact and
  // case-sensitive. cm_GoToFile and cm_QuickFindChar need a payload and are refused.
  static plimbar::expected<Command, std::string> from_str(std::string_view name);
  std::string_view name() const;

  bool operator==(const Command& other) const;
};

std::string_view command_name(CommandId id);

}  // namespace plimbar::cmd
