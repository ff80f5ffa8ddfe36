#include "compare/compare.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace plimbar::compare {

namespace {

// Indices of `list` sorted by name, keeping only the last entry of each name.
std::vector<std::size_t> sorted_unique(const std::vector<SyncEntry>& list) {
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares as unsigned bytes, so this is byte order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::string_view(list[a].name) < std::string_view(list[b].name);
  });
  std::vector<std::size_t> unique;
  unique.reserve(order.size());
  for (std::size_t idx : order) {
    if (!unique.empty() && list[unique.back()].name == list[idx].name) {
      unique.back() = idx;  // stable order: the later entry replaces the earlier
    } else {
      unique.push_back(idx);
    }
  }
  return unique;
}

SyncStatus both_status(const SyncEntry& l, const SyncEntry& r, SyncMode mode) {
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

std::vector<SyncRow> compare_listings(const std::vector<SyncEntry>& left,
                                      const std::vector<SyncEntry>& right, SyncMode mode) {
  const auto lo = sorted_unique(left);
  const auto ro = sorted_unique(right);
  std::vector<SyncRow> rows;
  rows.reserve(lo.size() + ro.size());  // at most one row per entry: no regrowth
  std::size_t i = 0, j = 0;
  while (i < lo.size() || j < ro.size()) {
    SyncRow row;
    if (j == ro.size() || (i < lo.size() && std::string_view(left[lo[i]].name) <
                                                std::string_view(right[ro[j]].name))) {
      row.left = left[lo[i++]];
      row.status = SyncStatus::LeftOnly;
    } else if (i == lo.size() ||
               std::string_view(right[ro[j]].name) < std::string_view(left[lo[i]].name)) {
      row.right = right[ro[j++]];
      row.status = SyncStatus::RightOnly;
    } else {
      row.left = left[lo[i++]];
      row.right = right[ro[j++]];
      row.status = both_status(*row.left, *row.right, mode);
    }
    row.name = row.left ? row.left->name : row.right->name;
    row.direction = default_direction(row.status);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace plimbar::compare
