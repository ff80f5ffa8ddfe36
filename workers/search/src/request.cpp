#include "request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace plimbar::search {

namespace {

// A parsed JSON value that remembers where reading stopped after it, so that errors found while
// interpreting the document can still name a line and column.
struct JValue {
  enum class Kind { Null, Bool, Unsigned, Integer, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<JValue> items;
  struct Member;
  std::vector<Member> members;
  std::size_t end = 0;
  std::string pending_key;
  std::size_t pending_key_end = 0;
};

struct JValue::Member {
  std::string key;
  std::size_t key_end = 0;
  JValue value;
};

// Iterator over the input bytes that publishes how far the JSON reader has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* base, const char* p, std::size_t* counter)
      : base_(base), p_(p), counter_(counter) {}
  const char& operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *counter_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* base_ = nullptr;
  const char* p_ = nullptr;
  std::size_t* counter_ = nullptr;
};

// Nesting limit: the value tree is freed recursively, so its depth is bounded.
constexpr std::size_t MAX_DEPTH = 128;

class DomBuilder {
 public:
  explicit DomBuilder(const std::size_t* pos) : pos_(pos) {}

  bool null() { return attach(JValue{}); }
  bool boolean(bool v) {
    JValue j;
    j.kind = JValue::Kind::Bool;
    j.b = v;
    return attach(std::move(j));
  }
  bool number_integer(std::int64_t v) {
    JValue j;
    j.kind = JValue::Kind::Integer;
    j.i = v;
    return attach(std::move(j));
  }
  bool number_unsigned(std::uint64_t v) {
    JValue j;
    j.kind = JValue::Kind::Unsigned;
    j.u = v;
    return attach(std::move(j));
  }
  bool number_float(double v, const std::string&) {
    JValue j;
    j.kind = JValue::Kind::Float;
    j.d = v;
    return attach(std::move(j));
  }
  bool string(std::string& v) {
    JValue j;
    j.kind = JValue::Kind::String;
    j.s = std::move(v);
    return attach(std::move(j));
  }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return open(JValue::Kind::Object); }
  bool key(std::string& k) {
    stack_.back().pending_key = std::move(k);
    stack_.back().pending_key_end = *pos_;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JValue::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The reader's text starts with its own tag and position; keep only the description.
    std::string_view what = e.what();
    if (const auto colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
    error_ = std::string(what);
    error_pos_ = position;
    return false;
  }

  std::optional<JValue>& root() { return root_; }
  const std::string& error() const { return error_; }
  std::size_t error_pos() const { return error_pos_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    error_pos_ = *pos_;
    return false;
  }
  bool open(JValue::Kind kind) {
    if (stack_.size() >= MAX_DEPTH) return fail("recursion limit exceeded");
    JValue j;
    j.kind = kind;
    stack_.push_back(std::move(j));
    return true;
  }
  bool close() {
    JValue j = std::move(stack_.back());
    stack_.pop_back();
    return attach(std::move(j));
  }
  bool attach(JValue v) {
    v.end = *pos_;
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (JValue& top = stack_.back(); top.kind == JValue::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.push_back(
          JValue::Member{std::move(top.pending_key), top.pending_key_end, std::move(v)});
    }
    return true;
  }

  const std::size_t* pos_;
  std::vector<JValue> stack_;
  std::optional<JValue> root_;
  std::string error_;
  std::size_t error_pos_ = 0;
};

struct Located {
  std::string text;
  std::size_t pos;
};

class Interpreter {
 public:
  std::expected<SearchManifest, Located> manifest(const JValue& j);

 private:
  using Result = std::expected<void, Located>;

  static std::string describe(const JValue& j) {
    switch (j.kind) {
      case JValue::Kind::Null:
        return "null";
      case JValue::Kind::Bool:
        return fmt::format("boolean `{}`", j.b);
      case JValue::Kind::Unsigned:
        return fmt::format("integer `{}`", j.u);
      case JValue::Kind::Integer:
        return fmt::format("integer `{}`", j.i);
      case JValue::Kind::Float:
        return fmt::format("floating point `{}`", j.d);
      case JValue::Kind::String:
        return fmt::format("string {}", nlohmann::json(j.s).dump());
      case JValue::Kind::Array:
        return "sequence";
      case JValue::Kind::Object:
        return "map";
    }
    return "value";
  }
  static std::unexpected<Located> type_error(const JValue& j, std::string_view expected) {
    return std::unexpected(
        Located{fmt::format("invalid type: {}, expected {}", describe(j), expected), j.end});
  }

