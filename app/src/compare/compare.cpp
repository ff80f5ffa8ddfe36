#include "compare/compare.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace plimbar::compare {

namespace {

// A name as the sort sees it: the 16 bytes after the prefix that every name of both lists shares,
// as two big-endian words (zero past the name's end), beside its length and position. Most
// names differ within those bytes, so the sort and the merge compare integers without reaching
// back into the listings, whose entries lie scattered in memory once sorted.
// Left uninitialised when default-constructed: the radix sort's spare array is written first.
struct NameKey {
  std::uint64_t hi;
  std::uint64_t lo;
  std::uint32_t size;  // the name's length, held at most up to KEY_END
  std::uint32_t pos;
};

constexpr std::size_t KEY_BYTES = 16;

// The bytes [at, at + 8) of `s` as a big-endian word, zero past its end.
std::uint64_t word_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  std::uint64_t w = 0;
  std::memcpy(&w, s.data() + at, std::min<std::size_t>(8, s.size() - at));
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  return w;
}

template <class Entry>
bool is_file(const Entry& e) {
  if constexpr (requires { e.is_dir; })
    return !e.is_dir;
  else
    return true;
}

// How many leading bytes the names of all the files share.
template <class Entry>
std::size_t shared_prefix(const std::vector<Entry>& left, const std::vector<Entry>& right) {
  std::string_view prefix;
  bool first = true;
  for (const auto* list : {&left, &right}) {
    for (const auto& e : *list) {
      if (!is_file(e)) continue;
      const std::string_view name = e.name;
      if (first) {
        prefix = name;
        first = false;
        continue;
      }
      const std::size_t n = std::min(prefix.size(), name.size());
      std::size_t i = 0;
      while (i < n && prefix[i] == name[i])
        ++i;
      prefix = prefix.substr(0, i);
      if (prefix.empty()) return 0;
    }
  }
  return prefix.size();
}

// Byte order of names by their keys; a name is read only when two keys cannot tell.
class NameOrder {
 public:
  explicit NameOrder(std::size_t skip) : skip_(skip), end_(skip + KEY_BYTES) {}

  NameKey key(std::string_view name, std::size_t pos) const {
    // A longer name counts as KEY_END + 1 long: past the key only the names themselves tell.
    const std::size_t size = std::min(name.size(), end_ + 1);
    return {word_at(name, skip_), word_at(name, skip_ + 8),
            static_cast<std::uint32_t>(size - skip_), static_cast<std::uint32_t>(pos)};
  }

  // <0, 0 or >0 as the name of `a` (a key of `al`) sorts before, with or after that of `b` (a
  // key of `bl`).
  template <class Entry>
  int compare(const NameKey& a, const std::vector<Entry>& al, const NameKey& b,
              const std::vector<Entry>& bl) const {
    if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
    if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
    // Equal keys hold both names whole when they end inside them (one is then the other's
    // prefix, zero bytes aside): their lengths decide. Past the key the rest of the names does.
    if (a.size > KEY_BYTES || b.size > KEY_BYTES) {
      const std::string_view an = al[a.pos].name, bn = bl[b.pos].name;
      return an.substr(std::min(an.size(), end_)).compare(bn.substr(std::min(bn.size(), end_)));
    }
    return a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
  }

 private:
  std::size_t skip_;
  std::size_t end_;
};

// Sorts `keys` by their first word, keys with equal words kept in the order they had: a radix
// sort a byte at a time from the lowest, skipping the bytes that all keys share (after the
// shared prefix, names commonly end alike, such as in their extension).
void sort_by_first_word(std::vector<NameKey>& keys) {
  constexpr std::size_t BYTES = sizeof(std::uint64_t);
  std::array<std::array<std::uint32_t, 256>, BYTES> counts{};
  for (const NameKey& k : keys)
    for (std::size_t b = 0; b < BYTES; ++b)
      ++counts[b][(k.hi >> (8 * b)) & 0xff];
  // Each pass moves the keys between `keys` and a spare array that is written before it is read.
  std::unique_ptr<NameKey[]> spare;
  NameKey* from = keys.data();
  for (std::size_t b = 0; b < BYTES; ++b) {
    auto& count = counts[b];
    if (std::ranges::find(count, static_cast<std::uint32_t>(keys.size())) != count.end())
      continue;  // one value for every key: this byte orders nothing
    std::uint32_t at = 0;
    for (auto& c : count)
      at += std::exchange(c, at);  // counts become the first slot of each byte value
    if (!spare) spare = std::make_unique_for_overwrite<NameKey[]>(keys.size());
    NameKey* to = from == keys.data() ? spare.get() : keys.data();
    for (const NameKey* k = from; k != from + keys.size(); ++k)
      to[count[(k->hi >> (8 * b)) & 0xff]++] = *k;
    from = to;
  }
  if (from != keys.data()) std::copy(from, from + keys.size(), keys.data());
}

