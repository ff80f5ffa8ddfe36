#pragma once
// A strict JSON reader for documents that come from outside: the whole input must be one value
// followed by white space only, integers keep their exact 64-bit value, and the reader that maps
// objects onto fields refuses a repeated key. Every error carries the byte offset where reading
// stopped, so the text can name a line and column.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <plimbar/expected.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace plimbar::strict_json {

// A parsed JSON value with the offset just after it in the input.
struct Value {
  enum class Kind { Null, Bool, Unsigned, Integer, Float, String, Array, Object };
  struct Member;
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;  // non-negative integers
  std::int64_t i = 0;   // negative integers
  double d = 0;         // numbers with a fraction or an exponent, and integers beyond 64 bits
  std::string s;
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, repeats included
  std::size_t end = 0;
};

struct Value::Member {
  std::string key;
  std::size_t key_end = 0;
  Value value;
};

// An error text with the byte offset it refers to.
struct Located {
  std::string text;
  std::size_t pos = 0;
};

using Result = plimbar::expected<void, Located>;

// Reads one JSON document. Nesting deeper than 128 levels is refused.
plimbar::expected<Value, Located> parse(std::string_view bytes);

// The error text followed by " at line L column C" for its offset in `bytes`.
std::string with_position(std::string_view bytes, const Located& e);

// Names a value in an error text: "string \"x\"", "integer `5`", "map", ...
std::string describe(const Value& v);

// "invalid type: <what v is>, expected <expected>" at the end of v.
plimbar::unexpected<Located> type_error(const Value& v, std::string_view expected);

Result read_string(const Value& v, std::string& out, std::string_view expected = "a string");
Result read_bool(const Value& v, bool& out);
Result read_u32(const Value& v, std::uint32_t& out);
Result read_u64(const Value& v, std::uint64_t& out);

// Collects the members of an object into one slot per known key (unknown keys are skipped);
// a known key given twice is an error. With `allow_array`, an array is accepted too, its items
// filling the slots in order; `required_count` is the least number of items it must have.
template <std::size_t N>
plimbar::expected<std::array<const Value*, N>, Located> collect(const Value& j,
                                                                const std::string_view (&keys)[N],
                                                                std::string_view struct_name,
                                                                bool allow_array,
                                                                std::size_t required_count = 0) {
  std::array<const Value*, N> slots{};
  if (allow_array && j.kind == Value::Kind::Array) {
    if (j.items.size() < required_count) {
      return plimbar::unexpected(
          Located{fmt::format("invalid length {}, expected struct {} with {} "
                              "elements",
                              j.items.size(), struct_name, N),
                  j.end});
    }
    if (j.items.size() > N) {
      return plimbar::unexpected(Located{
          fmt::format("invalid length {}, expected fewer elements in array", j.items.size()),
          j.end});
    }
    for (std::size_t k = 0; k < j.items.size(); ++k)
      slots[k] = &j.items[k];
    return slots;
  }
  if (j.kind != Value::Kind::Object) {
    return plimbar::unexpected(Located{
        fmt::format("invalid type: {}, expected struct {}",
                    j.kind == Value::Kind::String ? "string" : "a non-object value", struct_name),
        j.end});
  }
  for (const auto& m : j.members) {
    const auto it = std::find(std::begin(keys), std::end(keys), m.key);
    if (it == std::end(keys)) continue;
    const auto k = static_cast<std::size_t>(it - std::begin(keys));
    if (slots[k] != nullptr) {
      return plimbar::unexpected(Located{fmt::format("duplicate field `{}`", m.key), m.key_end});
    }
    slots[k] = &m.value;
  }
  return slots;
}

// The second occurrence of any key of an object, known or not; a plain success when every key
// is given once.
Result refuse_repeated_keys(const Value& object);

}  // namespace plimbar::strict_json