  static Result read_u32(const JValue& j, std::uint32_t& out) {
    if (j.kind == JValue::Kind::Unsigned || j.kind == JValue::Kind::Integer) {
      if (j.kind == JValue::Kind::Unsigned && j.u <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(j.u);
        return {};
      }
      return std::unexpected(
          Located{fmt::format("invalid value: {}, expected u32", describe(j)), j.end});
    }
    return type_error(j, "u32");
  }
  static Result read_string(const JValue& j, std::string& out, std::string_view words) {
    if (j.kind != JValue::Kind::String) return type_error(j, words);
    out = j.s;
    return {};
  }
  static Result read_bool(const JValue& j, bool& out) {
    if (j.kind != JValue::Kind::Bool) return type_error(j, "a boolean");
    out = j.b;
    return {};
  }
  static Result read_optional_path(const JValue& j, std::optional<std::string>& out) {
    if (j.kind == JValue::Kind::Null) {
      out.reset();
      return {};
    }
    std::string s;
    if (auto r = read_string(j, s, "a UTF-8 path string"); !r) return r;
    out = std::move(s);
    return {};
  }
  static Result read_paths(const JValue& j, std::vector<std::string>& out) {
    if (j.kind != JValue::Kind::Array) return type_error(j, "a sequence");
    out.clear();
    for (const JValue& item : j.items) {
      std::string s;
      if (auto r = read_string(item, s, "a UTF-8 path string"); !r) return r;
      out.push_back(std::move(s));
    }
    return {};
  }
  static Result read_mode(const JValue& j, QueryMode& out) {
    static constexpr std::pair<std::string_view, QueryMode> NAMES[] = {
        {"literal", QueryMode::Literal}, {"regex", QueryMode::Regex}, {"hex", QueryMode::Hex}};
    const std::string* name = nullptr;
    std::size_t pos = j.end;
    if (j.kind == JValue::Kind::String) {
      name = &j.s;
    } else if (j.kind == JValue::Kind::Object && j.members.size() == 1) {
      // A mode may be written as a one-key object whose value is null.
      const auto& m = j.members.front();
      if (m.value.kind != JValue::Kind::Null) return type_error(m.value, "unit variant");
      name = &m.key;
      pos = m.key_end;
    } else {
      return type_error(j, "a mode: \"literal\", \"regex\" or \"hex\"");
    }
    for (const auto& [text, mode] : NAMES) {
      if (*name == text) {
        out = mode;
        return {};
      }
    }
    return std::unexpected(Located{
        fmt::format("unknown variant `{}`, expected one of `literal`, `regex`, `hex`", *name),
        pos});
  }
  Result read_content(const JValue& j, std::optional<ContentQuery>& out);
};

// Field tables: the position of a field in the array form is its index here.
enum ManifestField { M_V, M_ROOT, M_MASK, M_EXCLUDE, M_FOLLOW, M_CONTENT, M_SKIP, M_LOG, M_COUNT };
constexpr std::string_view MANIFEST_KEYS[] = {
    "v", "root", "mask", "exclude", "follow_symlinks", "content", "skip_paths", "log_path"};
enum ContentField { C_QUERY, C_MODE, C_CASE, C_WORD, C_NEGATIVE, C_COUNT };
constexpr std::string_view CONTENT_KEYS[] = {"query", "mode", "case_sensitive", "whole_word",
                                             "negative"};

// Collects the fields of an object or array form into one slot per known key.
template <std::size_t N>
std::expected<std::array<const JValue*, N>, Located> collect(const JValue& j,
                                                             const std::string_view (&keys)[N],
                                                             std::string_view struct_name,
                                                             std::size_t required_count) {
  std::array<const JValue*, N> slots{};
  if (j.kind == JValue::Kind::Array) {
    if (j.items.size() < required_count) {
      return std::unexpected(Located{fmt::format("invalid length {}, expected struct {} with {} "
                                                 "elements",
                                                 j.items.size(), struct_name, N),
                                     j.end});
    }
    if (j.items.size() > N) {
      return std::unexpected(Located{
          fmt::format("invalid length {}, expected fewer elements in array", j.items.size()),
          j.end});
    }
    for (std::size_t k = 0; k < j.items.size(); ++k)
      slots[k] = &j.items[k];
    return slots;
  }
  if (j.kind != JValue::Kind::Object) {
    return std::unexpected(Located{
        fmt::format("invalid type: {}, expected struct {}",
                    j.kind == JValue::Kind::String ? "string" : "a non-object value", struct_name),
        j.end});
  }
  for (const auto& m : j.members) {
    const auto it = std::find(std::begin(keys), std::end(keys), m.key);
    if (it == std::end(keys)) continue;  // unknown keys are skipped with their values
    const auto k = static_cast<std::size_t>(it - std::begin(keys));
    if (slots[k] != nullptr) {
      return std::unexpected(Located{fmt::format("duplicate field `{}`", m.key), m.key_end});
    }
    slots[k] = &m.value;
  }
  return slots;
}

Interpreter::Result Interpreter::read_content(const JValue& j, std::optional<ContentQuery>& out) {
  if (j.kind == JValue::Kind::Null) {
    out.reset();
    return {};
  }
  if (j.kind != JValue::Kind::Object && j.kind != JValue::Kind::Array) {
    return type_error(j, "struct ContentQuery");
  }
  auto slots = collect(j, CONTENT_KEYS, "ContentQuery", 2);
  if (!slots) return std::unexpected(slots.error());
  const auto& f = *slots;
  ContentQuery q;
  // Fields are checked in their order in the document, as a streaming reader would.
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < C_COUNT; ++k) {
    if (f[k] != nullptr) order.push_back(k);
  }
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return f[a]->end < f[b]->end; });
  for (const std::size_t k : order) {
    Result r;
    switch (k) {
      case C_QUERY:
        r = read_string(*f[k], q.query, "a string");
        break;
      case C_MODE:
        r = read_mode(*f[k], q.mode);
        break;
      case C_CASE:
        r = read_bool(*f[k], q.case_sensitive);
        break;
      case C_WORD:
        r = read_bool(*f[k], q.whole_word);
        break;
      default:
        r = read_bool(*f[k], q.negative);
        break;
    }
    if (!r) return r;
  }
  for (const std::size_t k : {C_QUERY, C_MODE}) {
    if (f[k] == nullptr) {
      return std::unexpected(Located{fmt::format("missing field `{}`", CONTENT_KEYS[k]), j.end});
    }
  }
  out = std::move(q);
  return {};
}

