// Display order, filter and sorting of a panel.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <numeric>

#include "panel/panel_state.hpp"
#include "panel/text_case.hpp"

namespace plimbar::panel {
namespace {

std::string_view extension_of(const VfsEntry& e) {
  if (e.is_dir) return {};
  const auto dot = e.name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return std::string_view(e.name).substr(dot + 1);
}

int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

template <class T>
int compare_values(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

std::uint64_t size_of(const VfsEntry& e,
                      const std::unordered_map<std::string, std::uint64_t>& folder_sizes) {
  if (!e.is_dir) return e.size;
  auto it = folder_sizes.find(e.name);
  return it == folder_sizes.end() ? 0 : it->second;
}

// One entry's sort key, computed once per sort rather than on every comparison, and kept
// small: 100,000 of them live at once while a large folder is sorted.
struct SortKey {
  // Name: the lower-cased name. Ext: the lower-cased extension, a NUL and the lower-cased
  // name; names hold no NUL, so a shorter extension that is a prefix of a longer one still
  // sorts first, and equal extensions fall through to the names.
  std::string text;
  std::uint64_t number = 0;  // Size: the size; Date: the seconds
  std::uint32_t nanos = 0;   // Date: the sub-second part
  bool has_date = false;
  bool is_dir = false;
};

int compare_keys(const SortKey& a, const SortKey& b, SortColumn column) {
  switch (column) {
    case SortColumn::Name:
    case SortColumn::Ext:
      return compare_bytes(a.text, b.text);
    case SortColumn::Size:
      return compare_values(a.number, b.number);
    case SortColumn::Date:
      if (!a.has_date || !b.has_date) return compare_values(a.has_date, b.has_date);
      if (a.number != b.number) {
        // Seconds may be negative: compare them as signed.
        return compare_values(static_cast<std::int64_t>(a.number),
                              static_cast<std::int64_t>(b.number));
      }
      return compare_values(a.nanos, b.nanos);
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
      k.text += '\0';
      k.text += to_lower(e.name);
      break;
    case SortColumn::Size:
      k.number = size_of(e, folder_sizes);
      break;
    case SortColumn::Date:
      if (e.mtime) {
        k.has_date = true;
        k.number = static_cast<std::uint64_t>(e.mtime->secs);
        k.nanos = e.mtime->nanos;
      }
      break;
  }
  return k;
}

bool key_before(const SortKey& a, const SortKey& b, SortColumn column, bool ascending) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  const int c = compare_keys(a, b, column);
  return ascending ? c < 0 : c > 0;
}

// A cheap fingerprint of a name, from its length and its first and last eight bytes: equal
// names have equal prints, and names that differ within those bytes rarely do.
std::uint64_t name_print(std::string_view name) {
  const std::size_t n = std::min<std::size_t>(name.size(), 8);
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  if (n > 0) {
    std::memcpy(&head, name.data(), n);
    std::memcpy(&tail, name.data() + name.size() - n, n);
  }
  std::uint64_t h = head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ name.size();
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  return h;
}

// Puts the entries at the places `at` (ascending, not empty), whose keys changed, where a full
// stable sort would put them; every other entry is in sorted order already.
void place_changed(std::vector<VfsEntry>& entries, const std::vector<std::size_t>& at,
                   SortColumn sort_column, bool sort_ascending,
                   const std::unordered_map<std::string, std::uint64_t>& folder_sizes) {
  struct Held {
    std::size_t old;
    SortKey key;
    VfsEntry entry;
  };
  std::vector<Held> changed;
  changed.reserve(at.size());
  for (std::size_t i : at) {
    SortKey key = key_of(entries[i], sort_column, folder_sizes);
    changed.push_back({i, std::move(key), std::move(entries[i])});
  }
  const std::size_t kept = entries.size() - at.size();
  // The kept entries, counted in order: the one counted j stands at j plus the number of
  // changed entries before it. Changed entry m had at[m] - m kept entries before it, a count
  // that never falls with m.
  std::vector<std::size_t> kept_before_changed(at.size());
  for (std::size_t m = 0; m < at.size(); ++m)
    kept_before_changed[m] = at[m] - m;
  auto changed_before = [&](std::size_t j) {
    return static_cast<std::size_t>(
        std::upper_bound(kept_before_changed.begin(), kept_before_changed.end(), j) -
        kept_before_changed.begin());
  };
  auto first = [&](const SortKey& a, std::size_t a_old, const SortKey& b, std::size_t b_old) {
    if (key_before(a, b, sort_column, sort_ascending)) return true;
    if (key_before(b, a, sort_column, sort_ascending)) return false;
    return a_old < b_old;
  };
  std::sort(changed.begin(), changed.end(),
            [&](const Held& a, const Held& b) { return first(a.key, a.old, b.key, b.old); });
  // How many kept entries go before each changed one; the counts never fall, so each search
  // starts where the last one ended.
  std::vector<std::size_t> places(changed.size());
  std::size_t low = 0;
  for (std::size_t c = 0; c < changed.size(); ++c) {
    std::size_t high = kept;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      const std::size_t old = mid + changed_before(mid);
      if (first(key_of(entries[old], sort_column, folder_sizes), old, changed[c].key,
                changed[c].old)) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    places[c] = low;
  }
  // Kept entry j goes from j plus the changed entries before it in the old order to j plus
  // those before it in the new one. Between two changes of either count the shift is the same,
  // so the kept entries move in runs, and only the runs that shift at all. The runs that move
  // towards the front go first, front first; then those towards the back, back first: no entry
  // is overwritten before it has moved.
  struct Run {
    std::size_t begin;
    std::size_t end;
    std::size_t removed;   // changed entries before it in the old order
    std::size_t inserted;  // and in the new
  };
  std::vector<Run> runs;
  for (std::size_t j = 0, m = 0, c = 0; j < kept;) {
    while (m < at.size() && kept_before_changed[m] <= j)
      ++m;
    while (c < places.size() && places[c] <= j)
      ++c;
    std::size_t next = kept;
    if (m < at.size()) next = std::min(next, kept_before_changed[m]);
    if (c < places.size()) next = std::min(next, places[c]);
    if (m != c) runs.push_back({j, next, m, c});
    j = next;
  }
  for (const Run& r : runs) {
    if (r.inserted < r.removed) {
      std::move(entries.begin() + static_cast<std::ptrdiff_t>(r.begin + r.removed),
                entries.begin() + static_cast<std::ptrdiff_t>(r.end + r.removed),
                entries.begin() + static_cast<std::ptrdiff_t>(r.begin + r.inserted));
    }
  }
  for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
    if (r->inserted > r->removed) {
      std::move_backward(entries.begin() + static_cast<std::ptrdiff_t>(r->begin + r->removed),
                         entries.begin() + static_cast<std::ptrdiff_t>(r->end + r->removed),
                         entries.begin() + static_cast<std::ptrdiff_t>(r->end + r->inserted));
    }
  }
  // Changed entry c goes after the kept entries counted before its place and the c changed
  // entries before it.
  for (std::size_t c = 0; c < changed.size(); ++c)
    entries[places[c] + c] = std::move(changed[c].entry);
}

}  // namespace

