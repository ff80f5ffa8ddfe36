#pragma once
// The Find files dialog: the search form, the live status, the list of hits and the buttons
// that act on them. A pure function of SearchViewState; every control sends a
// SearchViewMessage, whose alternative index is the message's tag.
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <ui_widgets/virtual_list.hpp>

#include "app/dialogs/search.hpp"
#include "search_host/search_host.hpp"

namespace plimbar::views::dialogs {

struct SearchViewStatus {
  enum class Kind : std::uint8_t { Idle, Running, Done, Cancelled, Error };
  Kind kind = Kind::Idle;
  std::string error;  // the text of Error
};

// What the view shows of the search dialog.
struct SearchViewState {
  std::string mask;
  std::string exclude;
  std::string root;
  std::vector<std::string> results;
  std::string query;
  std::vector<std::string> failed_paths;
  std::vector<std::string> crashed_paths;
  std::optional<std::string> log_path;
  SearchViewStatus status;
  ui_widgets::ListScrollRequest scroll_request;
  std::uint64_t selected = 0;
  bool find_content = false;
  bool case_sensitive = false;
  bool whole_word = false;
  bool negative = false;
  search_host::ContentMode mode = search_host::ContentMode::Literal;
};

// The controls send the search dialog's own messages.
namespace search_msg = app::search_msg;
using SearchViewMessage = app::SearchMessage;
using SendSearch = std::function<void(SearchViewMessage)>;

inline constexpr float kSearchRowHeight = 19.0f;

// Characters of a result row that fit a list `width` pixels wide.
std::size_t result_path_budget(float width);
// A result path shortened to `max_chars`: the folder part is shortened in the middle so that
// the file name, with the slash before it, stays whole; when that leaves fewer than three
// characters for the folder, the whole path is shortened in the middle.
std::string shorten_result_path(std::string_view path, std::size_t max_chars);

// The dialog's size: the saved one, else a share of the window within fixed bounds.
std::pair<float, float> search_dialog_size(float window_width, float window_height,
                                           std::optional<std::pair<float, float>> saved);
inline constexpr float kSearchDialogMinWidth = 440;
inline constexpr float kSearchDialogMinHeight = 340;

// The dialog's content, title to buttons, as drawn inside a dialog frame. The result list
// takes the state's rows over: a caller done with its state hands it over by moving.
QWidget* search_dialog_content(QWidget* parent, SearchViewState state, const SendSearch& send);
// Brings a content built by search_dialog_content up to date without building it again: the
// status line's text, rows appended to the result list, its cursor and scroll request. False
// when that is not enough (the list was replaced); the caller then builds anew. Controls whose
// presence depends on the state are the caller's to compare.
bool update_search_dialog_content(QWidget* content, const SearchViewStatus& status,
                                  const std::vector<std::string>& results, std::uint64_t selected,
                                  const ui_widgets::ListScrollRequest& scroll);

// The dialog in its own centred box. Controls carry their text key as object name (e.g.
// "search-stop"); the mask input is "search-mask", the exclude input "search-exclude", the query
// "search-query", the list "search-results" and the status line "search-status".
QWidget* search_dialog_view(QWidget* parent, const SearchViewState& state, float window_width,
                            float window_height, std::optional<std::pair<float, float>> saved_size,
                            const SendSearch& send);

}  // namespace plimbar::views::dialogs
