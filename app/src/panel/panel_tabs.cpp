/*
 * Keeps a side's panels and their keys in two parallel vectors, and works on location texts for
 * saving and restoring tabs. Every change to one vector is made to the other at the same index,
 * and `active_` is put right in the same call. Adding or removing a tab can move the panels in
 * memory, so a reference from `active` or `at` must not be kept across it.
 */
#include "panel/panel_tabs.hpp"

#include <sys/stat.h>

#include <atomic>

#include "panel/panel_path.hpp"
#include "runtime/crash_report.hpp"

namespace plimbar::panel {
namespace {

std::atomic<std::uint64_t> tab_keys{0};

std::uint64_t next_tab_key() {
  // Counts up for the whole process, so a closed tab's key is not handed to a later tab and keys
  // differ between the two sides as well.
  return tab_keys.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

TabList::TabList(PanelState first) {
  push(std::move(first));
}

TabList::TabList(std::vector<PanelState> panels, std::size_t active) {
  if (panels.empty()) runtime::panic("a tab list needs at least one panel");
  for (PanelState& p : panels)
    push(std::move(p));
  // Set after the loop because each push makes its own tab active. The check for an empty list
  // above keeps `size() - 1` from wrapping.
  active_ = std::min(active, tabs_.size() - 1);
}

PanelState& TabList::active() {
  return tabs_.at(active_);
}

const PanelState& TabList::active() const {
  return tabs_.at(active_);
}

void TabList::push(PanelState panel) {
  tabs_.push_back(std::move(panel));
  keys_.push_back(next_tab_key());
  active_ = tabs_.size() - 1;
}

bool TabList::remove(std::size_t index) {
  if (tabs_.size() < 2 || index >= tabs_.size()) return false;
  tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(index));
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(index));
  const std::size_t n = tabs_.size();
  // `n` is already the new count. With three tabs and the last active, closing either other tab
  // takes 2 to 1 here, as does closing the active one.
  if (active_ >= n) {
    active_ = n - 1;
  } else if (index < active_) {
    --active_;
  }
  return true;
}

bool TabList::select(std::size_t index) {
  if (index >= tabs_.size()) return false;
  active_ = index;
  return true;
}

void TabList::select_next() {
  active_ = (active_ + 1) % tabs_.size();
}

void TabList::select_previous() {
  // Adding the size before subtracting keeps the unsigned value from wrapping: from 0 of 3, (0 + 3
  // - 1) % 3 is 2.
  active_ = (active_ + tabs_.size() - 1) % tabs_.size();
}

std::optional<std::size_t> TabList::index_of_key(std::uint64_t key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key) return i;
  return std::nullopt;
}

std::vector<TabBarEntry> TabList::bar_entries() const {
  std::vector<TabBarEntry> out;
  out.reserve(tabs_.size());
  for (std::size_t i = 0; i < tabs_.size(); ++i)
    out.push_back(TabBarEntry{keys_[i], tabs_[i].tab_label(), i == active_, tabs_.size() > 1});
  return out;
}

std::vector<std::string> tab_locations(const TabList& tabs) {
  std::vector<std::string> out;
  out.reserve(tabs.size());
  for (const PanelState& p : tabs.tabs())
    out.push_back(p.saved_location());
  return out;
}

std::string tab_label(const PanelState& panel) {
  return panel.tab_label();
}

std::string shorten_tab_label(std::string_view text) {
  return shorten_label(text);
}

bool is_trash_path(std::string_view path) {
  const auto parts = path_components(path);
  for (std::size_t n = parts.size(); n > 0; --n) {
    const std::string_view name = parts[n - 1];
    if (name == ".Trash" || name == ".Trashes") return true;
    // "files" alone proves nothing, so its parent decides: "/data/Trash/files/a" matches,
    // "/data/files/a" does not.
    if (name == "files" && n >= 2) {
      const std::string_view parent = parts[n - 2];
      if (parent == "Trash" || parent.starts_with(".Trash")) return true;
    }
  }
  return false;
}

// Grows the path one component at a time and stops at the first that is not a folder. If
// "/home/a.zip" is a regular file, "/home/a.zip/docs/x" gives that archive and "/docs/x". A
// component that cannot be examined, or is neither folder nor regular file, ends the search with
// none.
std::optional<ArchiveLocation> find_archive_in_location(std::string_view location) {
  if (!location.starts_with('/')) return std::nullopt;
  const auto parts = path_components(location);
  std::string prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix += '/';
    prefix += parts[i];
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    std::string inner;
    for (std::size_t k = i + 1; k < parts.size(); ++k) {
      inner += '/';
      inner += parts[k];
    }
    if (inner.empty()) inner = std::string(1, '/');
    return ArchiveLocation{prefix, inner};
  }
  return std::nullopt;
}

}  // namespace plimbar::panel
