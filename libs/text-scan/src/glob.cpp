/*
 * Compiles a semicolon-separated mask into flat token sequences and tests names against them. Each
 * piece is decoded to characters, trimmed and parsed; the parser multiplies brace alternatives out
 * and puts character classes in one table shared by the whole set. Sequences then go either to a
 * list compared as bytes or to one run through a backtracking matcher. A name is lowered first
 * when case is ignored, tried against the byte list, and decoded only if that fails and general
 * globs exist. The options must be in place before the first sequence is added, because adding
 * lowers the pattern's literals.
 */
#include "text_scan/glob.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plimbar/utf8.hpp"
#include "text_scan/text_case.hpp"

namespace text_scan {

namespace {

// Brace alternatives multiply; past this many expanded globs a piece is refused rather than
// letting a short mask such as {a,b}{a,b}... take unbounded memory.
constexpr std::size_t MAX_EXPANSIONS = 4096;

constexpr char32_t REPLACEMENT = 0xFFFD;

// One pattern element. `class_index` is a position in the set's class table, not a pointer, since
// that table may reallocate as later classes are parsed; tokens copied by brace expansion share
// the same class.
struct Token {
  enum class Kind : std::uint8_t { Literal, Any, Star, Class } kind;
  char32_t ch = 0;
  std::size_t class_index = 0;
};

// has() looks at the ranges alone and ignores `negated`; class_has() applies the negation after
// its case handling.
struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool has(char32_t c) const {
    return std::any_of(ranges.begin(), ranges.end(),
                       [c](const auto& r) { return c >= r.first && c <= r.second; });
  }
};

using Seq = std::vector<Token>;

// Appends the characters of `s` to `out`, ill-formed bytes counted as `mode` says.
void decode_into(std::string_view s, GlobOptions::IllFormed mode, std::vector<char32_t>& out) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[pos]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++pos;
      continue;
    }
    const plimbar::Utf8Char u = plimbar::utf8_decode(s, pos);
    out.push_back(u.ch);
    // For the cut-off sequence E2 82, PerSubpart steps over both bytes and gives one U+FFFD, while
    // PerByte steps one byte at a time and gives two.
    pos += u.well_formed || mode == GlobOptions::IllFormed::PerSubpart ? u.length : 1;
  }
}

