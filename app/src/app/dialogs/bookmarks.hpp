/*
 * Holds the listed bookmarks with the selected row, and the messages that name a bookmark by its
 * position in that list.
 */
#pragma once
// The bookmarks dialog and its messages.
#include <cstdint>
#include <variant>
#include <vector>

#include "app/dialogs/common.hpp"
#include "config/config.hpp"

namespace plimbar::app {

namespace dlg {
struct Bookmarks {
  std::vector<config::Bookmark> bookmarks;
  // Can lie past the end, or be 0 with no bookmarks; the key handling clamps it before opening.
  std::uint64_t selected = 0;
};
}  // namespace dlg

namespace bookmarks_msg {
struct Open {
  std::uint64_t index = 0;
};
struct Delete {
  std::uint64_t index = 0;
};
struct Close {};
using ListScrolled = search_msg::ListScrolled;
}  // namespace bookmarks_msg
using BookmarksMessage = std::variant<bookmarks_msg::Open, bookmarks_msg::Delete,
                                      bookmarks_msg::Close, bookmarks_msg::ListScrolled>;

}  // namespace plimbar::app
