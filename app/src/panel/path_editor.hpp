#pragma once
// The path editor of a panel: its text, and the completion of the last component from the
// sub-folders of the folder before it, listed once typing pauses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "panel/panel_message.hpp"

namespace plimbar::panel {

struct Completion {
  std::optional<std::size_t> selected;
  std::string base;
  std::vector<std::string> candidates;  // never empty
  std::uint64_t token = 0;
};

struct PathEditor {
  std::string path_text;
  std::optional<Completion> completion;
  // Counts edits and moves: a debounce tick or a completion listing that carries an older
  // count belongs to text that has changed since.
  std::uint64_t path_edit_token = 0;

  // What the editor asks the panel to start: the debounce timer after an edit, or the listing
  // of `folder` (tilde not yet expanded) whose sub-folders starting with `prefix` complete
  // the text.
  struct Debounce {
    std::uint64_t token = 0;
  };
  struct ListFolder {
    std::string folder;
    std::string prefix;
    std::uint64_t token = 0;
  };
  using Request = std::variant<std::monostate, Debounce, ListFolder>;

  using Message = std::variant<msg::PathEdited, msg::CompletionTick, msg::CompletionListed,
                               msg::CompletionMoved, msg::CompletionClosed>;
  // `shown_text`: the editor's text as shown, without the store's root label; the tick
  // completes it.
  Request update(Message message, std::string_view shown_text);

  // The text that candidate `index` stands for: the completion's folder joined with it, ending
  // in "/"; none without such a candidate.
  std::optional<std::string> completion_target(std::size_t index) const;
  // The editor shows `path`, with no completion; edits still pending go stale.
  void reset_to(const std::string& path);
};

// "~" and "~/..." against the home folder; the text trimmed otherwise.
std::string expand_tilde(std::string_view text);

}  // namespace plimbar::panel
