/*
 * Counts line feeds, picking an AVX2 loop or the SSE2 block walk by what the processor reports at
 * run time. Both paths read only the `n` bytes given and return the same count.
 */
#include "text_scan/line_feeds.hpp"

#include <immintrin.h>

namespace text_scan {

namespace {

// Asked once, at the first count rather than during static initialisation.
bool have_avx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// The same mask as line_feed_mask, from two 32-byte compares; the caller checks the CPU has the
// instructions.
__attribute__((target("avx2,popcnt"))) std::uint64_t count_line_feeds_avx2(const char* p,
                                                                           std::size_t n) {
  const __m256i lf = _mm256_set1_epi8('\n');
  std::uint64_t count = 0;
  std::size_t i = 0;
  // Blocks shrink towards the end so that no load passes `n`: 100 bytes are taken as 64, then 32,
  // then 4 singly.
  for (; i + 64 <= n; i += 64) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    // movemask returns a signed int, so each half goes through uint32_t first; otherwise a line
    // feed in the low half's last byte would sign-extend and set all the upper bits.
    const std::uint64_t mask =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, lf))) |
        static_cast<std::uint64_t>(
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, lf))))
            << 32;
    count += static_cast<std::uint64_t>(__builtin_popcountll(mask));
  }
  if (i + 32 <= n) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    count += static_cast<std::uint64_t>(__builtin_popcount(
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)))));
    i += 32;
  }
  for (; i < n; ++i)
    count += p[i] == '\n' ? 1 : 0;
  return count;
}

}  // namespace

std::uint64_t count_line_feeds(const char* p, std::size_t n) {
  if (have_avx2()) return count_line_feeds_avx2(p, n);
  std::uint64_t count = 0;
  for_each_line_feed(p, 0, n, [&count](std::uint64_t) { ++count; });
  return count;
}

}  // namespace text_scan
