// Display order, filter and sorting of a panel.
#include <algorithm>
#include <cctype>
#include <numeric>

#include "ui/panel/panel_state.hpp"
#include "ui/panel/text_case.hpp"

namespace plimbar::panel {
namespace {

// Returns the part after the last dot as a view into e.name, so it must not outlive the entry.
// "a.tar.gz" gives "gz"; ".bashrc", "README" and "name." give an empty view, as does each folder.
std::string_view extension_of(const VfsEntry& e) {
  if (e.is_dir) return {};
  const auto dot = e.name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return std::string_view(e.name).substr(dot + 1);
}

// Orders by raw byte value, without locale or number rules: "file10" comes before "file2" because
// '1' is less than '2'.
int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

template <class T>
int compare_values(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// A missing date counts as less than a present one, so undated entries come first in ascending
// order and last in descending. Two missing dates are equal.
int compare_dates(const std::optional<plugin_host::VfsTime>& a,
                  const std::optional<plugin_host::VfsTime>& b) {
  if (!a || !b) return compare_values(a.has_value(), b.has_value());
  return compare_values(*a, *b);
}

// A folder whose size is not in the map counts as 0 and so ties with empty folders.
std::uint64_t size_of(const VfsEntry& e,
                      const std::unordered_map<std::string, std::uint64_t>& folder_sizes) {
  if (!e.is_dir) return e.size;
  auto it = folder_sizes.find(e.name);
  return it == folder_sizes.end() ? 0 : it->second;
}

// One entry's sort key, computed once per sort rather than on every comparison.
struct SortKey {
  bool is_dir = false;
  std::string text;   // lower-cased name, or lower-cased extension
  std::string text2;  // lower-cased name after the extension
  std::uint64_t size = 0;
  std::optional<plugin_host::VfsTime> date;
};

// Compares only the fields key_of fills for this column, so both keys must have been built for the
// same column. For Ext, equal extensions fall back to the name.
int compare_keys(const SortKey& a, const SortKey& b, SortColumn column) {
  switch (column) {
    case SortColumn::Name:
      return compare_bytes(a.text, b.text);
    case SortColumn::Ext: {
      const int c = compare_bytes(a.text, b.text);
      return c != 0 ? c : compare_bytes(a.text2, b.text2);
    }
    case SortColumn::Size:
      return compare_values(a.size, b.size);
    case SortColumn::Date:
      return compare_dates(a.date, b.date);
  }
  return 0;
}

SortKey key_of(const VfsEntry& e, SortColumn column,
               const std::unordered_map<std::string, std::uint64_t>& folder_sizes) {
  SortKey k;
  k.is_dir = e.is_dir;
  switch (column) {
    case SortColumn::Name:
      k.text = to_lower(e.name);
      break;
    case SortColumn::Ext:
      k.text = to_lower(extension_of(e));
      k.text2 = to_lower(e.name);
      break;
    case SortColumn::Size:
      k.size = size_of(e, folder_sizes);
      break;
    case SortColumn::Date:
      k.date = e.mtime;
      break;
  }
  return k;
}

// Folders come before files in both directions, because this test ignores ascending. Descending
// uses c > 0 rather than the negation of c < 0: equal keys must yield false both ways, or the
// order would not be a valid one for std::stable_sort.
bool key_before(const SortKey& a, const SortKey& b, SortColumn column, bool ascending) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  const int c = compare_keys(a, b, column);
  return ascending ? c < 0 : c > 0;
}

}  // namespace

// Builds both keys on each call, which suits a single comparison; sort_entries caches them
// instead.
bool entry_order_compare(const VfsEntry& a, const VfsEntry& b, SortColumn column, bool ascending,
                         const std::unordered_map<std::string, std::uint64_t>& folder_sizes) {
  return key_before(key_of(a, column, folder_sizes), key_of(b, column, folder_sizes), column,
                    ascending);
}

std::optional<Mask> compile_mask(std::string_view text, bool case_insensitive) {
  return Mask::compile(text, case_insensitive);
}

// Rebuilds the list of visible rows as indices into entries, in their present order. It has to run
// again after entries, show_hidden or the filter change, or the indices go stale. Folders skip the
// filter but not the hidden test.
void PanelState::recompute_order() {
  order.clear();
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const VfsEntry& e = entries[i];
    if (!show_hidden && e.name.starts_with('.')) continue;
    if (filter && !e.is_dir && !filter->mask.matches(e.name)) continue;
    order.push_back(i);
  }
}

// Sorts a list of indices rather than the entries, since keys[i] belongs to entries[i] and must
// stay paired with it. Names b, a, c give idx 1, 0, 2, and the entries are then moved out in that
// order. The sort is stable, so equal keys keep their earlier order.
void PanelState::sort_entries() {
  std::vector<SortKey> keys;
  keys.reserve(entries.size());
  for (const VfsEntry& e : entries)
    keys.push_back(key_of(e, sort_column, folder_sizes));
  std::vector<std::size_t> idx(entries.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return key_before(keys[a], keys[b], sort_column, sort_ascending);
  });
  std::vector<VfsEntry> sorted;
  sorted.reserve(entries.size());
  // idx holds each index once, so no entry is moved from twice.
  for (std::size_t i : idx)
    sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
  recompute_order();
}

void PanelState::sort_keeping_cursor() {
  // Taken before the sort, because afterwards the same cursor position may show another entry.
  const auto name = cursor_entry_name();
  sort_entries();
  if (name) select_by_name(*name);
}

void PanelState::sort_by(SortColumn column) {
  // Choosing the current column again flips the direction; a new column starts ascending.
  if (column == sort_column) {
    sort_ascending = !sort_ascending;
  } else {
    sort_column = column;
    sort_ascending = true;
  }
  sort_entries();
}

// No text and blank text both clear the filter. A text that does not compile leaves the earlier
// filter in force. Matching is case-sensitive.
void PanelState::set_filter(const std::optional<std::string>& text) {
  std::string_view t = text ? std::string_view(*text) : std::string_view();
  // The cast matters: std::isspace is undefined for negative values, which bytes of 0x80 and above
  // become where char is signed.
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())))
    t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
    t.remove_suffix(1);
  if (t.empty()) {
    filter.reset();
  } else if (auto mask = compile_mask(t, false)) {
    filter = Filter{std::string(t), std::move(*mask)};
  }
  recompute_order();
  // The new order may be shorter than the old cursor position, so the cursor returns to the top.
  cursor = 0;
}

}  // namespace plimbar::panel
