#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace text_scan {

// The line feeds among the 64 bytes from `p` as a bit mask, bit b standing for p[b]. SSE2, which
// every x86-64 processor has.
inline std::uint64_t line_feed_mask(const char* p) {
  const __m128i lf = _mm_set1_epi8('\n');
  auto mask16 = [&](int at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return static_cast<std::uint64_t>(
        static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))));
  };
  return mask16(0) | mask16(16) << 16 | mask16(32) << 32 | mask16(48) << 48;
}

// Calls on_feed(i) for every line feed p[i] with i in [from, to), in order. Lines are short in
// most text, so a search call per line costs more than the scan: blocks of 64 bytes are compared
// at once and their line feeds taken from a bit mask.
template <class OnFeed>
void for_each_line_feed(const char* p, std::uint64_t from, std::uint64_t to, OnFeed&& on_feed) {
  for (; from + 64 <= to; from += 64)
    for (std::uint64_t m = line_feed_mask(p + from); m != 0; m &= m - 1)
      on_feed(from + static_cast<std::uint64_t>(__builtin_ctzll(m)));
  while (from < to) {
    const void* lf = std::memchr(p + from, '\n', to - from);
    if (lf == nullptr) return;
    const auto at = static_cast<std::uint64_t>(static_cast<const char*>(lf) - p);
    on_feed(at);
    from = at + 1;
  }
}

// The number of line feeds in [p, p + n); 64 bytes at a time, with AVX2 when the processor has
// it.
std::uint64_t count_line_feeds(const char* p, std::size_t n);

}  // namespace text_scan
