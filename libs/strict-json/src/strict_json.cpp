/*
 * Turns JSON text into a tree of values that know where they end in the input. parse runs the
 * nlohmann reader in its event mode over an iterator that writes the number of bytes taken into a
 * counter, and the builder receiving the events copies that counter into values, keys and errors.
 * The read functions then check a value's kind before storing it, and with_position turns a failed
 * offset into a line and column.
 */
#include "strict_json/strict_json.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

namespace plimbar::strict_json {

namespace {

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
  // Copies of the iterator share one counter, so whichever copy moves last sets the published
  // offset.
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
  // Comparing positions is enough, because both ends of a range come from the same input.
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

// Receives the reader's events and builds the tree without recursion: stack_ holds the containers
// still open, innermost last, and each finished value goes through attach. Returning false from an
// event stops the reader.
class DomBuilder {
 public:
  explicit DomBuilder(const std::size_t* pos) : pos_(pos) {}

  bool null() { return attach(Value{}); }
  bool boolean(bool v) {
    Value j;
    j.kind = Value::Kind::Bool;
    j.b = v;
    return attach(std::move(j));
  }
  bool number_integer(std::int64_t v) {
    Value j;
    j.kind = Value::Kind::Integer;
    j.i = v;
    return attach(std::move(j));
  }
  bool number_unsigned(std::uint64_t v) {
    Value j;
    j.kind = Value::Kind::Unsigned;
    j.u = v;
    return attach(std::move(j));
  }
  // Integers that fit neither 64-bit type also arrive here, so 18446744073709551616 becomes a
  // Float and read_u64 refuses it rather than rounding.
  bool number_float(double v, const std::string&) {
    Value j;
    j.kind = Value::Kind::Float;
    j.d = v;
    return attach(std::move(j));
  }
  bool string(std::string& v) {
    Value j;
    j.kind = Value::Kind::String;
    j.s = std::move(v);
    return attach(std::move(j));
  }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  // The key waits in the frame of its object until its value is complete. Its offset is taken now,
  // because the counter will have moved on by then.
  bool key(std::string& k) {
    stack_.back().pending_key = std::move(k);
    stack_.back().pending_key_end = *pos_;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The reader's text starts with its own tag and position; keep only the description.
    std::string_view what = e.what();
    if (const auto colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
    error_ = std::string(what);
    // The reader supplies the offset of its own errors, while fail takes it from the counter.
    error_pos_ = position;
    return false;
  }

  std::optional<Value>& root() { return root_; }
  const std::string& error() const { return error_; }
  std::size_t error_pos() const { return error_pos_; }

 private:
  struct Frame {
    Value value;
    std::string pending_key;
    std::size_t pending_key_end = 0;
  };

  bool fail(std::string text) {
    error_ = std::move(text);
    error_pos_ = *pos_;
    return false;
  }
  bool open(Value::Kind kind) {
    // The check comes before the push, so 128 containers may be open at once and the 129th is
    // refused.
    if (stack_.size() >= MAX_DEPTH) return fail("recursion limit exceeded");
    Frame f;
    f.value.kind = kind;
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    // The container must leave the stack before attach runs, since attach adds to whatever is on
    // top, which then is the parent.
    Value j = std::move(stack_.back().value);
    stack_.pop_back();
    return attach(std::move(j));
  }
  bool attach(Value v) {
    // A container gets its offset at its closing bracket, after all of its content.
    v.end = *pos_;
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.value.kind == Value::Kind::Array) {
      top.value.items.push_back(std::move(v));
    } else {
      top.value.members.push_back(
          Value::Member{std::move(top.pending_key), top.pending_key_end, std::move(v)});
    }
    return true;
  }