bool is_white_space(char32_t c) {
  // Unicode White_Space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

class Parser {
 public:
  Parser(const std::vector<char32_t>& text, std::vector<CharClass>& classes)
      : p_(text.data()), end_(text.data() + text.size()), classes_(classes) {}

  bool parse(std::vector<Seq>& out) { return parse_seq(0, out) && p_ == end_; }

 private:
  // Leaves in `out` every expansion of the text up to the end or, inside braces, up to a comma or
  // closing brace, which the caller consumes. At depth 0 those two characters are plain literals.
  // Starting from one empty sequence gives the product something to extend and makes an empty
  // alternative valid: {a,} yields "a" and "".
  bool parse_seq(int depth, std::vector<Seq>& out) {
    out.assign(1, Seq{});
    while (p_ < end_) {
      const char32_t c = *p_;
      if (depth > 0 && (c == ',' || c == '}')) break;
      if (c == '{') {
        ++p_;
        std::vector<Seq> alts;
        for (;;) {
          std::vector<Seq> part;
          if (!parse_seq(depth + 1, part)) return false;
          alts.insert(alts.end(), part.begin(), part.end());
          if (alts.size() > MAX_EXPANSIONS) return false;
          if (p_ == end_) return false;  // unclosed alternatives
          if (*p_++ == '}') break;
        }
        // Checked before the product is built, so an oversized one is never allocated. Twelve
        // {a,b} groups give 4096 sequences and pass; a thirteenth would give 8192 and fails.
        if (out.size() * alts.size() > MAX_EXPANSIONS) return false;
        std::vector<Seq> product;
        for (const Seq& head : out) {
          for (const Seq& tail : alts) {
            // The tail is added token by token through push() so that stars meeting at the seam
            // merge: *{*a,b} becomes *a and *b.
            Seq s = head;
            for (const Token& t : tail)
              push(s, t);
            product.push_back(std::move(s));
          }
        }
        out = std::move(product);
        continue;
      }
      Token t{};
      if (!parse_atom(t)) return false;
      for (Seq& s : out)
        push(s, t);
    }
    return true;
  }

  static void push(Seq& s, const Token& t) {
    // Runs of stars mean the same as one.
    if (t.kind == Token::Kind::Star && !s.empty() && s.back().kind == Token::Kind::Star) return;
    s.push_back(t);
  }

  bool parse_atom(Token& t) {
    const char32_t c = *p_++;
    switch (c) {
      case '\\':
        if (p_ == end_) return false;  // nothing left to escape
        t = Token{Token::Kind::Literal, *p_++, 0};
        return true;
      case '?':
        t = Token{Token::Kind::Any, 0, 0};
        return true;
      case '*':
        t = Token{Token::Kind::Star, 0, 0};
        return true;
      case '[':
        return parse_class(t);
      default:
        t = Token{Token::Kind::Literal, c, 0};
        return true;
    }
  }

  bool parse_class(Token& t) {
    CharClass cls;
    if (p_ < end_ && (*p_ == '!' || *p_ == '^')) {
      cls.negated = true;
      ++p_;
    }
    // A "]" in first place is a member, not the end, so []a] holds "]" and "a".
    for (bool first = true;; first = false) {
      if (p_ == end_) return false;  // unclosed class
      char32_t lo = *p_++;
      if (lo == ']' && !first) break;
      if (lo == '\\') {
        if (p_ == end_) return false;
        lo = *p_++;
      }
      char32_t hi = lo;
      // A hyphen makes a range only when something other than "]" follows it; in [a-] it is an
      // ordinary member.
      if (p_ + 1 < end_ && *p_ == '-' && p_[1] != ']') {
        ++p_;
        hi = *p_++;
        if (hi == '\\') {
          if (p_ == end_) return false;
          hi = *p_++;
        }
        if (hi < lo) return false;  // reversed range
      }
      cls.ranges.emplace_back(lo, hi);
    }
    classes_.push_back(std::move(cls));
    t = Token{Token::Kind::Class, 0, classes_.size() - 1};
    return true;
  }

  const char32_t* p_;
  const char32_t* end_;
  std::vector<CharClass>& classes_;
};

}  // namespace

struct GlobSet::Impl {
  // Globs made only of literals and at most a leading and a trailing star are compared as
  // bytes; the rest run through the general matcher over decoded characters. A literal U+FFFD
  // also stands for ill-formed bytes, so globs holding one take the general path.
  enum class Shape : std::uint8_t { Exact, Prefix, Suffix, Contains };
  struct Simple {
    Shape shape;
    std::string text;
  };
  GlobOptions options;
  std::vector<Simple> simple;
  std::vector<Seq> general;
  std::vector<CharClass> classes;

  // Only literals are lowered here. Class ranges stay as written, and class_has() tries both cases
  // instead.
  void add(Seq seq) {
    if (options.case_insensitive) {
      for (Token& t : seq)
        if (t.kind == Token::Kind::Literal) t.ch = lower_char(t.ch);
    }
    const bool lead = !seq.empty() && seq.front().kind == Token::Kind::Star;
    // The size test keeps a lone "*" from counting as both leading and trailing, which would put
    // `first` beyond `last`. It becomes a Suffix with empty text, which every name ends with.
    const bool trail = seq.size() > (lead ? 1u : 0u) && seq.back().kind == Token::Kind::Star;
    const auto first = seq.begin() + (lead ? 1 : 0);
    const auto last = seq.end() - (trail ? 1 : 0);
    if (std::all_of(first, last, [](const Token& t) {
          return t.kind == Token::Kind::Literal && t.ch != REPLACEMENT;
        })) {
      std::string text;
      for (auto it = first; it != last; ++it)
        plimbar::append_utf8(text, it->ch);
      const Shape shape = lead && trail ? Shape::Contains
                          : lead        ? Shape::Suffix
                          : trail       ? Shape::Prefix
                                        : Shape::Exact;
      simple.push_back(Simple{shape, std::move(text)});
    } else {
      general.push_back(std::move(seq));
    }
  }