std::expected<SearchManifest, Located> Interpreter::manifest(const JValue& j) {
  if (j.kind != JValue::Kind::Object && j.kind != JValue::Kind::Array) {
    return type_error(j, "struct SearchManifest");
  }
  auto slots = collect(j, MANIFEST_KEYS, "SearchManifest", 2);
  if (!slots) return std::unexpected(slots.error());
  const auto& f = *slots;
  SearchManifest m;
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < M_COUNT; ++k) {
    if (f[k] != nullptr) order.push_back(k);
  }
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return f[a]->end < f[b]->end; });
  for (const std::size_t k : order) {
    const JValue& v = *f[k];
    Result r;
    switch (k) {
      case M_V:
        r = read_u32(v, m.v);
        break;
      case M_ROOT:
        r = read_string(v, m.root, "a UTF-8 path string");
        break;
      case M_MASK:
        r = read_string(v, m.mask, "a string");
        break;
      case M_EXCLUDE:
        r = read_string(v, m.exclude, "a string");
        break;
      case M_FOLLOW:
        r = read_bool(v, m.follow_symlinks);
        break;
      case M_CONTENT:
        r = read_content(v, m.content);
        break;
      case M_SKIP:
        r = read_paths(v, m.skip_paths);
        break;
      default:
        r = read_optional_path(v, m.log_path);
        break;
    }
    if (!r) return std::unexpected(r.error());
  }
  if (f[M_ROOT] == nullptr) {
    return std::unexpected(Located{"missing field `root`", j.end});
  }
  return m;
}

std::string with_position(std::string_view bytes, const Located& e) {
  const std::size_t pos = std::min(e.pos, bytes.size());
  const std::string_view head = bytes.substr(0, pos);
  const auto line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  const std::size_t nl = head.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? pos : pos - nl - 1;
  return fmt::format("{} at line {} column {}", e.text, line, column);
}

}  // namespace

std::expected<SearchManifest, std::string> parse_search_manifest(std::string_view bytes) {
  std::size_t pos = 0;
  DomBuilder builder(&pos);
  const CountingIterator first(bytes.data(), bytes.data(), &pos);
  const CountingIterator last(bytes.data(), bytes.data() + bytes.size(), &pos);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder);
  if (!ok || !builder.root()) {
    std::string text = builder.error().empty() ? "invalid JSON" : builder.error();
    return std::unexpected(with_position(bytes, Located{std::move(text), builder.error_pos()}));
  }
  Interpreter interpreter;
  auto manifest = interpreter.manifest(*builder.root());
  if (!manifest) return std::unexpected(with_position(bytes, manifest.error()));
  return std::move(*manifest);
}

}  // namespace plimbar::search
