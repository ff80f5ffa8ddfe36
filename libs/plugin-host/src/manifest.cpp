// The manifest reader and the matchers.
#include "plugin_host/manifest.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <array>

#include <plimbar/utf8.hpp>

#include "plugin_protocol/wire.hpp"

namespace plugin_host {
namespace {

// Thrown inside the reader only; parse_manifest turns it into a ManifestError.
struct Malformed {
  std::string message;
};

// The text starts with a space so callers can append it straight to a message; a node without a
// source position adds nothing.
std::string position(const toml::node& node) {
  const auto& src = node.source();
  if (!src.begin) return {};
  return " at line " + std::to_string(src.begin.line) + ", column " +
         std::to_string(src.begin.column);
}

// The unchecked dereferences rely on the switch having already settled the node's type.
std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::string:
      return "string \"" + std::string(*node.value<std::string_view>()) + "\"";
    case toml::node_type::integer:
      return "integer `" + std::to_string(*node.value<std::int64_t>()) + "`";
    case toml::node_type::floating_point:
      return "floating point";
    case toml::node_type::boolean:
      return *node.value<bool>() ? "boolean `true`" : "boolean `false`";
    default:
      return "date or time";
  }
}

[[noreturn]] void wrong_type(const toml::node& node, std::string_view expected) {
  throw Malformed{"invalid type: " + type_name(node) + ", expected " + std::string(expected) +
                  position(node)};
}

// The reference points into the parsed tree, so it must not outlive the root table in
// parse_manifest.
const toml::table& as_table(const toml::node& node, std::string_view expected) {
  if (!node.is_table()) wrong_type(node, expected);
  return *node.as_table();
}

// A missing key has no position of its own, so the error gives that of the table that should hold
// it. The result is a copy, which lets the manifest outlive the parsed tree.
std::string req_string(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) throw Malformed{"missing field `" + std::string(key) + "`" + position(t)};
  if (!n->is_string()) wrong_type(*n, "a string");
  return std::string(*n->value<std::string_view>());
}

// Only absence gives nullopt; a key that is present with the wrong type still fails the whole
// manifest. opt_bool and string_list draw the same line.
std::optional<std::string> opt_string(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  if (!n->is_string()) wrong_type(*n, "a string");
  return std::string(*n->value<std::string_view>());
}

bool opt_bool(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return false;
  if (!n->is_boolean()) wrong_type(*n, "a boolean");
  return *n->value<bool>();
}

// A missing key gives an empty list, which the matchers below treat as matching nothing. One item
// that is not a string rejects the manifest.
std::vector<std::string> string_list(const toml::table& t, std::string_view key) {
  std::vector<std::string> out;
  const toml::node* n = t.get(key);
  if (!n) return out;
  if (!n->is_array()) wrong_type(*n, "a sequence");
  for (const auto& item : *n->as_array()) {
    if (!item.is_string()) wrong_type(item, "a string");
    out.emplace_back(*item.value<std::string_view>());
  }
  return out;
}

// The index of the matching name is cast to E, so "viewer" at index 1 becomes the enumerator with
// value 1. The comparison is case-sensitive, and an unknown name throws with the list of accepted
// ones.
template <class E, std::size_t N>
E enum_value(const toml::node& n, const std::array<std::string_view, N>& names) {
  if (!n.is_string()) wrong_type(n, "a string");
  const auto v = *n.value<std::string_view>();
  for (std::size_t i = 0; i < N; ++i)
    if (v == names[i]) return static_cast<E>(i);
  std::string allowed;
  for (std::size_t i = 0; i < N; ++i)
    allowed += (i ? ", `" : "`") + std::string(names[i]) + "`";
  throw Malformed{"unknown variant `" + std::string(v) + "`, expected one of " + allowed +
                  position(n)};
}

// The order of both tables must follow the values of their enums, since enum_value casts the
// index; a name inserted in the middle would shift the meaning of those after it.
constexpr std::array<std::string_view, 3> PLUGIN_KINDS{"vfs", "viewer", "packer"};
constexpr std::array<std::string_view, 3> FIELD_KINDS{"text", "number", "secret"};

