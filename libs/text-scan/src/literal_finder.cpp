#include "text_scan/literal_finder.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace text_scan {

namespace {

constexpr std::size_t NPOS = std::string_view::npos;
// Checking may run this far ahead of four times the bytes scanned before the filter gives way.
constexpr std::size_t VERIFY_SLACK = 1 << 20;
// The lowered copies the memmem search of a folding needle runs over.
constexpr std::size_t LINEAR_WINDOW = 1 << 20;

// Asked once, at the first finder rather than during static initialisation.
bool have_avx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

bool is_lower_letter(unsigned char c) {
  return c >= 'a' && c <= 'z';
}

unsigned char ascii_lower_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Rough rarity of a byte in text and source code: higher is rarer. It only picks the two bytes
// the vector filter compares, so a poor guess costs speed, never correctness.
int rarity(unsigned char c) {
  static constexpr std::string_view COMMON = " etaoinsrhldcumfpgwybv,.\n_";
  if (const auto i = COMMON.find(static_cast<char>(c)); i != std::string_view::npos)
    return static_cast<int>(i);
  if (c >= 'A' && c <= 'Z') return 40;
  if (c >= '0' && c <= '9') return 35;
  if (c >= 0x80) return 60;
  return 50;
}

// Occurrences of `needle` from `from` on with memmem, leftmost and non-overlapping, each handed
// to `take` until it returns false. When folding, the search runs over lowered copies of 1 MiB
// windows that overlap by the needle length less one; a copy serves every hit in its window.
template <class Take>
void linear_search(std::string_view hay, std::size_t from, const std::string& needle, bool fold,
                   Take&& take) {
  const std::size_t k = needle.size();
  if (!fold) {
    for (std::size_t pos = from; pos + k <= hay.size();) {
      const void* hit = memmem(hay.data() + pos, hay.size() - pos, needle.data(), k);
      if (hit == nullptr) return;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
      if (!take(at)) return;
      pos = at + k;
    }
    return;
  }
  std::string lowered;
  std::size_t next = from;  // hits may not start before this (no overlap)
  for (std::size_t base = from; base < hay.size(); base += LINEAR_WINDOW) {
    const std::size_t len = std::min(hay.size() - base, LINEAR_WINDOW + k - 1);
    if (len < k) return;
    lowered.resize(len);
    for (std::size_t j = 0; j < len; ++j)
      lowered[j] = static_cast<char>(ascii_lower_byte(static_cast<unsigned char>(hay[base + j])));
    std::size_t pos = next > base ? next - base : 0;
    while (pos + k <= len) {
      const void* hit = memmem(lowered.data() + pos, len - pos, needle.data(), k);
      if (hit == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - lowered.data());
      if (at >= LINEAR_WINDOW) break;  // starts in the overlap: the next window finds it
      if (!take(base + at)) return;
      next = base + at + k;
      pos = at + k;
    }
  }
}

}  // namespace

// Bytes compared in checking candidates since `origin`, where the search began. Spent once they
// pass four times the bytes scanned plus some slack: the filter then lets through too much.
struct LiteralFinder::Budget {
  std::size_t origin;
  std::size_t checked = 0;
  bool spent(std::size_t at) const { return checked > 4 * (at - origin) + VERIFY_SLACK; }
};

LiteralFinder::LiteralFinder(std::string_view needle, bool fold)
    : needle_(needle), fold_(fold), avx2_(have_avx2()) {
  if (fold)
    for (char& c : needle_)
      c = static_cast<char>(ascii_lower_byte(static_cast<unsigned char>(c)));
  const std::size_t n = needle_.size();
  if (n == 0) return;
  // The rarest byte, then the rarest other byte value at another offset.
  auto score = [&](std::size_t i) { return rarity(static_cast<unsigned char>(needle_[i])); };
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (score(i) > score(best)) best = i;
  std::size_t second = best == 0 ? n - 1 : 0;
  for (std::size_t i = 0; i < n; ++i)
    if (i != best && needle_[i] != needle_[best] && score(i) > score(second)) second = i;
  i1_ = std::min(best, second);
  i2_ = std::max(best, second);
  b1_ = static_cast<unsigned char>(needle_[i1_]);
  b2_ = static_cast<unsigned char>(needle_[i2_]);
  // Setting bit 0x20 on a loaded byte maps 'A'..'Z' onto 'a'..'z' and nothing else onto a lower
  // letter, so for a letter filter byte the test stays exact; any other byte is compared as it is.
  or1_ = fold && is_lower_letter(b1_) ? 0x20 : 0;
  or2_ = fold && is_lower_letter(b2_) ? 0x20 : 0;
}

bool LiteralFinder::verify_at(const char* at) const {
  if (!fold_) return std::memcmp(at, needle_.data(), needle_.size()) == 0;
  const auto* h = reinterpret_cast<const unsigned char*>(at);
  const auto* n = reinterpret_cast<const unsigned char*>(needle_.data());
  for (std::size_t j = 0; j < needle_.size(); ++j)
    if (ascii_lower_byte(h[j]) != n[j]) return false;
  return true;
}