  const std::size_t* pos_;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::string error_;
  std::size_t error_pos_ = 0;
};

}  // namespace

plimbar::expected<Value, Located> parse(std::string_view bytes) {
  // The builder and both iterators keep a pointer to this counter, so it has to be declared before
  // them and outlive them.
  std::size_t pos = 0;
  DomBuilder builder(&pos);
  const CountingIterator first(bytes.data(), bytes.data(), &pos);
  const CountingIterator last(bytes.data(), bytes.data() + bytes.size(), &pos);
  // Strict mode: anything but white space after the value is an error.
  const bool ok =
      nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  // A root alone does not prove success: in `{"a":1} x` the object is already attached when the
  // trailing text fails.
  if (!ok || !builder.root()) {
    std::string text = builder.error().empty() ? "invalid JSON" : builder.error();
    return plimbar::unexpected(Located{std::move(text), builder.error_pos()});
  }
  return std::move(*builder.root());
}

std::string with_position(std::string_view bytes, const Located& e) {
  const std::size_t pos = std::min(e.pos, bytes.size());
  const std::string_view head = bytes.substr(0, pos);
  const auto line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  const std::size_t nl = head.rfind('\n');
  // Columns count bytes since the last newline, so a multi-byte character takes several. With a
  // newline at index 1, offset 5 gives column 5 - 1 - 1 = 3.
  const std::size_t column = nl == std::string_view::npos ? pos : pos - nl - 1;
  return fmt::format("{} at line {} column {}", e.text, line, column);
}

std::string describe(const Value& j) {
  switch (j.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return fmt::format("boolean `{}`", j.b);
    case Value::Kind::Unsigned:
      return fmt::format("integer `{}`", j.u);
    case Value::Kind::Integer:
      return fmt::format("integer `{}`", j.i);
    case Value::Kind::Float:
      return fmt::format("floating point `{}`", j.d);
    case Value::Kind::String:
      // dump adds the quotes and escapes. It throws on invalid UTF-8, which the reader has already
      // refused in parsed text.
      return fmt::format("string {}", nlohmann::json(j.s).dump());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

plimbar::unexpected<Located> type_error(const Value& j, std::string_view expected) {
  return plimbar::unexpected(
      Located{fmt::format("invalid type: {}, expected {}", describe(j), expected), j.end});
}

// As in the other read functions, `out` keeps its old value when the kind does not match.
Result read_string(const Value& j, std::string& out, std::string_view expected) {
  if (j.kind != Value::Kind::String) return type_error(j, expected);
  out = j.s;
  return {};
}

Result read_bool(const Value& j, bool& out) {
  if (j.kind != Value::Kind::Bool) return type_error(j, "a boolean");
  out = j.b;
  return {};
}

Result read_u32(const Value& j, std::uint32_t& out) {
  if (j.kind == Value::Kind::Unsigned || j.kind == Value::Kind::Integer) {
    // A negative integer or one above 4294967295 is an invalid value; what is no integer at all
    // falls through to the type error.
    if (j.kind == Value::Kind::Unsigned && j.u <= std::numeric_limits<std::uint32_t>::max()) {
      out = static_cast<std::uint32_t>(j.u);
      return {};
    }
    return plimbar::unexpected(
        Located{fmt::format("invalid value: {}, expected u32", describe(j)), j.end});
  }
  return type_error(j, "u32");
}

Result read_u64(const Value& j, std::uint64_t& out) {
  if (j.kind == Value::Kind::Unsigned) {
    out = j.u;
    return {};
  }
  if (j.kind == Value::Kind::Integer) {
    return plimbar::unexpected(
        Located{fmt::format("invalid value: {}, expected u64", describe(j)), j.end});
  }
  return type_error(j, "u64");
}

// The views in `seen` point into the keys of `object`, which stays unchanged meanwhile. Only its
// own members are looked at, not those of nested objects, and a value without members passes.
Result refuse_repeated_keys(const Value& object) {
  std::set<std::string_view> seen;
  for (const auto& m : object.members) {
    if (!seen.insert(m.key).second) {
      return plimbar::unexpected(Located{fmt::format("duplicate field `{}`", m.key), m.key_end});
    }
  }
  return {};
}

}  // namespace plimbar::strict_json