bool entry_order_compare(const VfsEntry& a, const VfsEntry& b, SortColumn column, bool ascending,
                         const std::unordered_map<std::string, std::uint64_t>& folder_sizes) {
  return key_before(key_of(a, column, folder_sizes), key_of(b, column, folder_sizes), column,
                    ascending);
}

std::optional<Mask> compile_mask(std::string_view text, bool case_insensitive) {
  return Mask::compile(text, case_insensitive);
}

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
  keys.clear();
  keys.shrink_to_fit();
  // Puts the entries into sorted order in place, one cycle of the permutation at a time,
  // rather than through a second list of entries.
  for (std::size_t start = 0; start < idx.size(); ++start) {
    if (idx[start] == start) continue;
    std::size_t at = start;
    VfsEntry held = std::move(entries[start]);
    while (idx[at] != start) {
      const std::size_t from = idx[at];
      entries[at] = std::move(entries[from]);
      idx[at] = at;
      at = from;
    }
    entries[at] = std::move(held);
    idx[at] = at;
  }
  recompute_order();
}

void PanelState::sort_keeping_cursor() {
  const auto name = cursor_entry_name();
  sort_entries();
  if (name) select_by_name(*name);
}

std::vector<std::size_t> PanelState::find_changed_entries(std::vector<std::string> names,
                                                          std::vector<std::size_t> noted) const {
  // The places noted with the names, while each still holds its name.
  bool still = noted.size() == names.size();
  for (std::size_t i = 0; still && i < names.size(); ++i)
    still = noted[i] < entries.size() && entries[noted[i]].name == names[i];
  if (still) {
    std::sort(noted.begin(), noted.end());
    noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
    return noted;
  }
  // Otherwise by name: a filter of fingerprint bits screens every entry cheaply, and the name
  // decides for the few that pass.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  constexpr std::size_t FILTER_BITS = 1 << 14;
  std::vector<std::uint64_t> filter(FILTER_BITS / 64);
  for (const std::string& n : names) {
    const std::uint64_t bit = name_print(n) % FILTER_BITS;
    filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& n = entries[i].name;
    const std::uint64_t bit = name_print(n) % FILTER_BITS;
    if ((filter[bit / 64] >> (bit % 64) & 1) != 0 &&
        std::binary_search(names.begin(), names.end(), n)) {
      at.push_back(i);
    }
  }
  return at;
}