// Decodes exactly one UTF-8 scalar value, or nothing.
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty() || !plimbar::is_valid_utf8(s)) return std::nullopt;
  const auto c = static_cast<unsigned char>(s[0]);
  // The lead byte alone can decide the length because the whole string has already passed the
  // UTF-8 check.
  const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Rejects a second code point too, so a letter followed by a separate combining mark does not
  // count as one character.
  if (s.size() != len) return std::nullopt;
  if (len == 1) return c;
  // The mask drops the length bits of the lead byte. For C3 A9, len is 2, the mask is 0x1F and v
  // starts at 3; the loop then gives (3 << 6) | 0x29 = 0xE9.
  char32_t v = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i)
    v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return v;
}

// Stops at the first problem by throwing Malformed, so a caller sees one error at a time. Keys it
// does not ask for are ignored, and a section is read whatever `kind` says; lookup_plugin and
// lookup_archive_plugin check that kind and section agree.
PluginManifest read_manifest(const toml::table& root) {
  PluginManifest m;
  m.id = req_string(root, "id");
  m.name = req_string(root, "name");
  m.version = opt_string(root, "version");
  const toml::node* kind = root.get("kind");
  if (!kind) throw Malformed{"missing field `kind`"};
  m.kind = enum_value<PluginKind>(*kind, PLUGIN_KINDS);
  m.exe = req_string(root, "exe");

  // A connection table without `fields` still sets m.connection, with an empty form. That differs
  // from having no table, which makes connection_root_text return nothing.
  if (const toml::node* c = root.get("connection")) {
    const auto& ct = as_table(*c, "struct ConnectionSpec");
    ConnectionSpec spec;
    if (const toml::node* f = ct.get("fields")) {
      if (!f->is_array()) wrong_type(*f, "a sequence");
      for (const auto& item : *f->as_array()) {
        const auto& ft = as_table(item, "struct FieldSpec");
        FieldSpec field;
        field.key = req_string(ft, "key");
        field.label = req_string(ft, "label");
        // Without the key, the field keeps the kind that FieldSpec starts with.
        if (const toml::node* k = ft.get("kind"))
          field.kind = enum_value<FieldKind>(*k, FIELD_KINDS);
        field.default_value = opt_string(ft, "default").value_or("");
        field.required = opt_bool(ft, "required");
        spec.fields.push_back(std::move(field));
      }
    }
    m.connection = std::move(spec);
  }
  if (const toml::node* v = root.get("viewer")) {
    const auto& vt = as_table(*v, "struct ContentSpec");
    m.viewer = ContentSpec{string_list(vt, "extensions"), string_list(vt, "mime")};
  }
  if (const toml::node* p = root.get("packer")) {
    const auto& pt = as_table(*p, "struct PackerSpec");
    PackerSpec spec;
    spec.extensions = string_list(pt, "extensions");
    spec.mime = string_list(pt, "mime");
    spec.can_pack = opt_bool(pt, "can_pack");
    spec.compression_levels = string_list(pt, "compression_levels");
    spec.supports_password = opt_bool(pt, "supports_password");
    spec.supports_chunking = opt_bool(pt, "supports_chunking");
    spec.supports_encrypt_names = opt_bool(pt, "supports_encrypt_names");
    if (const toml::node* icon = pt.get("icon")) {
      if (!icon->is_string()) wrong_type(*icon, "a character");
      spec.icon = single_char(*icon->value<std::string_view>());
      // An icon that is present but not a single character rejects the manifest; leaving it out is
      // fine.
      if (!spec.icon)
        throw Malformed{"invalid value: " + type_name(*icon) + ", expected a character" +
                        position(*icon)};
    }
    m.packer = std::move(spec);
  }
  return m;
}

// Folds ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = lower(c);
  return out;
}

// The size check must come first, because std::equal reads as many characters from `b` as `a` has.
bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// Turns both syntax errors from the TOML library and Malformed from the reader into a
// ManifestError, so neither reaches the caller as an exception.
plimbar::expected<PluginManifest, ManifestError> parse_manifest(std::string_view text) {
  try {
    const toml::table root = toml::parse(text);
    return read_manifest(root);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return plimbar::unexpected(ManifestError{std::string(e.description()) + " at line " +
                                             std::to_string(b.line) + ", column " +
                                             std::to_string(b.column)});
  } catch (const Malformed& e) {
    return plimbar::unexpected(ManifestError{e.message});
  }
}

