#pragma once
// The search dialog: its form, results and status, and its messages.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/dialogs/common.hpp"
#include "search_host/search_host.hpp"

namespace plimbar::app {

using search_host::ContentMode;

namespace search_status {
struct Idle {};
struct Running {};
struct Done {};
struct Cancelled {};
struct Error {
  std::string text;
};
}  // namespace search_status
using SearchStatus = std::variant<search_status::Idle, search_status::Running, search_status::Done,
                                  search_status::Cancelled, search_status::Error>;

namespace dlg {
struct Search {
  std::string mask;
  std::string exclude;
  std::string root;
  std::vector<std::string> results;
  std::string query;
  std::vector<std::string> failed_paths;
  std::vector<std::string> crashed_paths;
  std::optional<std::string> log_path;
  SearchStatus status;
  ListScrollRequest scroll_request;
  std::uint64_t selected = 0;
  bool find_content = false;
  bool case_sensitive = false;
  bool whole_word = false;
  bool negative = false;
  ContentMode mode = ContentMode::Literal;
  // A search ran (or a blank mask emptied the results) since the dialog opened: its results,
  // even none, are the ones the form found.
  bool searched = false;
};
// Whether two search dialogs hold the same form: masks, content query and its options (the
// folder aside, which every opening sets anew).
bool same_search_form(const Search& a, const Search& b);
}  // namespace dlg

namespace search_msg {
struct MaskChanged {
  std::string text;
};
struct ExcludeChanged {
  std::string text;
};
struct Start {};
struct Stop {};
struct Close {};
struct SelectRow {
  std::uint64_t row = 0;
};
struct OpenRow {
  std::uint64_t row = 0;
};
struct ShowInPanel {};
struct Preview {};
struct Edit {};
struct FindContentToggled {
  bool on = false;
};
struct QueryChanged {
  std::string text;
};
struct ModeSelected {
  ContentMode mode = ContentMode::Literal;
};
struct CaseToggled {
  bool on = false;
};
struct WholeWordToggled {
  bool on = false;
};
struct NegativeToggled {
  bool on = false;
};
struct ViewLog {};
}  // namespace search_msg
using SearchMessage =
    std::variant<search_msg::MaskChanged, search_msg::ExcludeChanged, search_msg::Start,
                 search_msg::Stop, search_msg::Close, search_msg::SelectRow, search_msg::OpenRow,
                 search_msg::ShowInPanel, search_msg::Preview, search_msg::Edit,
                 search_msg::FindContentToggled, search_msg::QueryChanged, search_msg::ModeSelected,
                 search_msg::CaseToggled, search_msg::WholeWordToggled, search_msg::NegativeToggled,
                 search_msg::ViewLog, search_msg::ListScrolled>;

}  // namespace plimbar::app
