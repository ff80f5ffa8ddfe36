/*
 * Turns catalogue text into parsed messages and formats them on request. Bundle::parse splits the
 * source into lines, finds where each message ends, dedents and joins its value, then hands that
 * text to PatternParser, which builds a tree of text pieces and placeables. Formatting looks a
 * message up by id and lets a Resolver walk its tree, appending to one output string;
 * plural_category helps it pick select variants. Errors travel as return values: parsing stops at
 * the first one, and a failed resolve yields no text.
 */
#include "i18n/fluent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace plimbar::i18n {

// A pattern is a sequence of text pieces and placeables.
struct Placeable {
  // Literal covers quoted strings and numbers alike. A number keeps its source spelling, so {1.50}
  // prints as 1.50.
  enum class Kind { Variable, Message, Literal, Select } kind = Kind::Literal;
  std::string name;  // variable or message id; the literal's text
  struct Variant {
    std::string key;
    // Held by pointer because Pattern is still incomplete here and itself contains Placeables. It
    // also makes patterns move-only.
    std::unique_ptr<Pattern> value;
  };
  std::vector<Variant> variants;  // Select: the selector is `name` (a variable)
  // Index into variants. The parser rejects a select without a default, so it is in range for
  // every parsed select.
  size_t default_variant = 0;
};

struct Pattern {
  std::vector<std::variant<std::string, Placeable>> elements;
};

struct Bundle::Impl {
  std::vector<std::string> order;
  // Sorted by id, which is why the file order is kept separately. The transparent comparator
  // allows lookups by string_view without building a string.
  std::map<std::string, Pattern, std::less<>> messages;
};

namespace {

bool is_id_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_id_char(char c) {
  return is_id_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Parses the (already dedented and joined) text of a value.
class PatternParser {
 public:
  explicit PatternParser(std::string_view s) : s_(s) {}

  plimbar::expected<Pattern, std::string> parse_all() {
    auto p = parse_pattern(false);
    if (!p) return p;
    if (pos_ != s_.size()) return err("unexpected '}'");
    return p;
  }

 private:
  // The offset counts from the start of the joined, dedented value, not from the start of a file
  // line. Bundle::parse puts the message's line number in front.
  plimbar::unexpected<std::string> err(std::string_view what) const {
    return plimbar::unexpected(fmt::format("{} at offset {}", what, pos_));
  }

  // Text and placeables until the end, or (inside a variant) until a line that starts a new
  // variant or closes the select expression.
  plimbar::expected<Pattern, std::string> parse_pattern(bool in_variant) {
    Pattern p;
    std::string text;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '{') {
        if (!text.empty()) p.elements.emplace_back(std::move(text));
        // A moved-from string has unspecified contents, so it is cleared before it collects the
        // next piece.
        text.clear();
        ++pos_;
        auto pl = parse_placeable();
        if (!pl) return plimbar::unexpected(pl.error());
        p.elements.emplace_back(std::move(*pl));
        continue;
      }
      if (c == '}') {
        // The brace is left unread: the variant loop in parse_placeable needs to see it to end the
        // select.
        if (in_variant) break;
        return err("unbalanced '}'");
      }
      if (c == '\n' && in_variant) {
        size_t k = pos_ + 1;
        while (k < s_.size() && is_blank(s_[k]))
          ++k;
        // Looks past the indentation to tell a new variant or the closing brace from more text. A
        // continuation line whose text begins with one of these characters must therefore quote
        // it, as in {"["}.
        if (k >= s_.size() || s_[k] == '[' || s_[k] == '*' || s_[k] == '}') {
          pos_ = k;
          break;
        }
        // A continuation line of the variant: its indentation is not part of the text.
        text += '\n';
        pos_ = k;
        continue;
      }
      text += c;
      ++pos_;
    }
    // Blanks before the next variant or the closing brace are layout. Only the tail is trimmed;
    // text in front of a placeable was stored earlier with its spaces.
    if (in_variant) {
      while (!text.empty() && is_blank(text.back()))
        text.pop_back();
    }
    if (!text.empty()) p.elements.emplace_back(std::move(text));
    return p;
  }

  void skip_space() {
    while (pos_ < s_.size() && (is_blank(s_[pos_]) || s_[pos_] == '\n'))
      ++pos_;
  }