// Compares without regard to ASCII case and needs a dot before the extension: "tar.gz" matches
// "Backup.TAR.GZ" but not "footar.gz", where the character before the suffix is "o".
bool extension_matches_any(const std::vector<std::string>& extensions, std::string_view file_name) {
  const std::string n = lowered(file_name);
  for (const auto& e : extensions) {
    std::string_view t = e;
    // Lets a manifest write "zip" or ".zip" with the same effect.
    while (t.starts_with('.'))
      t.remove_prefix(1);
    if (t.empty()) continue;  // "" or "." would otherwise match every name ending in "."
    const std::string lt = lowered(t);
    // An entry may also be a whole file name, so "makefile" matches "Makefile".
    if (n == lt) return true;
    if (n.size() > lt.size() && n.ends_with(lt) && n[n.size() - lt.size() - 1] == '.') return true;
  }
  return false;
}

bool mime_matches(std::string_view pattern, std::string_view mime) {
  if (pattern.ends_with("/*")) {
    const auto type = mime.substr(0, mime.find('/'));
    return equal_fold(pattern.substr(0, pattern.size() - 2), type);
  }
  return equal_fold(pattern, mime);
}

bool mime_matches_any(const std::vector<std::string>& patterns, std::string_view mime) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return mime_matches(p, mime); });
}

// Registry order breaks ties in both passes. The result points into `registry` and dangles once
// that vector is changed or destroyed; null means no plugin fits.
const PluginManifest* lookup_plugin(const std::vector<PluginManifest>& registry, PluginKind kind,
                                    std::string_view file_name, std::string_view mime,
                                    const std::vector<std::string>& disabled) {
  // Gives the extension and MIME lists of a plugin that may be considered, or nullopt when it is
  // disabled, of another kind or lacks the section for its kind. For PluginKind::Vfs it gives
  // nullopt each time, so such a lookup finds nothing.
  auto lists = [&](const PluginManifest& m)
      -> std::optional<
          std::pair<const std::vector<std::string>*, const std::vector<std::string>*>> {
    if (m.kind != kind || std::find(disabled.begin(), disabled.end(), m.id) != disabled.end())
      return std::nullopt;
    if (kind == PluginKind::Packer && m.packer)
      return std::pair{&m.packer->extensions, &m.packer->mime};
    if (kind == PluginKind::Viewer && m.viewer)
      return std::pair{&m.viewer->extensions, &m.viewer->mime};
    return std::nullopt;
  };
  // The first pass wants name and type to agree, with application/octet-stream accepted as an
  // unknown type. A plugin whose type disagrees is passed over and the search goes on, unlike in
  // lookup_archive_plugin.
  for (const auto& m : registry)
    if (auto l = lists(m);
        l && extension_matches_any(*l->first, file_name) &&
        (mime == "application/octet-stream" || mime_matches_any(*l->second, mime)))
      return &m;
  // With no agreement, the type decides alone: a PDF named "a.zip" goes to a plugin that lists
  // application/pdf.
  for (const auto& m : registry)
    if (auto l = lists(m); l && mime_matches_any(*l->second, mime)) return &m;
  return nullptr;
}

const PluginManifest* lookup_archive_plugin(const std::vector<PluginManifest>& registry,
                                            std::string_view file_name, std::string_view mime,
                                            const std::vector<std::string>& disabled) {
  auto usable = [&](const PluginManifest& m) {
    return m.kind == PluginKind::Packer && m.packer &&
           std::find(disabled.begin(), disabled.end(), m.id) == disabled.end();
  };
  for (const auto& m : registry) {
    if (!usable(m) || !extension_matches_any(m.packer->extensions, file_name)) continue;
    // The first plugin that claims the name decides: its own type, or content the sniffer
    // could not name. Anything else is not its archive, whatever the name says.
    if (mime == "application/octet-stream" || mime_matches_any(m.packer->mime, mime)) return &m;
    // Ends the search by name at the first claimant. A later plugin claiming the same extension
    // gets no preference and must win by type below.
    break;
  }
  for (const auto& m : registry)
    if (usable(m) && mime_matches_any(m.packer->mime, mime)) return &m;
  return nullptr;
}

}  // namespace plugin_host
