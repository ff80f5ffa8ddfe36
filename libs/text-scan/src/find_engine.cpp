#include "text_scan/find_engine.hpp"

#include <immintrin.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "text_scan/utf8.hpp"

namespace text_scan {

namespace {

using Range = std::pair<std::size_t, std::size_t>;

// Asked once, at the first search rather than during static initialisation.
bool have_avx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// Line feeds in [p, p + n), 32 bytes at a time; the caller checks the CPU has the instructions.
__attribute__((target("avx2,popcnt"))) std::uint64_t count_line_feeds_avx2(const char* p,
                                                                           std::size_t n) {
  const __m256i lf = _mm256_set1_epi8('\n');
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    count += static_cast<std::uint64_t>(__builtin_popcount(
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)))));
  }
  for (; i < n; ++i)
    count += p[i] == '\n' ? 1 : 0;
  return count;
}

bool is_lower_letter(unsigned char c) {
  return c >= 'a' && c <= 'z';
}

unsigned char ascii_lower_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Rough rarity of a byte in text: higher is rarer. It only picks the two bytes the vector
// filter compares, so a poor guess costs speed, never correctness.
int rarity(unsigned char c) {
  static constexpr std::string_view COMMON = " etaoinsrhldcumfpgwybv,.\n_";
  if (const auto i = COMMON.find(static_cast<char>(c)); i != std::string_view::npos)
    return static_cast<int>(i);
  if (c >= '0' && c <= '9') return 35;
  if (c >= 0x80) return 60;
  return 50;
}

// Literal finder, exact or ASCII letter-case-blind. A vector filter keeps the positions where
// two chosen needle bytes both match; each such candidate is then checked in full. When folding,
// setting bit 0x20 on a loaded byte maps 'A'..'Z' onto 'a'..'z' and nothing else onto a lower
// letter, so for a letter needle byte the filter test is exact; any other byte is compared as
// it is.
class LiteralFinder {
 public:
  LiteralFinder(std::string_view hay, std::string_view query, bool fold) : hay_(hay), fold_(fold) {
    needle_.resize(query.size());
    for (std::size_t i = 0; i < query.size(); ++i) {
      const auto c = static_cast<unsigned char>(query[i]);
      needle_[i] = static_cast<char>(fold ? ascii_lower_byte(c) : c);
    }
    const std::size_t n = needle_.size();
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
    or1_ = fold && is_lower_letter(b1_) ? 0x20 : 0;
    or2_ = fold && is_lower_letter(b2_) ? 0x20 : 0;
  }

  // Leftmost non-overlapping hits, at most MATCH_CAP; the needle is not empty and not longer
  // than the haystack.
  std::vector<Range> run() {
    const std::size_t k = needle_.size();
    std::size_t i = 0;
    if (have_avx2()) i = scan_avx2();
    if (!done(i)) i = scan_sse2(i);
    for (const std::size_t last = hay_.size() - k; !done(i) && i <= last; ++i)
      consider(i);
    if (!full() && i + k <= hay_.size()) finish_linear(i);
    return std::move(out_);
  }

 private:
  bool full() const { return out_.size() >= MATCH_CAP; }

  // Stop filtering at the cap, or once candidates cost far more checking than the bytes scanned
  // (the filter bytes match nearly everywhere, as a long run of one letter does).
  bool done(std::size_t scanned) const { return full() || checked_ > 4 * scanned + VERIFY_SLACK; }