  // Returns an empty string and does not move when the next character is not a letter; the
  // variable branch reports that as an error.
  std::string identifier() {
    size_t start = pos_;
    if (pos_ < s_.size() && is_id_start(s_[pos_])) {
      ++pos_;
      while (pos_ < s_.size() && is_id_char(s_[pos_]))
        ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // Entered just after '{'; on success pos_ ends just past the matching '}'. The first character
  // picks the kind, and a Variable followed by '->' becomes a Select. Each variant's value goes
  // back through parse_pattern, so selects can nest.
  plimbar::expected<Placeable, std::string> parse_placeable() {
    skip_space();
    Placeable pl;
    if (pos_ >= s_.size()) return err("unterminated placeable");
    char c = s_[pos_];
    if (c == '$') {
      ++pos_;
      pl.kind = Placeable::Kind::Variable;
      pl.name = identifier();
      if (pl.name.empty()) return err("expected a variable name");
    } else if (c == '"') {
      ++pos_;
      pl.kind = Placeable::Kind::Literal;
      while (pos_ < s_.size() && s_[pos_] != '"') {
        if (s_[pos_] == '\n') return err("line break in a string literal");
        // Steps over the backslash so that the next character is taken as it is: \" adds a quote
        // instead of ending the literal.
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
        pl.name += s_[pos_++];
      }
      if (pos_ >= s_.size()) return err("unterminated string literal");
      ++pos_;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      pl.kind = Placeable::Kind::Literal;
      size_t start = pos_;
      if (c == '-') ++pos_;
      while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.')) {
        ++pos_;
      }
      pl.name = std::string(s_.substr(start, pos_ - start));
      // A '-' with no digits after it is how a term reference such as {-brand} starts.
      if (pl.name == "-") return err("terms are not supported");
    } else if (is_id_start(c)) {
      pl.kind = Placeable::Kind::Message;
      pl.name = identifier();
    } else {
      return err("unsupported placeable");
    }
    skip_space();
    // The arrow needs a space before it: '-' is an identifier character, so in {$n-> the name
    // would be read as "n-" and the arrow would be missed.
    if (pos_ + 1 < s_.size() && s_[pos_] == '-' && s_[pos_ + 1] == '>') {
      if (pl.kind != Placeable::Kind::Variable) return err("only variables can select");
      pos_ += 2;
      pl.kind = Placeable::Kind::Select;
      bool have_default = false;
      for (;;) {
        skip_space();
        if (pos_ >= s_.size()) return err("unterminated select expression");
        if (s_[pos_] == '}') break;
        bool is_default = false;
        if (s_[pos_] == '*') {
          if (have_default) return err("more than one default variant");
          is_default = have_default = true;
          ++pos_;
        }
        if (pos_ >= s_.size() || s_[pos_] != '[') return err("expected a variant key");
        size_t close = s_.find(']', pos_);
        if (close == std::string_view::npos) return err("unterminated variant key");
        std::string_view key = s_.substr(pos_ + 1, close - pos_ - 1);
        // Blanks around the key do not count, so [ one ] and [one] are the same key.
        while (!key.empty() && is_blank(key.front()))
          key.remove_prefix(1);
        while (!key.empty() && is_blank(key.back()))
          key.remove_suffix(1);
        if (key.empty()) return err("empty variant key");
        pos_ = close + 1;
        while (pos_ < s_.size() && is_blank(s_[pos_]))
          ++pos_;
        auto value = parse_pattern(true);
        if (!value) return plimbar::unexpected(value.error());
        // Taken before the push_back, when the size is still the index the new variant will get.
        if (is_default) pl.default_variant = pl.variants.size();
        pl.variants.push_back({std::string(key), std::make_unique<Pattern>(std::move(*value))});
      }
      // Resolver::choose falls back to the default variant, so a select must not get through
      // without one.
      if (!have_default) return err("select expression without a default variant");
    }
    // Function calls fail here: {NUMBER($n)} is read as a reference to NUMBER and then meets '('.
    if (pos_ >= s_.size() || s_[pos_] != '}') return err("expected '}'");
    ++pos_;
    return pl;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// A decimal number split for the plural rules. "12.50" gives i = 12, v = 2 and fraction_zero =
// false. Trailing zeros count in v, so "1.0" has v = 1 while "1" has v = 0.
struct NumberParts {
  unsigned long long i = 0;  // integer digits (saturating)
  size_t v = 0;              // number of fraction digits
  bool fraction_zero = true;
};

// Accepts an optional '-', digits, and optionally a dot with digits after it. "", "-", "+5", ".5",
// "5." and "1e3" all give none. The sign is dropped, so a caller that cares must look at the text
// itself.
std::optional<NumberParts> parse_number(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  NumberParts n;
  size_t dot = s.find('.');
  std::string_view int_part = s.substr(0, dot);
  if (int_part.empty()) return std::nullopt;
  for (char c : int_part) {
    if (c < '0' || c > '9') return std::nullopt;
    // Growth stops once the value exceeds 10^15. The largest possible result is therefore about
    // 10^16, well inside the type, however many digits are passed.
    n.i = n.i > 1'000'000'000'000'000ULL ? n.i : n.i * 10 + static_cast<unsigned>(c - '0');
  }
  if (dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    if (frac.empty()) return std::nullopt;
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
      if (c != '0') n.fraction_zero = false;
    }
    n.v = frac.size();
  }
  return n;
}

// Compares by value where both fractions are zero: "1" equals "1.0" and "-0" equals "0", but "-1"
// does not equal "1". Numbers with a non-zero fraction never match here; choose matches those by
// their exact text.
bool numbers_equal(std::string_view a, std::string_view b) {
  auto na = parse_number(a);
  auto nb = parse_number(b);
  if (!na || !nb) return false;
  return (a.starts_with('-') == b.starts_with('-') || (na->i == 0 && nb->i == 0)) &&
         na->i == nb->i && na->fraction_zero && nb->fraction_zero;
}

// Serves a single format call. It keeps references to the bundle's messages and the arguments, so
// both must outlive it.
class Resolver {
 public:
  Resolver(const Bundle::Impl& impl, std::string_view language, const FluentArgs& args)
      : impl_(impl), language_(language), args_(args) {}

  // Appends to out and returns false at the first element that cannot be resolved. By then out may
  // hold half a message, so the caller must discard it. Message references and chosen variants
  // each add one to depth, so ordinary nesting shares the same limit as circular references.
  bool resolve(const Pattern& p, std::string& out, int depth = 0) {
    if (depth > 16) return false;  // references that go round in a circle
    for (const auto& e : p.elements) {
      if (const auto* text = std::get_if<std::string>(&e)) {
        out += *text;
        continue;
      }
      const auto& pl = std::get<Placeable>(e);
      switch (pl.kind) {
        case Placeable::Kind::Literal:
          out += pl.name;
          break;
        case Placeable::Kind::Variable: {
          auto it = args_.find(pl.name);
          if (it == args_.end()) return false;
          out += it->second;
          break;
        }
        case Placeable::Kind::Message: {
          auto it = impl_.messages.find(pl.name);
          if (it == impl_.messages.end() || !resolve(it->second, out, depth + 1)) return false;
          break;
        }
        case Placeable::Kind::Select: {
          auto it = args_.find(pl.name);
          if (it == args_.end()) return false;
          if (!resolve(*pl.variants[choose(pl, it->second)].value, out, depth + 1)) return false;
          break;
        }
      }
    }
    return true;
  }

 private:
  // Exact keys are tried over all variants before any plural category, so for the value 1 a [1]
  // variant wins over [one] even when it is listed later. A category with no variant of its own,
  // or a value that is not a number, gets the default.
  size_t choose(const Placeable& pl, const std::string& value) const {
    for (size_t i = 0; i < pl.variants.size(); ++i) {
      const auto& key = pl.variants[i].key;
      if (key == value || numbers_equal(key, value)) return i;
    }
    if (auto category = plural_category(language_, value)) {
      for (size_t i = 0; i < pl.variants.size(); ++i) {
        if (pl.variants[i].key == *category) return i;
      }
    }
    return pl.default_variant;
  }

  const Bundle::Impl& impl_;
  std::string_view language_;
  const FluentArgs& args_;
};

}  // namespace

// A language other than "pl" gets the English rule. The sign is ignored, so "-1" is "one", while
// "1.0" is "other" in both because it has a written fraction.
std::optional<std::string_view> plural_category(std::string_view language,
                                                std::string_view number) {
  auto n = parse_number(number);
  if (!n) return std::nullopt;
  bool integer = n->v == 0;
  if (language == "pl") {
    if (!integer) return "other";
    auto i = n->i;
    if (i == 1) return "one";
    // The last digit must be 2 to 4, except when the last two digits are 12 to 14: 22 is "few",
    // but 12 and 112 are "many", as are 0, 5 and 21.
    if (i % 10 >= 2 && i % 10 <= 4 && !(i % 100 >= 12 && i % 100 <= 14)) return "few";
    return "many";
  }
  return (integer && n->i == 1) ? "one" : "other";
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from bundle has a null impl_ and must not be queried.
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;
Bundle::~Bundle() = default;

plimbar::expected<Bundle, std::string> Bundle::parse(std::string_view language,
                                                     std::string_view ftl) {
  Bundle b;
  b.language_ = std::string(language);
  b.impl_ = std::make_unique<Impl>();
  std::vector<std::string_view> lines;
  // The bound is <= so that empty input still gives one empty line; at the last line, end is
  // ftl.size() and start moves past it, which ends the loop.
  for (size_t start = 0; start <= ftl.size();) {
    size_t end = ftl.find('\n', start);
    if (end == std::string_view::npos) end = ftl.size();
    std::string_view line = ftl.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  auto blank = [](std::string_view l) {
    return std::all_of(l.begin(), l.end(), [](char c) { return is_blank(c); });
  };
  for (size_t n = 0; n < lines.size();) {
    std::string_view line = lines[n];
    if (blank(line) || line.starts_with('#')) {
      ++n;
      continue;
    }
    size_t k = 0;
    // An indented line that does not belong to a message above it also ends up here and is an
    // error.
    if (!is_id_start(line[0])) {
      return plimbar::unexpected(fmt::format("line {}: expected a message id", n + 1));
    }
    while (k < line.size() && is_id_char(line[k]))
      ++k;
    std::string id(line.substr(0, k));
    while (k < line.size() && is_blank(line[k]))
      ++k;
    if (k >= line.size() || line[k] != '=') {
      return plimbar::unexpected(fmt::format("line {}: expected '=' after {}", n + 1, id));
    }
    std::string_view first = line.substr(k + 1);
    while (!first.empty() && is_blank(first.front()))
      first.remove_prefix(1);
    // Continuation lines are indented (or close a select expression with '}'); blank lines
    // count only when more indented text follows.
    size_t last = n;
    for (size_t m = n + 1; m < lines.size(); ++m) {
      if (blank(lines[m])) continue;
      if (!is_blank(lines[m][0]) && lines[m][0] != '}') break;
      // Moves only on a line with content, so blank lines after the value stay outside it.
      last = m;
    }
    // The smallest indentation of the continuation lines: with 4 and 6 blanks it is 4, and the
    // second line keeps 2. It stays npos only when no line needs cutting, so substr below never
    // receives npos.
    size_t indent = std::string::npos;
    for (size_t m = n + 1; m <= last; ++m) {
      if (blank(lines[m]) || lines[m][0] == '}') continue;
      size_t i = 0;
      while (i < lines[m].size() && is_blank(lines[m][i]))
        ++i;
      indent = std::min(indent, i);
    }
    std::string value(first);
    for (size_t m = n + 1; m <= last; ++m) {
      std::string_view l = blank(lines[m])      ? std::string_view()
                           : lines[m][0] == '}' ? lines[m]
                                                : lines[m].substr(indent);
      // When nothing follows the '=', the first continuation line starts the value without a line
      // break in front.
      if (!value.empty() || m > n + 1) value += '\n';
      value += l;
    }
    while (!value.empty() && (is_blank(value.back()) || value.back() == '\n'))
      value.pop_back();
    if (value.empty()) {
      return plimbar::unexpected(fmt::format("line {}: message {} has no value", n + 1, id));
    }
    // The parser only views value, but the pattern it returns owns its strings, so value may go
    // away afterwards.
    auto pattern = PatternParser(value).parse_all();
    if (!pattern) {
      return plimbar::unexpected(fmt::format("line {}: {}: {}", n + 1, id, pattern.error()));
    }
    // Checked first because emplace would silently keep the earlier message while order listed the
    // id twice. build_bundle searches the error for "defined twice", so the wording must change in
    // both places.
    if (b.impl_->messages.contains(id)) {
      return plimbar::unexpected(fmt::format("line {}: message {} defined twice", n + 1, id));
    }
    // Copies the id, so this has to come before the next line moves it away.
    b.impl_->order.push_back(id);
    b.impl_->messages.emplace(std::move(id), std::move(*pattern));
    n = last + 1;
  }
  return b;
}

bool Bundle::has_message(std::string_view id) const {
  return impl_->messages.contains(id);
}

std::vector<std::string> Bundle::message_ids() const {
  return impl_->order;
}

std::optional<std::string> Bundle::format(std::string_view id, const FluentArgs& args) const {
  auto it = impl_->messages.find(id);
  if (it == impl_->messages.end()) return std::nullopt;
  std::string out;
  Resolver r(*impl_, language_, args);
  if (!r.resolve(it->second, out)) return std::nullopt;
  return out;
}

}  // namespace plimbar::i18n
