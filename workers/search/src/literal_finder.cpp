/*
 * Finds the first occurrence of a fixed byte string, optionally ignoring ASCII case. The
 * constructor picks two offsets in the needle whose bytes are likely to be rare. The search
 * compares just those two bytes at many positions at once, in blocks of 32 and then 16, and checks
 * the full needle only where both agree. Positions too close to the end for a block are checked
 * one by one. With folding, only the searched text is lowered, so the needle must already be in
 * lower case.
 */
#include "literal_finder.hpp"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace plimbar::search {

namespace {

bool is_lower_letter(unsigned char c) {
  return c >= 'a' && c <= 'z';
}

// Rough rarity of a byte in text and source code: lower is more common. Used only to pick the
// two bytes the vector filter compares, so a poor guess costs speed, never correctness.
int rarity(unsigned char c) {
  // The index is the score: space gives 0, 'e' 1 and '_' 25, all below the 35 of a digit.
  // Lower-case letters not listed, such as 'z', fall through to 50.
  static constexpr std::string_view COMMON = " etaoinsrhldcumfpgwybv,.\n_";
  if (const auto i = COMMON.find(static_cast<char>(c)); i != std::string_view::npos) {
    return static_cast<int>(i);
  }
  if (c >= 'A' && c <= 'Z') return 40;
  if (c >= '0' && c <= '9') return 35;
  if (c >= 0x80) return 60;
  return 50;
}

}  // namespace

LiteralFinder::LiteralFinder(std::string needle, bool fold)
    : needle_(std::move(needle)), fold_(fold) {
  const auto n = needle_.size();
  // The search reads both offsets for a single folded letter too, so their initial values must be
  // 0.
  if (n < 2) return;
  // The rarest byte, then the rarest at another offset.
  auto score = [&](std::size_t i) { return rarity(static_cast<unsigned char>(needle_[i])); };
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (score(i) > score(best)) best = i;
  }
  // This fallback always differs from best, as n is at least 2. For "fizz", best is 2 (the first
  // 'z') and second stays 0: 'i' is more common than 'f', and the other 'z' is skipped because an
  // equal byte filters little.
  std::size_t second = best == 0 ? n - 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != best && needle_[i] != needle_[best] && score(i) > score(second)) second = i;
  }
  i1_ = std::min(best, second);
  i2_ = std::max(best, second);
}

// Reads needle_.size() bytes from `at`, so callers must have checked that many remain.
bool LiteralFinder::verify(const char* at) const {
  if (!fold_) return std::memcmp(at, needle_.data(), needle_.size()) == 0;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    auto c = static_cast<unsigned char>(at[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    if (c != static_cast<unsigned char>(needle_[i])) return false;
  }
  return true;
}

namespace {

// Candidate positions 32 bytes at a time; the caller checks the CPU has the instructions.
__attribute__((target("avx2"))) std::size_t scan_avx2(const char* s, std::size_t len, std::size_t k,
                                                      std::size_t i1, std::size_t i2,
                                                      unsigned char b1, unsigned char b2, char or1,
                                                      char or2, std::size_t& i,
                                                      const LiteralFinder& finder) {
  const __m256i o1 = _mm256_set1_epi8(or1);
  const __m256i o2 = _mm256_set1_epi8(or2);
  const __m256i v1 = _mm256_set1_epi8(static_cast<char>(b1));
  const __m256i v2 = _mm256_set1_epi8(static_cast<char>(b2));
  const std::size_t span = k - 1;
  // The bound keeps both loads and a full check at the last of the 32 positions inside the text.
  // With k = 4 and len = 100, blocks start at 0, 32 and 64, and i ends at 96 for the caller to go
  // on from.
  for (; i + span + 32 <= len; i += 32) {
    const __m256i a =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + i1)), o1);
    const __m256i b =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + i2)), o2);
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, v1), _mm256_cmpeq_epi8(b, v2))));
    while (mask != 0) {
      // The lowest set bit is the leftmost candidate, so the first one verified is the earliest
      // match.
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (finder.verify_at(s + i + bit)) return i + bit;
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
}

// Until this is initialised it reads as false, which merely selects the 16-byte path.
const bool HAVE_AVX2 = __builtin_cpu_supports("avx2");

}  // namespace

std::size_t LiteralFinder::find(std::string_view hay, std::size_t from) const {
  const std::size_t k = needle_.size();
  // Testing `from` first keeps the unsigned subtraction from wrapping.
  if (k == 0 || from > hay.size() || hay.size() - from < k) return std::string_view::npos;
  const char* base = hay.data();
  const char* s = base + from;
  const std::size_t len = hay.size() - from;
  const auto c0 = static_cast<unsigned char>(needle_[0]);
  // memchr looks for one exact byte, so a folded letter, which has two forms, takes the vector
  // path instead.
  if (k == 1 && !(fold_ && is_lower_letter(c0))) {
    const void* p = std::memchr(s, c0, len);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - base)
             : std::string_view::npos;
  }
  const auto b1 = static_cast<unsigned char>(needle_[i1_]);
  const auto b2 = static_cast<unsigned char>(needle_[i2_]);
  // Folding sets bit 0x20 on the loaded bytes where the needle byte is a letter, so both
  // cases of that letter compare equal; other bytes that collide this way are weeded out by
  // the verification.
  const char f1 = static_cast<char>(fold_ && is_lower_letter(b1) ? 0x20 : 0);
  const char f2 = static_cast<char>(fold_ && is_lower_letter(b2) ? 0x20 : 0);
  std::size_t i = 0;
  if (HAVE_AVX2) {
    if (const std::size_t at = scan_avx2(s, len, k, i1_, i2_, b1, b2, f1, f2, i, *this);
        at != std::string_view::npos) {
      return from + at;
    }
  }
  // Continues at the i the wider pass left, or at 0 without it. SSE2 belongs to the x86-64
  // baseline, so this pass needs no CPU check.
  const __m128i or1 = _mm_set1_epi8(f1);
  const __m128i or2 = _mm_set1_epi8(f2);
  const __m128i v1 = _mm_set1_epi8(static_cast<char>(b1));
  const __m128i v2 = _mm_set1_epi8(static_cast<char>(b2));
  const std::size_t span = k - 1;
  for (; i + span + 16 <= len; i += 16) {
    const __m128i a =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + i1_)), or1);
    const __m128i b =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + i2_)), or2);
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (verify(s + i + bit)) return from + i + bit;
      mask &= mask - 1;
    }
  }
  // At most 15 positions are left here; a short text is searched by this loop alone.
  for (; i + k <= len; ++i) {
    if (verify(s + i)) return from + i;
  }
  return std::string_view::npos;
}

}  // namespace plimbar::search
