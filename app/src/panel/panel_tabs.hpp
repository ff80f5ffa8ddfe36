#pragma once
// The tabs of one side of the window: one file panel per tab, one of them active. The list is
// never empty and the active index always names a tab. Each tab also carries a key that stays
// with it while tabs are opened and closed around it, so that a tab bar can report a tab by
// its entry rather than by a position that may have moved.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/panel_state.hpp"

namespace plimbar::panel {

using Side = std::uint8_t;
inline constexpr Side LEFT = 0;
inline constexpr Side RIGHT = 1;

// The tab bar's model of one tab.
struct TabBarEntry {
  std::uint64_t key = 0;
  std::string label;
  bool selected = false;
  bool closable = false;  // only while the side has two or more tabs
  bool operator==(const TabBarEntry&) const = default;
};

class TabList {
 public:
  explicit TabList(PanelState first);
  // Tabs restored from the configuration: `active` is lowered to the last tab when larger.
  // `panels` must not be empty.
  TabList(std::vector<PanelState> panels, std::size_t active);

  PanelState& active();
  const PanelState& active() const;
  std::size_t active_index() const { return active_; }
  std::size_t size() const { return tabs_.size(); }
  PanelState& at(std::size_t index) { return tabs_.at(index); }
  const PanelState& at(std::size_t index) const { return tabs_.at(index); }
  std::vector<PanelState>& tabs() { return tabs_; }
  const std::vector<PanelState>& tabs() const { return tabs_; }

  // Appends the panel as the last tab and makes it active.
  void push(PanelState panel);
  // Closes tab `index`; nothing (false) when it is out of range or the last tab. Closing a
  // tab left of the active one keeps the same panel active; closing the active tab makes its
  // right neighbour active, or its left one when it was the last tab.
  bool remove(std::size_t index);
  // Makes tab `index` active; false (nothing changes) when it is out of range.
  bool select(std::size_t index);
  // Moves to the next or previous tab, from the last to the first and back.
  void select_next();
  void select_previous();

  std::uint64_t key_at(std::size_t index) const { return keys_.at(index); }
  std::optional<std::size_t> index_of_key(std::uint64_t key) const;
  // One entry per tab in tab order, labelled with `tab_label`.
  std::vector<TabBarEntry> bar_entries() const;

 private:
  std::vector<PanelState> tabs_;
  std::vector<std::uint64_t> keys_;
  std::size_t active_ = 0;
};

// The saved location texts of a side's tabs, in tab order (`PanelState::saved_location`).
std::vector<std::string> tab_locations(const TabList& tabs);

// The tab bar's text of a panel, and a location text cut to 28 characters.
std::string tab_label(const PanelState& panel);
std::string shorten_tab_label(std::string_view text);

// Whether the path or one of its ancestors is a trash folder: named ".Trash" or ".Trashes",
// or named "files" with a parent named "Trash" or beginning with ".Trash". Exact bytes; the
// file system is not consulted.
bool is_trash_path(std::string_view path);

// A saved location that runs through a local archive file: the archive's path and the path
// inside it ("/" for its root).
struct ArchiveLocation {
  std::string archive;
  std::string inner;
  bool operator==(const ArchiveLocation&) const = default;
};

// Looks for the first ancestor of an absolute local location that is a regular file (links
// followed); none when the location is a folder or names nothing inside a file.
std::optional<ArchiveLocation> find_archive_in_location(std::string_view location);

}  // namespace plimbar::panel
