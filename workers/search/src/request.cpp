/*
 * Turns the bytes of a request into a SearchManifest. The text is parsed into a tree of JSON
 * values, which Interpreter then walks. For the manifest and for the content query nested in it,
 * fields are gathered into slots numbered by the enums, read in document order, and then the
 * required slots are checked. The first failure stops the walk and travels up as a Located, which
 * parse_search_manifest turns into the error text.
 */
#include "request.hpp"

#include <strict_json/strict_json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

namespace plimbar::search {

namespace {

namespace sj = plimbar::strict_json;
using JValue = sj::Value;
using sj::Located;

class Interpreter {
 public:
  plimbar::expected<SearchManifest, Located> manifest(const JValue& j);

 private:
  using Result = plimbar::expected<void, Located>;

  static Result read_u32(const JValue& j, std::uint32_t& out) { return sj::read_u32(j, out); }
  static Result read_string(const JValue& j, std::string& out, std::string_view words) {
    return sj::read_string(j, out, words);
  }
  static Result read_bool(const JValue& j, bool& out) { return sj::read_bool(j, out); }
  static plimbar::unexpected<Located> type_error(const JValue& j, std::string_view expected) {
    return sj::type_error(j, expected);
  }
  // Null is accepted and gives the same result as leaving the field out: no path.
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
  // Null is refused here, unlike for the optional path. The first item that is not a string ends
  // the reading with the earlier items already in out, which does no harm because the caller then
  // drops the whole manifest.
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
  // Both "regex" and {"regex": null} select QueryMode::Regex. The two forms only settle which text
  // is the name and where an error about it points; the lookup in NAMES is shared and exact, so
  // "Regex" is an unknown variant.
  static Result read_mode(const JValue& j, QueryMode& out) {
    static constexpr std::pair<std::string_view, QueryMode> NAMES[] = {
        {"literal", QueryMode::Literal}, {"regex", QueryMode::Regex}, {"hex", QueryMode::Hex}};
    const std::string* name = nullptr;
    // Where an unknown name is reported: at the end of the string, or at the end of the key in the
    // object form.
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
    return plimbar::unexpected(Located{
        fmt::format("unknown variant `{}`, expected one of `literal`, `regex`, `hex`", *name),
        pos});
  }
  Result read_content(const JValue& j, std::optional<ContentQuery>& out);
};

// Field tables: the position of a field in the array form is its index here.
enum ManifestField { M_V, M_ROOT, M_MASK, M_EXCLUDE, M_FOLLOW, M_CONTENT, M_SKIP, M_LOG, M_COUNT };
// Must keep the order of ManifestField, since a slot found through this table is read by its enum
// value: "mask" is entry 2, which is M_MASK. A new key needs an enumerator at the same place and a
// case in manifest().
constexpr std::string_view MANIFEST_KEYS[] = {
    "v", "root", "mask", "exclude", "follow_symlinks", "content", "skip_paths", "log_path"};
enum ContentField { C_QUERY, C_MODE, C_CASE, C_WORD, C_NEGATIVE, C_COUNT };
// Tied to ContentField by position in the same way; the missing-field message also takes its key
// name from here.
constexpr std::string_view CONTENT_KEYS[] = {"query", "mode", "case_sensitive", "whole_word",
                                             "negative"};

// N is deduced from the key table, so the number of slots follows the table. A slot is null when
// its field was not given.
template <std::size_t N>
auto collect_fields(const JValue& j, const std::string_view (&keys)[N],
                    std::string_view struct_name, std::size_t required_count) {
  return sj::collect(j, keys, struct_name, true, required_count);
}

// Null means that no content test is wanted. Fields are read into a local query that is moved to
// out at the end, so a failure leaves out untouched.
Interpreter::Result Interpreter::read_content(const JValue& j, std::optional<ContentQuery>& out) {
  if (j.kind == JValue::Kind::Null) {
    out.reset();
    return {};
  }
  if (j.kind != JValue::Kind::Object && j.kind != JValue::Kind::Array) {
    return type_error(j, "struct ContentQuery");
  }
  auto slots = collect_fields(j, CONTENT_KEYS, "ContentQuery", 2);
  if (!slots) return plimbar::unexpected(slots.error());
  const auto& f = *slots;
  ContentQuery q;
  // Fields are checked in their order in the document, as a streaming reader would.
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < C_COUNT; ++k) {
    if (f[k] != nullptr) order.push_back(k);
  }
  // Values do not overlap, so sorting by end offset restores document order. For
  // {"mode":5,"query":7} the order starts as 0, 1 and becomes 1, 0, and the mode is the value
  // reported as wrong.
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
      // Only C_NEGATIVE arrives here, because order holds indices below C_COUNT and the others
      // have cases. A field added without a case would be read into negative.
      default:
        r = read_bool(*f[k], q.negative);
        break;
    }
    if (!r) return r;
  }
  // Comes after the loop, so a bad value met there is reported ahead of an empty slot. The three
  // flags are not checked and stay false when absent.
  for (const std::size_t k : {C_QUERY, C_MODE}) {
    if (f[k] == nullptr) {
      return plimbar::unexpected(
          Located{fmt::format("missing field `{}`", CONTENT_KEYS[k]), j.end});
    }
  }
  out = std::move(q);
  return {};
}

plimbar::expected<SearchManifest, Located> Interpreter::manifest(const JValue& j) {
  if (j.kind != JValue::Kind::Object && j.kind != JValue::Kind::Array) {
    return type_error(j, "struct SearchManifest");
  }
  auto slots = collect_fields(j, MANIFEST_KEYS, "SearchManifest", 2);
  if (!slots) return plimbar::unexpected(slots.error());
  const auto& f = *slots;
  SearchManifest m;
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < M_COUNT; ++k) {
    if (f[k] != nullptr) order.push_back(k);
  }
  // Document order again; content is read whole when its turn comes, so an error inside it
  // precedes one in a later field.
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
    if (!r) return plimbar::unexpected(r.error());
  }
  // No other slot is checked here: an empty one keeps the default from SearchManifest, such as 1
  // for v or no content test.
  if (f[M_ROOT] == nullptr) {
    return plimbar::unexpected(Located{"missing field `root`", j.end});
  }
  return m;
}

}  // namespace

// Located carries an offset into bytes, so both error paths need the very text that was parsed to
// work out the position.
plimbar::expected<SearchManifest, std::string> parse_search_manifest(std::string_view bytes) {
  auto root = sj::parse(bytes);
  if (!root) return plimbar::unexpected(sj::with_position(bytes, root.error()));
  Interpreter interpreter;
  auto manifest = interpreter.manifest(*root);
  if (!manifest) return plimbar::unexpected(sj::with_position(bytes, manifest.error()));
  return std::move(*manifest);
}

}  // namespace plimbar::search
