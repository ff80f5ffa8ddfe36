#include "compare/compare.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace plimbar::compare {

namespace {

// Positions of `keys` sorted by name, keeping only the last key of each name. The names sit
// beside their positions, so the sort compares without reaching back into the list; the
// position breaks ties, which keeps the order of equal names as they were given.
std::vector<std::size_t> sorted_unique(const std::vector<SyncKey>& keys) {
  std::vector<std::pair<std::string_view, std::size_t>> order;
  order.reserve(keys.size());
  bool sorted = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // string_view compares as unsigned bytes, so this is byte order.
    if (i > 0 && keys[i].name < keys[i - 1].name) sorted = false;
    order.emplace_back(keys[i].name, i);
  }
  if (!sorted) std::sort(order.begin(), order.end());
  std::vector<std::size_t> unique;
  unique.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (!unique.empty() && order[k - 1].first == order[k].first) {
      unique.back() = order[k].second;  // the later key replaces the earlier
    } else {
      unique.push_back(order[k].second);
    }
  }
  return unique;
}

SyncStatus both_status(const SyncKey& l, const SyncKey& r, SyncMode mode) {
  if (mode == SyncMode::NameSize) return l.size == r.size ? SyncStatus::Same : SyncStatus::Differ;
  if (l.size == r.size && l.mtime == r.mtime) return SyncStatus::Same;
  if (!l.mtime || !r.mtime) return SyncStatus::Differ;
  if (*l.mtime > *r.mtime) return SyncStatus::LeftNewer;
  if (*l.mtime < *r.mtime) return SyncStatus::RightNewer;
  return SyncStatus::Differ;
}

SyncDirection default_direction(SyncStatus status) {
  switch (status) {
    case SyncStatus::LeftOnly:
    case SyncStatus::LeftNewer:
      return SyncDirection::LeftToRight;
    case SyncStatus::RightOnly:
    case SyncStatus::RightNewer:
      return SyncDirection::RightToLeft;
    case SyncStatus::Same:
    case SyncStatus::Differ:
      break;
  }
  return SyncDirection::None;
}

}  // namespace

std::vector<SyncMatch> match_listings(const std::vector<SyncKey>& left,
                                      const std::vector<SyncKey>& right, SyncMode mode) {
  const auto lo = sorted_unique(left);
  const auto ro = sorted_unique(right);
  std::vector<SyncMatch> matches;
  matches.reserve(lo.size() + ro.size());  // at most one match per key: no regrowth
  std::size_t i = 0, j = 0;
  while (i < lo.size() || j < ro.size()) {
    SyncMatch m;
    if (j == ro.size() || (i < lo.size() && left[lo[i]].name < right[ro[j]].name)) {
      m.left = lo[i++];
      m.status = SyncStatus::LeftOnly;
    } else if (i == lo.size() || right[ro[j]].name < left[lo[i]].name) {
      m.right = ro[j++];
      m.status = SyncStatus::RightOnly;
    } else {
      m.left = lo[i++];
      m.right = ro[j++];
      m.status = both_status(left[m.left], right[m.right], mode);
    }
    m.direction = default_direction(m.status);
    matches.push_back(m);
  }
  return matches;
}

std::vector<SyncRow> compare_listings(const std::vector<SyncEntry>& left,
                                      const std::vector<SyncEntry>& right, SyncMode mode) {
  auto keys = [](const std::vector<SyncEntry>& list) {
    std::vector<SyncKey> out;
    out.reserve(list.size());
    for (const auto& e : list)
      out.push_back({e.name, e.mtime, e.size});
    return out;
  };
  const auto matches = match_listings(keys(left), keys(right), mode);
  std::vector<SyncRow> rows;
  rows.reserve(matches.size());
  for (const auto& m : matches) {
    SyncRow row;
    if (m.left != SyncMatch::NONE) row.left = left[m.left];
    if (m.right != SyncMatch::NONE) row.right = right[m.right];
    row.name = row.left ? row.left->name : row.right->name;
    row.direction = m.direction;
    row.status = m.status;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace plimbar::compare