  // `c` comes from a lowered name, so the upper-case try lets [A-Z] hold "a". Negation comes last:
  // [!A] must reject "a" when case is ignored.
  bool class_has(const CharClass& cls, char32_t c) const {
    bool in = cls.has(c);
    if (!in && options.case_insensitive) in = cls.has(upper_char(c));
    return in != cls.negated;
  }

  // Iterative matcher with one star backtrack point: linear in practice, never exponential.
  bool match_general(const Seq& g, const std::vector<char32_t>& name) const {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star_p = SIZE_MAX;
    std::size_t star_n = 0;
    while (n < name.size()) {
      if (p < g.size()) {
        const Token& t = g[p];
        if (t.kind == Token::Kind::Star) {
          star_p = p++;
          star_n = n;
          continue;
        }
        const bool ok =
            t.kind == Token::Kind::Any || (t.kind == Token::Kind::Literal && t.ch == name[n]) ||
            (t.kind == Token::Kind::Class && class_has(classes[t.class_index], name[n]));
        if (ok) {
          ++p;
          ++n;
          continue;
        }
      }
      // On a mismatch the latest star takes one more character and matching resumes after it. For
      // a*bc on "abbc", the star first takes nothing, "c" fails against the second "b", then the
      // star takes one "b" and the rest fits. Earlier stars need no retry, as the latest can
      // absorb whatever they would.
      if (star_p == SIZE_MAX) return false;
      p = star_p + 1;
      n = ++star_n;
    }
    // The name is used up, so only stars, which can match nothing, may remain.
    while (p < g.size() && g[p].kind == Token::Kind::Star)
      ++p;
    return p == g.size();
  }

  bool match_simple(std::string_view name) const {
    for (const Simple& s : simple) {
      switch (s.shape) {
        case Shape::Exact:
          if (name == s.text) return true;
          break;
        case Shape::Prefix:
          if (name.starts_with(s.text)) return true;
          break;
        case Shape::Suffix:
          if (name.ends_with(s.text)) return true;
          break;
        case Shape::Contains:
          if (name.find(s.text) != std::string_view::npos) return true;
          break;
      }
    }
    return false;
  }

  bool match(std::string_view name) const {
    if (match_simple(name)) return true;
    if (general.empty()) return false;
    // Kept per thread so its capacity is reused from name to name; it must be cleared because
    // decode_into() appends.
    thread_local std::vector<char32_t> chars;
    chars.clear();
    decode_into(name, options.ill_formed, chars);
    return std::any_of(general.begin(), general.end(),
                       [&](const Seq& g) { return match_general(g, chars); });
  }
};

GlobSet::GlobSet() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs the full type to delete it. A
// moved-from set holds no Impl and must not be asked to match.
GlobSet::~GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;

// The split comes before parsing, so a semicolon separates even inside a class or after a
// backslash. One bad piece rejects the whole mask.
std::optional<GlobSet> GlobSet::from_mask_text(std::string_view text, GlobOptions options) {
  GlobSet set;
  set.impl_->options = options;
  bool any = false;
  std::size_t start = 0;
  std::vector<char32_t> piece;
  while (start <= text.size()) {
    std::size_t stop = text.find(';', start);
    if (stop == std::string_view::npos) stop = text.size();
    piece.clear();
    decode_into(text.substr(start, stop - start), options.ill_formed, piece);
    start = stop + 1;
    auto b = piece.begin();
    auto e = piece.end();
    while (b != e && is_white_space(*b))
      ++b;
    while (e != b && is_white_space(*(e - 1)))
      --e;
    if (b == e) continue;
    // The parser keeps pointers into this vector, so it must outlive the parse.
    const std::vector<char32_t> trimmed(b, e);
    std::vector<Seq> seqs;
    if (!Parser(trimmed, set.impl_->classes).parse(seqs)) return std::nullopt;
    for (Seq& s : seqs)
      set.impl_->add(std::move(s));
    any = true;
  }
  if (!any) return std::nullopt;
  return set;
}

bool GlobSet::matches(std::string_view name) const {
  if (!impl_->options.case_insensitive) return impl_->match(name);
  thread_local std::string lowered;
  lowered.clear();
  append_lower(lowered, name);
  return impl_->match(lowered);
}

}  // namespace text_scan
