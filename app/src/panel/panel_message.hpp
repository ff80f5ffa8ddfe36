#pragma once
// Everything that happens to a file panel, as one message type. The variant order is the
// messages' fixed numbering (0 to 40). Panel messages stay inside this process (never stored or
// sent to another program); inside, only the size check after the variant holds the list to its
// numbering, and nothing reads a message's index.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugin_host/vfs.hpp"

namespace plimbar::panel {

using plugin_host::VfsEntry;
using plugin_host::VfsHandle;

enum class SortColumn : std::uint8_t { Name = 0, Ext = 1, Size = 2, Date = 3 };

// Why a store could not be entered: it wants a password, or anything else (with its text).
struct OpenFailure {
  bool password_required = false;
  std::string text;
  bool operator==(const OpenFailure&) const = default;
};

namespace msg {
struct Noop {};
// `token`: the panel's location token when the listing was asked for; an answer for a folder
// the panel has left since carries an older one and is dropped.
struct Listed {
  std::expected<std::vector<VfsEntry>, std::string> result;
  std::uint64_t token = 0;
  // A failed listing of the local store whose path was then no longer an existing folder
  // (looked at by the listing task, off the GUI thread).
  bool folder_gone = false;
};
struct NavigateTo {
  std::string path;
};
struct NavigateLocal {
  std::string path;
};
struct GoToParent {};
struct Activate {};
struct Refresh {};
struct CursorUp {};
struct CursorDown {};
struct PageUp {};
struct PageDown {};
struct CursorFirst {};
struct CursorLast {};
struct ListScrolled {
  float offset = 0;
  float viewport = 0;
};
struct RowClicked {
  std::size_t row = 0;
};
struct RowDoubleClicked {
  std::size_t row = 0;
};
struct RowRightClicked {
  std::size_t row = 0;
};
struct RowRangeClicked {
  std::size_t row = 0;
  bool keep = false;
};
struct SortBy {
  SortColumn column = SortColumn::Name;
};
struct ToggleHidden {};
struct QuickFindChar {
  char32_t ch = 0;
};
struct QuickFindClear {};
struct QuickFindExpired {
  std::uint64_t token = 0;
};
struct PathEdited {
  std::string text;
};
struct PathSubmitted {};
struct CompletionTick {
  std::uint64_t token = 0;
};
struct CompletionListed {
  std::string base;
  std::string prefix;
  std::vector<VfsEntry> entries;
  std::uint64_t token = 0;
};
struct CompletionPicked {
  std::size_t index = 0;
};
struct CompletionMoved {
  std::int32_t step = 0;
};
struct CompletionClosed {};
struct ToggleMark {};
struct InvertMarks {};
struct MarkAll {};
struct UnmarkAll {};
struct MarkByMask {
  std::string mask;
  bool select = true;
  bool case_sensitive = false;
};
struct HistoryBack {};
struct HistoryForward {};
struct SetFilter {
  std::optional<std::string> text;
};
struct VfsOpened {
  std::expected<std::vector<VfsEntry>, OpenFailure> result;
  std::uint64_t generation = 0;
};
struct GoToFile {
  std::string path;
};
struct RevealFile {
  std::string path;
};
}  // namespace msg

using PanelMessage =
    std::variant<msg::Noop, msg::Listed, msg::NavigateTo, msg::NavigateLocal, msg::GoToParent,
                 msg::Activate, msg::Refresh, msg::CursorUp, msg::CursorDown, msg::PageUp,
                 msg::PageDown, msg::CursorFirst, msg::CursorLast, msg::ListScrolled,
                 msg::RowClicked, msg::RowDoubleClicked, msg::RowRightClicked, msg::RowRangeClicked,
                 msg::SortBy, msg::ToggleHidden, msg::QuickFindChar, msg::QuickFindClear,
                 msg::QuickFindExpired, msg::PathEdited, msg::PathSubmitted, msg::CompletionTick,
                 msg::CompletionListed, msg::CompletionPicked, msg::CompletionMoved,
                 msg::CompletionClosed, msg::ToggleMark, msg::InvertMarks, msg::MarkAll,
                 msg::UnmarkAll, msg::MarkByMask, msg::HistoryBack, msg::HistoryForward,
                 msg::SetFilter, msg::VfsOpened, msg::GoToFile, msg::RevealFile>;

static_assert(std::variant_size_v<PanelMessage> == 41);

}  // namespace plimbar::panel
