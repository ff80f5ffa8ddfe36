/*
 * Compiles glob text into flat token sequences and tests names against them. Mask::compile splits
 * the text at ";", trims each part and gives it to Parser, which multiplies brace alternatives out
 * into one sequence per combination, so the matcher never meets a brace. Sequences refer to
 * character classes by index into one table that belongs to the same Impl. Mask::matches decodes
 * the name once and succeeds at the first sequence that covers all of it. Patterns and names pass
 * through the same decoder, so they are compared as characters, not bytes.
 */
#include "ui/panel/mask.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/panel/text_case.hpp"

namespace plimbar::panel {
namespace {

// Alternatives multiply; a short mask such as {a,b}{a,b}... must not take unbounded memory.
constexpr std::size_t MAX_ALTERNATIVES = 4096;

// ch is used only by Literal, and cls, an index into the class table, only by Class.
struct Token {
  enum class Kind : std::uint8_t { Literal, Any, Star, Class } kind;
  char32_t ch = 0;
  std::size_t cls = 0;
};

// Inclusive ranges; a single character is stored as a range of itself. has ignores negated, which
// Impl::class_has applies last.
struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool has(char32_t c) const {
    return std::any_of(ranges.begin(), ranges.end(),
                       [c](const auto& r) { return c >= r.first && c <= r.second; });
  }
};

using Seq = std::vector<Token>;

// Turns UTF-8 into code points and never fails: a byte that starts no complete sequence becomes
// one U+FFFD and decoding resumes at the next byte, so "?" can still match it.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[pos]);
    std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    // The length test comes before the loop, so a sequence cut off by the end of the text is not
    // read past it.
    bool ok = len > 0 && pos + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<std::uint8_t>(s[pos + k]) & 0xC0) == 0x80;
    if (!ok) {
      out.push_back(0xFFFD);
      ++pos;
      continue;
    }
    // Keeps the payload bits of the lead byte; each later byte adds six. For C3 A9: 3 shifted by 6
    // is 0xC0, plus 0x29 gives 0xE9.
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (std::size_t k = 1; k < len; ++k)
      c = (c << 6) | (static_cast<std::uint8_t>(s[pos + k]) & 0x3Fu);
    out.push_back(c);
    pos += len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Recursive-descent parser for one part. It keeps raw pointers into text and a reference to the
// class table, so both must outlive it.
class Parser {
 public:
  Parser(const std::vector<char32_t>& text, std::vector<CharClass>& classes)
      : p_(text.data()), end_(text.data() + text.size()), classes_(classes) {}
  bool parse(std::vector<Seq>& out) { return seq(0, out) && p_ == end_; }

 private:
  bool seq(int depth, std::vector<Seq>& out) {
    // Starts from one empty sequence, not none: the product below needs something to extend, and
    // it makes an empty alternative valid, so "a{,b}" gives "a" and "ab".
    out.assign(1, Seq{});
    while (p_ < end_) {
      const char32_t c = *p_;
      // Only inside braces do "," and "}" end a sequence; at the top level they are ordinary
      // literals.
      if (depth > 0 && (c == ',' || c == '}')) break;
      if (c == '{') {
        ++p_;
        std::vector<Seq> alts;
        for (;;) {
          std::vector<Seq> part;
          if (!seq(depth + 1, part)) return false;
          alts.insert(alts.end(), part.begin(), part.end());
          // Reaching the end here means the brace was never closed. Otherwise the nested call
          // stopped at "," or "}", which the next line consumes.
          if (alts.size() > MAX_ALTERNATIVES || p_ == end_) return false;
          if (*p_++ == '}') break;
        }
        // Checked before the product is built, so the memory is never taken. Twelve groups of
        // {a,b} give 4096 sequences and pass; a thirteenth would give 8192 and fails the mask.
        if (out.size() * alts.size() > MAX_ALTERNATIVES) return false;
        std::vector<Seq> product;
        // Appends each alternative to each sequence so far: "a{b,c}d" goes from "a" to "ab" and
        // "ac", and the following "d" is then added to both.
        for (const Seq& head : out)
          for (const Seq& tail : alts) {
            Seq s = head;
            s.insert(s.end(), tail.begin(), tail.end());
            product.push_back(std::move(s));
          }
        out = std::move(product);
        continue;
      }
      Token t{};
      if (!atom(t)) return false;
      for (Seq& s : out)
        s.push_back(t);
    }
    return true;
  }

  bool atom(Token& t) {
    const char32_t c = *p_++;
    if (c == '\\') {
      // A backslash with nothing after it makes the pattern invalid.
      if (p_ == end_) return false;
      t = {Token::Kind::Literal, *p_++, 0};
    } else if (c == '?') {
      t = {Token::Kind::Any, 0, 0};
    } else if (c == '*') {
      t = {Token::Kind::Star, 0, 0};
    } else if (c == '[') {
      return char_class(t);
    } else {
      t = {Token::Kind::Literal, c, 0};
    }
    return true;
  }