// Both scans go on from `i` and return the first candidate that checks out, or npos with `i` at
// the first position they did not look at (the budget ran out or too few bytes are left).
__attribute__((target("avx2"))) std::size_t LiteralFinder::scan_avx2(std::string_view hay,
                                                                     std::size_t& i,
                                                                     Budget& budget) const {
  const char* s = hay.data();
  const std::size_t len = hay.size();
  const std::size_t k = needle_.size();
  const __m256i o1 = _mm256_set1_epi8(static_cast<char>(or1_));
  const __m256i o2 = _mm256_set1_epi8(static_cast<char>(or2_));
  const __m256i v1 = _mm256_set1_epi8(static_cast<char>(b1_));
  const __m256i v2 = _mm256_set1_epi8(static_cast<char>(b2_));
  // Two blocks per round: one branch on their joined masks keeps the loop tight.
  for (; i + k - 1 + 64 <= len && !budget.spent(i); i += 64) {
    const char* p = s + i;
    const __m256i a0 =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i1_)), o1);
    const __m256i b0 =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i2_)), o2);
    const __m256i a1 =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 + i1_)), o1);
    const __m256i b1 =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 + i2_)), o2);
    const __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(a0, v1), _mm256_cmpeq_epi8(b0, v2));
    const __m256i m1 = _mm256_and_si256(_mm256_cmpeq_epi8(a1, v1), _mm256_cmpeq_epi8(b1, v2));
    if (_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) continue;
    auto mask = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m0))) |
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m1)))
                    << 32;
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(mask));
      budget.checked += k;
      if (verify_at(s + at)) return at;
    }
  }
  return NPOS;
}

std::size_t LiteralFinder::scan_sse2(std::string_view hay, std::size_t& i, Budget& budget) const {
  const char* s = hay.data();
  const std::size_t len = hay.size();
  const std::size_t k = needle_.size();
  const __m128i o1 = _mm_set1_epi8(static_cast<char>(or1_));
  const __m128i o2 = _mm_set1_epi8(static_cast<char>(or2_));
  const __m128i v1 = _mm_set1_epi8(static_cast<char>(b1_));
  const __m128i v2 = _mm_set1_epi8(static_cast<char>(b2_));
  for (; i + k - 1 + 16 <= len && !budget.spent(i); i += 16) {
    const __m128i a =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + i1_)), o1);
    const __m128i b =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + i2_)), o2);
    auto mask = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      budget.checked += k;
      if (verify_at(s + at)) return at;
    }
  }
  return NPOS;
}

// The first occurrence at or after `i` the filter finds, or npos with `i` at the first position
// not searched: past the last start when all was searched, before it when the budget ran out.
std::size_t LiteralFinder::filter_find(std::string_view hay, std::size_t& i, Budget& budget) const {
  const std::size_t k = needle_.size();
  if (k == 1 && or1_ == 0) {
    const void* p = std::memchr(hay.data() + i, needle_[0], hay.size() - i);
    i = hay.size();
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : NPOS;
  }
  if (avx2_)
    if (const std::size_t at = scan_avx2(hay, i, budget); at != NPOS) return at;
  if (const std::size_t at = scan_sse2(hay, i, budget); at != NPOS) return at;
  for (; i + k <= hay.size() && !budget.spent(i); ++i) {
    budget.checked += k;
    if (verify_at(hay.data() + i)) return i;
  }
  return NPOS;
}

std::size_t LiteralFinder::find(std::string_view hay, std::size_t from) const {
  const std::size_t k = needle_.size();
  if (k == 0 || from > hay.size() || hay.size() - from < k) return NPOS;
  Budget budget{from};
  std::size_t i = from;
  if (const std::size_t at = filter_find(hay, i, budget); at != NPOS) return at;
  std::size_t found = NPOS;
  if (i + k <= hay.size()) {
    linear_search(hay, i, needle_, fold_, [&](std::size_t at) {
      found = at;
      return false;
    });
  }
  return found;
}

std::vector<std::size_t> LiteralFinder::find_all(std::string_view hay, std::size_t cap) const {
  std::vector<std::size_t> out;
  const std::size_t k = needle_.size();
  if (k == 0 || hay.size() < k) return out;
  // One budget for the whole pass, so that a filter that lets through too much gives way once
  // for good rather than again after every hit.
  Budget budget{0};
  std::size_t i = 0;
  while (out.size() < cap && i + k <= hay.size()) {
    const std::size_t at = filter_find(hay, i, budget);
    if (at == NPOS) break;
    out.push_back(at);
    i = at + k;
  }
  if (out.size() < cap && i + k <= hay.size()) {
    linear_search(hay, i, needle_, fold_, [&](std::size_t at) {
      out.push_back(at);
      return out.size() < cap;
    });
  }
  return out;
}

}  // namespace text_scan