  // The rest from `from` on with memmem, which stays linear however the needle repeats; when
  // folding, over lowered copies of 1 MiB windows that overlap by the needle length less one.
  void finish_linear(std::size_t from) {
    const std::size_t k = needle_.size();
    std::string lowered;
    for (std::size_t base = from; base < hay_.size() && !full(); base += LINEAR_WINDOW) {
      const std::size_t len = std::min(hay_.size() - base, LINEAR_WINDOW + k - 1);
      if (len < k) break;
      std::string_view window = hay_.substr(base, len);
      if (fold_) {
        lowered.resize(len);
        for (std::size_t j = 0; j < len; ++j)
          lowered[j] = static_cast<char>(ascii_lower_byte(static_cast<unsigned char>(window[j])));
        window = lowered;
      }
      std::size_t pos = next_ > base ? next_ - base : 0;
      while (!full() && pos + k <= len) {
        const void* hit = memmem(window.data() + pos, len - pos, needle_.data(), k);
        if (hit == nullptr) break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - window.data());
        if (at >= LINEAR_WINDOW) break;  // starts in the overlap: the next window finds it
        out_.emplace_back(base + at, base + at + k);
        next_ = base + at + k;
        pos = at + k;
      }
    }
  }

  bool verify(std::size_t at) const {
    if (!fold_) return std::memcmp(hay_.data() + at, needle_.data(), needle_.size()) == 0;
    const auto* h = reinterpret_cast<const unsigned char*>(hay_.data() + at);
    const auto* n = reinterpret_cast<const unsigned char*>(needle_.data());
    for (std::size_t j = 0; j < needle_.size(); ++j)
      if (ascii_lower_byte(h[j]) != n[j]) return false;
    return true;
  }

  void consider(std::size_t at) {
    if (at < next_) return;
    checked_ += needle_.size();
    if (!verify(at)) return;
    out_.emplace_back(at, at + needle_.size());
    next_ = at + needle_.size();
  }

  // Every candidate in `mask`, whose bit b stands for position `at + b`.
  void take(std::size_t at, std::uint32_t mask) {
    for (; mask != 0 && !full(); mask &= mask - 1)
      consider(at + static_cast<std::size_t>(__builtin_ctz(mask)));
  }

  // Both scans return the first position they did not look at.
  __attribute__((target("avx2"))) std::size_t scan_avx2() {
    const char* s = hay_.data();
    const std::size_t len = hay_.size();
    const std::size_t span = needle_.size() - 1;
    const __m256i o1 = _mm256_set1_epi8(static_cast<char>(or1_));
    const __m256i o2 = _mm256_set1_epi8(static_cast<char>(or2_));
    const __m256i v1 = _mm256_set1_epi8(static_cast<char>(b1_));
    const __m256i v2 = _mm256_set1_epi8(static_cast<char>(b2_));
    std::size_t i = 0;
    // Two blocks per round: one branch on their joined masks keeps the loop tight.
    for (; i + span + 64 <= len && !done(i); i += 64) {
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
      take(i, static_cast<std::uint32_t>(_mm256_movemask_epi8(m0)));
      take(i + 32, static_cast<std::uint32_t>(_mm256_movemask_epi8(m1)));
    }
    return i;
  }

  std::size_t scan_sse2(std::size_t i) {
    const char* s = hay_.data();
    const std::size_t len = hay_.size();
    const std::size_t span = needle_.size() - 1;
    const __m128i o1 = _mm_set1_epi8(static_cast<char>(or1_));
    const __m128i o2 = _mm_set1_epi8(static_cast<char>(or2_));
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(b1_));
    const __m128i v2 = _mm_set1_epi8(static_cast<char>(b2_));
    for (; i + span + 16 <= len && !done(i); i += 16) {
      const __m128i a =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + i1_)), o1);
      const __m128i b =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + i2_)), o2);
      take(i, static_cast<std::uint32_t>(
                  _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2)))));
    }
    return i;
  }

  std::string_view hay_;
  bool fold_;
  std::string needle_;
  std::size_t i1_ = 0, i2_ = 0;
  unsigned char b1_ = 0, b2_ = 0, or1_ = 0, or2_ = 0;
  static constexpr std::size_t VERIFY_SLACK = 1 << 20;
  static constexpr std::size_t LINEAR_WINDOW = 1 << 20;

  std::size_t next_ = 0;     // hits may not start before this (no overlap)
  std::size_t checked_ = 0;  // bytes compared in verifying candidates
  std::vector<Range> out_;
};

// Non-overlapping occurrences of `needle` in `hay`, leftmost first, at most MATCH_CAP.
std::vector<Range> exact_ranges(std::string_view hay, std::string_view needle) {
  if (needle.empty() || needle.size() > hay.size()) return {};
  return LiteralFinder(hay, needle, false).run();
}