  // Parses after the "[" and adds the class to the shared table. An unclosed class or a reversed
  // range such as [z-a] fails the whole mask.
  bool char_class(Token& t) {
    CharClass cls;
    if (p_ < end_ && (*p_ == '!' || *p_ == '^')) {
      cls.negated = true;
      ++p_;
    }
    for (bool first = true;; first = false) {
      if (p_ == end_) return false;  // unclosed class
      char32_t lo = *p_++;
      // A "]" in first place, also after the negation sign, is a member: "[]a]" holds "]" and "a".
      // This also means a class is never empty.
      if (lo == ']' && !first) break;
      if (lo == '\\') {
        if (p_ == end_) return false;
        lo = *p_++;
      }
      char32_t hi = lo;
      // A "-" right before the closing bracket is no range: "[a-]" holds "a" and "-".
      if (p_ + 1 < end_ && *p_ == '-' && p_[1] != ']') {
        ++p_;
        hi = *p_++;
        if (hi == '\\') {
          if (p_ == end_) return false;
          hi = *p_++;
        }
        if (hi < lo) return false;
      }
      cls.ranges.emplace_back(lo, hi);
    }
    classes_.push_back(std::move(cls));
    t = {Token::Kind::Class, 0, classes_.size() - 1};
    return true;
  }

  const char32_t* p_;
  const char32_t* end_;
  std::vector<CharClass>& classes_;
};

}  // namespace

struct Mask::Impl {
  std::vector<Seq> patterns;
  std::vector<CharClass> classes;
  bool fold = false;

  // With folding, the name is already lower-cased but ranges keep their case, so the upper form is
  // tried too: "q" is found in [A-Z] through "Q". Negation comes after both tries; otherwise [!A]
  // would accept "a".
  bool class_has(const CharClass& cls, char32_t c) const {
    bool in = cls.has(c);
    if (!in && fold) in = cls.has(upper_char(c));
    return in != cls.negated;
  }

  // Iterative matcher with one star backtrack point: linear in practice, never exponential.
  bool match(const Seq& g, const std::vector<char32_t>& name) const {
    std::size_t p = 0, n = 0, star_p = SIZE_MAX, star_n = 0;
    while (n < name.size()) {
      if (p < g.size()) {
        const Token& t = g[p];
        if (t.kind == Token::Kind::Star) {
          // Records the star and lets it match nothing at first; each later mismatch makes it take
          // one more character.
          star_p = p++;
          star_n = n;
          continue;
        }
        const bool ok = t.kind == Token::Kind::Any ||
                        (t.kind == Token::Kind::Literal && t.ch == name[n]) ||
                        (t.kind == Token::Kind::Class && class_has(classes[t.cls], name[n]));
        if (ok) {
          ++p;
          ++n;
          continue;
        }
      }
      // Without a star to extend, a mismatch or leftover name is final. With one, matching resumes
      // just after it: for "*.c" and "a.b.c", the star grows from "" to "a.b" before the rest
      // fits.
      if (star_p == SIZE_MAX) return false;
      p = star_p + 1;
      n = ++star_n;
    }
    // Stars left at the end may match nothing, so "a*" covers "a".
    while (p < g.size() && g[p].kind == Token::Kind::Star)
      ++p;
    return p == g.size();
  }
};

// One invalid part rejects the whole mask, while blank parts are skipped, so "*.c;" is the same as
// "*.c".
std::optional<Mask> Mask::compile(std::string_view text, bool case_insensitive) {
  auto impl = std::make_shared<Impl>();
  impl->fold = case_insensitive;
  std::size_t start = 0;
  // For "*.c; *.h", 8 bytes long, start goes 0, 4, 9 and the loop ends. The last part has no
  // separator, so its stop is the text size.
  while (start <= text.size()) {
    std::size_t stop = text.find(';', start);
    if (stop == std::string_view::npos) stop = text.size();
    const std::vector<char32_t> part_chars = decode(text.substr(start, stop - start));
    start = stop + 1;
    auto b = part_chars.begin();
    auto e = part_chars.end();
    while (b != e && is_white_space(*b))
      ++b;
    while (e != b && is_white_space(*(e - 1)))
      --e;
    if (b == e) continue;
    std::vector<Seq> seqs;
    // The temporary character vector lives until the end of this full expression, which covers the
    // parse that points into it.
    if (!Parser(std::vector<char32_t>(b, e), impl->classes).parse(seqs)) return std::nullopt;
    for (Seq& s : seqs) {
      // Only literals are lowered here; class_has handles case for classes at match time.
      if (case_insensitive)
        for (Token& t : s)
          if (t.kind == Token::Kind::Literal) t.ch = lower_char(t.ch);
      impl->patterns.push_back(std::move(s));
    }
  }
  if (impl->patterns.empty()) return std::nullopt;
  return Mask(std::move(impl));
}

bool Mask::matches(std::string_view name) const {
  // The lowered string is a temporary that lasts until decode has returned, and decode copies the
  // characters out.
  const std::vector<char32_t> chars = decode(impl_->fold ? std::string_view(to_lower(name)) : name);
  return std::any_of(impl_->patterns.begin(), impl_->patterns.end(),
                     [&](const Seq& g) { return impl_->match(g, chars); });
}

}  // namespace plimbar::panel