// The keys of the files of `list` sorted by name, keeping only the last file of each name. The
// position breaks ties, which keeps the order of equal names as they were given.
template <class Entry>
std::vector<NameKey> sorted_unique(const std::vector<Entry>& list, const NameOrder& order) {
  // Positions are held in 32 bits: a listing of four billion entries does not fit in memory.
  if (list.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("listing too long to compare");
  std::vector<NameKey> sorted;
  sorted.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (is_file(list[i])) sorted.push_back(order.key(list[i].name, i));
  auto before = [&](const NameKey& a, const NameKey& b) {
    const int c = order.compare(a, list, b, list);
    return c < 0 || (c == 0 && a.pos < b.pos);
  };
  if (!std::is_sorted(sorted.begin(), sorted.end(), before)) {
    // The keys are in position order: a stable sort by the first word leaves only the runs that
    // share it for the full order to settle. Both end in the one order `before` defines.
    sort_by_first_word(sorted);
    for (auto run = sorted.begin(); run != sorted.end();) {
      auto next = run + 1;
      while (next != sorted.end() && next->hi == run->hi)
        ++next;
      if (next - run > 1) std::sort(run, next, before);
      run = next;
    }
  }
  std::size_t out = 0;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    if (out > 0 && order.compare(sorted[out - 1], list, sorted[k], list) == 0)
      sorted[out - 1] = sorted[k];  // the later file replaces the earlier
    else
      sorted[out++] = sorted[k];
  }
  sorted.resize(out);
  return sorted;
}

// How many keys ahead of the merge its entries are fetched into the cache.
constexpr std::size_t PREFETCH_AHEAD = 16;

// Starts loading the cache lines of `e` that the merge and its caller read.
template <class Entry>
void prefetch_entry(const Entry& e) {
  const auto* p = reinterpret_cast<const char*>(&e);
  __builtin_prefetch(p);
  if constexpr (sizeof(Entry) > 64) __builtin_prefetch(p + sizeof(Entry) - 1);
}

}  // namespace

SyncStatus both_status(std::uint64_t left_size,
                       const std::optional<plugin_host::VfsTime>& left_mtime,
                       std::uint64_t right_size,
                       const std::optional<plugin_host::VfsTime>& right_mtime, SyncMode mode) {
  if (mode == SyncMode::NameSize)
    return left_size == right_size ? SyncStatus::Same : SyncStatus::Differ;
  if (left_size == right_size && left_mtime == right_mtime) return SyncStatus::Same;
  if (!left_mtime || !right_mtime) return SyncStatus::Differ;
  if (*left_mtime > *right_mtime) return SyncStatus::LeftNewer;
  if (*left_mtime < *right_mtime) return SyncStatus::RightNewer;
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

template <class Entry>
void match_listings(const std::vector<Entry>& left, const std::vector<Entry>& right, SyncMode mode,
                    const std::function<void(const SyncMatch&)>& on_match) {
  const NameOrder order(shared_prefix(left, right));
  const auto lo = sorted_unique(left, order);
  const auto ro = sorted_unique(right, order);
  std::size_t i = 0, j = 0;
  while (i < lo.size() || j < ro.size()) {
    // The merge visits the entries in name order, scattered over the listings: fetching those
    // a few keys ahead hides most of the cache misses of reading them (here and in `on_match`).
    if (i + PREFETCH_AHEAD < lo.size()) prefetch_entry(left[lo[i + PREFETCH_AHEAD].pos]);
    if (j + PREFETCH_AHEAD < ro.size()) prefetch_entry(right[ro[j + PREFETCH_AHEAD].pos]);
    SyncMatch m;
    const int c = i == lo.size()   ? 1
                  : j == ro.size() ? -1
                                   : order.compare(lo[i], left, ro[j], right);
    if (c < 0) {
      m.left = lo[i++].pos;
      m.status = SyncStatus::LeftOnly;
    } else if (c > 0) {
      m.right = ro[j++].pos;
      m.status = SyncStatus::RightOnly;
    } else {
      m.left = lo[i++].pos;
      m.right = ro[j++].pos;
      const Entry& l = left[m.left];
      const Entry& r = right[m.right];
      m.status = both_status(l.size, l.mtime, r.size, r.mtime, mode);
    }
    m.direction = default_direction(m.status);
    on_match(m);
  }
}

template void match_listings<SyncEntry>(const std::vector<SyncEntry>&,
                                        const std::vector<SyncEntry>&, SyncMode,
                                        const std::function<void(const SyncMatch&)>&);
template void match_listings<plugin_host::VfsEntry>(const std::vector<plugin_host::VfsEntry>&,
                                                    const std::vector<plugin_host::VfsEntry>&,
                                                    SyncMode,
                                                    const std::function<void(const SyncMatch&)>&);

std::vector<SyncRow> compare_listings(const std::vector<SyncEntry>& left,
                                      const std::vector<SyncEntry>& right, SyncMode mode) {
  std::vector<SyncRow> rows;
  rows.reserve(left.size() + right.size());  // at most one row per entry: no regrowth
  match_listings(left, right, mode, [&](const SyncMatch& m) {
    SyncRow row;
    if (m.left != SyncMatch::NONE) row.left = left[m.left];
    if (m.right != SyncMatch::NONE) row.right = right[m.right];
    row.name = row.left ? row.left->name : row.right->name;
    row.direction = m.direction;
    row.status = m.status;
    rows.push_back(std::move(row));
  });
  return rows;
}

}  // namespace plimbar::compare