// The same with ASCII letters matching in either case.
std::vector<Range> ascii_insensitive_ranges(std::string_view hay, std::string_view query) {
  if (query.empty() || query.size() > hay.size()) return {};
  return LiteralFinder(hay, query, true).run();
}

// 2 MiB for the compiled expression: RE2 gives two thirds of max_mem to the program and the
// rest to its automaton cache, so this is the smallest budget that keeps the program limit.
constexpr std::int64_t UNICODE_RE_MAX_MEM = 3 * 1024 * 1024;

std::vector<Range> unicode_ranges(std::string_view hay, std::string_view query) {
  static constexpr std::string_view META = "#$&()*+-.?[\\]^{|}~";
  std::string pattern;
  pattern.reserve(query.size() * 2);
  for (const char c : query) {
    if (META.find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  opts.set_max_mem(UNICODE_RE_MAX_MEM);
  const RE2 re(pattern, opts);
  std::vector<Range> out;
  if (!re.ok()) return out;
  const re2::StringPiece text(hay.data(), hay.size());
  std::size_t pos = 0;
  re2::StringPiece m;
  while (out.size() < MATCH_CAP && pos < hay.size() &&
         re.Match(text, pos, hay.size(), RE2::UNANCHORED, &m, 1)) {
    const auto s = static_cast<std::size_t>(m.data() - hay.data());
    const std::size_t e = s + m.size();
    if (e == s) break;  // the query is never empty, so neither is a match
    out.emplace_back(s, e);
    pos = e;
  }
  return out;
}

}  // namespace

std::vector<TextMatch> find_matches(std::string_view bytes, std::string_view query,
                                    bool case_sensitive, bool unicode) {
  std::vector<TextMatch> out;
  if (query.empty() || query.find('\n') != std::string_view::npos) return out;
  std::vector<Range> ranges;
  if (case_sensitive) {
    ranges = exact_ranges(bytes, query);
  } else if (unicode) {
    ranges = unicode_ranges(bytes, query);
  } else {
    ranges = ascii_insensitive_ranges(bytes, query);
  }
  // One forward pass: line and column at `pos` are carried from hit to hit. Line feeds are
  // counted with vector compares (or memchr) and characters only from the last line start to
  // the hit, so the pass runs at memory speed instead of decoding every byte of the buffer.
  std::size_t pos = 0;
  std::uint64_t line = 0;
  std::uint64_t col = 0;
  for (const auto& [s, e] : ranges) {
    const std::string_view hit = bytes.substr(s, e - s);
    if (hit.find('\n') != std::string_view::npos) continue;
    std::size_t line_start = pos;
    bool new_line = false;
    if (have_avx2()) {
      if (const std::uint64_t feeds = count_line_feeds_avx2(bytes.data() + pos, s - pos)) {
        line += feeds;
        new_line = true;
        const auto* lf = static_cast<const char*>(memrchr(bytes.data() + pos, '\n', s - pos));
        line_start = static_cast<std::size_t>(lf - bytes.data()) + 1;
      }
    } else {
      for (const char* lf =
               static_cast<const char*>(std::memchr(bytes.data() + pos, '\n', s - pos));
           lf != nullptr;) {
        ++line;
        new_line = true;
        line_start = static_cast<std::size_t>(lf - bytes.data()) + 1;
        lf = static_cast<const char*>(std::memchr(bytes.data() + line_start, '\n', s - line_start));
      }
    }
    // Characters are counted as the text view decodes them: from the line start, or from the
    // previous hit's end on the same line (a hit never ends inside a character).
    const std::uint64_t before = utf8_char_count(bytes.substr(line_start, s - line_start));
    col = new_line ? before : col + before;
    const std::uint64_t width = utf8_char_count(hit);
    out.push_back(TextMatch{line, col, col + width});
    pos = e;
    col += width;
  }
  return out;
}

std::vector<HexMatch> find_bytes(std::string_view bytes, std::span<const std::uint8_t> pattern) {
  std::vector<HexMatch> out;
  const std::string_view needle(reinterpret_cast<const char*>(pattern.data()), pattern.size());
  for (const auto& [s, e] : exact_ranges(bytes, needle))
    out.push_back(HexMatch{s, e});
  return out;
}

}  // namespace text_scan