void PanelState::place_resorted_entries() {
  std::vector<std::string> names = std::move(resort_names);
  std::vector<std::size_t> noted = std::move(resort_at);
  resort_names.clear();
  resort_at.clear();
  if (names.empty()) return;
  const std::vector<std::size_t> at = find_changed_entries(std::move(names), std::move(noted));
  // Many changes at once: one sort is cheaper than placing each entry.
  if (at.size() * 16 > entries.size()) {
    sort_keeping_cursor();
    return;
  }
  const auto cursor_name = cursor_entry_name();
  if (at.size() == 1) {
    // One folder changed: it moves within the sorted list, and only the entries it passes move.
    const auto it = entries.begin() + static_cast<std::ptrdiff_t>(at.front());
    const SortKey key = key_of(*it, sort_column, folder_sizes);
    auto before = [&](const VfsEntry& e) {
      return key_before(key_of(e, sort_column, folder_sizes), key, sort_column, sort_ascending);
    };
    auto not_after = [&](const VfsEntry& e) {
      return !key_before(key, key_of(e, sort_column, folder_sizes), sort_column, sort_ascending);
    };
    // Equal keys keep their old order: those before it stay before, those after stay after.
    // The entry is lifted out and the ones it passes shift by one place, one move each.
    if (it != entries.begin() && !not_after(*std::prev(it))) {
      const auto to = std::partition_point(entries.begin(), it, not_after);
      VfsEntry held = std::move(*it);
      std::move_backward(to, it, std::next(it));
      *to = std::move(held);
    } else if (std::next(it) != entries.end() && before(*std::next(it))) {
      const auto to = std::partition_point(std::next(it), entries.end(), before);
      VfsEntry held = std::move(*it);
      std::move(std::next(it), to, it);
      *std::prev(to) = std::move(held);
    }
  } else if (!at.empty()) {
    // A stable sort orders by key, then by the old position. The entries that kept their keys
    // are in that order already: the changed ones are lifted out, sorted alone, and each put
    // back where a search among the kept ones places it. Only the changed entries and the few
    // kept ones that a search looks at have their keys computed; every other entry is only
    // moved, and only when it lies past the first change.
    place_changed(entries, at, sort_column, sort_ascending, folder_sizes);
  }
  recompute_order();
  if (cursor_name) select_by_name(*cursor_name);
}

void PanelState::sort_by(SortColumn column) {
  if (column == sort_column) {
    sort_ascending = !sort_ascending;
  } else {
    sort_column = column;
    sort_ascending = true;
  }
  sort_entries();
}

void PanelState::set_filter(const std::optional<std::string>& text) {
  std::string_view t = text ? std::string_view(*text) : std::string_view();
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
  cursor = 0;
}

}  // namespace plimbar::panel
