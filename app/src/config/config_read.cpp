// Reading config.toml: a strict mapping of the parsed document onto the record. Keys that
// match no field are skipped; one value of the wrong type or range rejects the file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/config.hpp"
#include "plimbar/utf8.hpp"
#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"

namespace plimbar::config {
namespace {

// Turns the bytes of the configuration file into a finished record, or into the defaults with one
// logged reason. Loading reads the file, checks its UTF-8, parses it, walks the top-level keys
// through a table of readers, then fills empty tab lists and corrects the active indices. Readers
// hand failures upward as a text plus the source region of the offending value, and the parser
// turns that pair into a message quoting the line. Nested records, lists and maps reuse the same
// small readers, so one bad leaf value ends the whole parse. The end of the file holds stateless
// helpers for language, MIME patterns and share identities.
struct ReadError {
  std::string text;
  toml::source_region where;
};
// Result of each reader: the value, or the first fault met. Callers pass the error on unchanged,
// so the region still points at the innermost offending value.
template <class T>
using Read = plimbar::expected<T, ReadError>;

// The region is taken from the node passed in, so the caller picks what the caret will point at:
// the value itself for a wrong type, the enclosing table or array for a missing field.
ReadError fail(const toml::node& n, std::string text) {
  return ReadError{std::move(text), n.source()};
}

// Escapes just the quote and the backslash, so the quoted value in a message has a clear end: a"b
// becomes a\"b. Other characters, line breaks included, pass through as they are.
std::string escape_for_message(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// How a value found in the file is described in an error.
std::string found(const toml::node& n) {
  // Each dereference below relies on its case label: the node type is already known, so the
  // optional holds a value. Dates, times and date-times share the default branch.
  switch (n.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", escape_for_message(*n.value<std::string_view>()));
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *n.value<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", *n.value<double>());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *n.value<bool>());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "date-time";
  }
}

// For the integer 5 where a string is wanted the text reads: invalid type: integer `5`, expected a
// string.
ReadError invalid_type(const toml::node& n, std::string_view expected) {
  return fail(n, fmt::format("invalid type: {}, expected {}", found(n), expected));
}

Read<std::string> read_string(const toml::node& n) {
  // The exact accessor does no conversion, so a number or date in a string field is an error and
  // is not turned into text.
  if (auto v = n.value_exact<std::string>()) return *v;
  return plimbar::unexpected(invalid_type(n, "a string"));
}

Read<bool> read_bool(const toml::node& n) {
  // Exact again: the looser accessor of toml++ would also take an integer for a boolean.
  if (auto v = n.value_exact<bool>()) return *v;
  return plimbar::unexpected(invalid_type(n, "a boolean"));
}

// TOML integers are signed 64-bit, so they are read as such and then narrowed. For a 64-bit target
// the largest value a file can give is therefore 9223372036854775807.
template <class U>
Read<U> read_unsigned(const toml::node& n, std::string_view type_name) {
  auto v = n.value_exact<std::int64_t>();
  if (!v) return plimbar::unexpected(invalid_type(n, type_name));
  // The sign test must come before the cast: -1 cast to 64 unsigned bits is the largest such value
  // and would pass the limit check for u64. With u16, 65535 is accepted and 70000 gives "invalid
  // value: integer `70000`, expected u16".
  if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<U>::max()) {
    return plimbar::unexpected(
        fail(n, fmt::format("invalid value: {}, expected {}", found(n), type_name)));
  }
  return static_cast<U>(*v);
}

Read<float> read_f32(const toml::node& n) {
  if (auto f = n.value_exact<double>()) return static_cast<float>(*f);
  // Lets a whole number stand in a float field, so `split_ratio = 1` need not be written as 1.0.
  if (auto i = n.value_exact<std::int64_t>()) return static_cast<float>(*i);
  return plimbar::unexpected(invalid_type(n, "f32"));
}

// The entries of a table in the order the file gives them (toml++ keeps them sorted).
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& t) {
  // The result holds views of the keys and pointers to the nodes, so the table must outlive it and
  // stay unmodified meanwhile.
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  for (const auto& [k, v] : t)
    out.emplace_back(k.str(), &v);
  // Reading stops at the first fault, so this order decides which fault is reported: the one whose
  // value stands earliest in the file, not the one whose key sorts first.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& sa = a.second->source().begin;
    const auto& sb = b.second->source().begin;
    return sa.line != sb.line ? sa.line < sb.line : sa.column < sb.column;
  });
  return out;
}

// All or nothing: one bad element fails the whole list, with the error located at that element. An
// empty array gives an empty vector.
template <class T>
Read<std::vector<T>> read_list(const toml::node& n, Read<T> (*element)(const toml::node&)) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return plimbar::unexpected(invalid_type(n, "a sequence"));
  std::vector<T> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    auto v = element(e);
    if (!v) return plimbar::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// File order matters here just for choosing the fault to report, since the resulting map sorts by
// key. A TOML table cannot repeat a key, so no entry overwrites another.
template <class T>
Read<std::map<std::string, T>> read_map(const toml::node& n, Read<T> (*value)(const toml::node&)) {
  const auto* tbl = n.as_table();
  if (tbl == nullptr) return plimbar::unexpected(invalid_type(n, "a map"));
  std::map<std::string, T> out;
  for (const auto& [k, v] : in_file_order(*tbl)) {
    auto r = value(*v);
    if (!r) return plimbar::unexpected(r.error());
    out[std::string(k)] = std::move(*r);
  }
  return out;
}

// One field of a nested record: its key, whether the file must give it, and how to read it
// into the record.
template <class R>
struct Field {
  // Compared byte for byte with the key in the file, so letter case counts.
  std::string_view key;
  bool required;
  plimbar::expected<void, ReadError> (*read)(R&, const toml::node&);
};

// Member and reader are template arguments, not captured values, so each instantiation is a plain
// function. That lets its address sit in the constexpr field tables. If the reader fails, the
// member is left untouched.
template <class R, auto Member, auto Reader>
plimbar::expected<void, ReadError> assign(R& r, const toml::node& n) {
  auto v = Reader(n);
  if (!v) return plimbar::unexpected(v.error());
  r.*Member = std::move(*v);
  return {};
}

// A float field for which a value that is not finite ("nan", "inf", or a double beyond the
// float's range) counts as absent: the field keeps its default. A NaN split ratio passes
// every clamp and would send every drop to the right side.
template <class R, float R::*Member>
plimbar::expected<void, ReadError> assign_finite(R& r, const toml::node& n) {
  auto v = read_f32(n);
  if (!v) return plimbar::unexpected(v.error());
  // A value of the wrong type has already been rejected above; a non-finite one is dropped without
  // an error, so the file still loads.
  if (std::isfinite(*v)) r.*Member = *v;
  return {};
}

// A record from a table (keys by name) or an array (values in declared order).
template <class R, size_t N>
Read<R> read_record(const toml::node& n, const Field<R> (&fields)[N], std::string_view name) {
  // Value-initialised, so an optional field the file leaves out keeps the member initialiser of
  // its struct.
  R r{};
  if (const auto* tbl = n.as_table()) {
    // Tracks which fields were given; the record itself cannot tell an absent string from an empty
    // one.
    bool seen[N] = {};
    for (const auto& [k, v] : in_file_order(*tbl)) {
      for (size_t i = 0; i < N; ++i) {
        if (fields[i].key != k) continue;
        if (auto ok = fields[i].read(r, *v); !ok) return plimbar::unexpected(ok.error());
        seen[i] = true;
        break;
      }
    }
    // Runs after the given values have been read, so a wrong type inside the table is reported
    // ahead of a missing field.
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i] && fields[i].required) {
        return plimbar::unexpected(fail(n, fmt::format("missing field `{}`", fields[i].key)));
      }
    }
    return r;
  }
  // Array form: position i goes to the i-th entry of the field table. Reordering a table, or
  // inserting an entry before its end, changes the meaning of files written this way.
  if (const auto* arr = n.as_array()) {
    for (size_t i = 0; i < N; ++i) {
      // The array is shorter than the record. An editor given as one element fails at i = 1 with
      // "invalid length 1, expected struct EditorEntry with 2 elements", while missing optional
      // fields are passed over. Elements beyond the last field are ignored.
      if (i >= arr->size()) {
        if (fields[i].required) {
          return plimbar::unexpected(
              fail(n, fmt::format("invalid length {}, expected {} with {} elements", arr->size(),
                                  name, N)));
        }
        continue;
      }
      if (auto ok = fields[i].read(r, *arr->get(i)); !ok) return plimbar::unexpected(ok.error());
    }
    return r;
  }
  return plimbar::unexpected(invalid_type(n, name));
}

// From here on, readers share one shape, a node in and a result out, which the field tables and
// the list and map readers require. The numeric wrappers fix the type and the name shown in
// errors.
Read<std::string> str(const toml::node& n) {
  return read_string(n);
}
Read<std::uint16_t> u16(const toml::node& n) {
  return read_unsigned<std::uint16_t>(n, "u16");
}
Read<std::uint64_t> u64(const toml::node& n) {
  return read_unsigned<std::uint64_t>(n, "u64");
}
// Accepts 0 to 255; 256 is an error and does not wrap to 0.
Read<std::uint8_t> u8(const toml::node& n) {
  return read_unsigned<std::uint8_t>(n, "u8");
}
Read<float> f32(const toml::node& n) {
  return read_f32(n);
}
Read<bool> boolean(const toml::node& n) {
  return read_bool(n);
}
Read<std::map<std::string, std::string>> string_map(const toml::node& n) {
  return read_map<std::string>(n, str);
}
Read<std::vector<std::string>> string_list(const toml::node& n) {
  return read_list<std::string>(n, str);
}

Read<EditorEntry> editor(const toml::node& n) {
  static constexpr Field<EditorEntry> f[] = {
      {"mime", true, assign<EditorEntry, &EditorEntry::mime, str>},
      {"command", true, assign<EditorEntry, &EditorEntry::command, str>},
  };
  return read_record(n, f, "struct EditorEntry");
}

Read<ButtonDef> button(const toml::node& n) {
  static constexpr Field<ButtonDef> f[] = {
      {"label", true, assign<ButtonDef, &ButtonDef::label, str>},
      {"command", true, assign<ButtonDef, &ButtonDef::command, str>},
  };
  return read_record(n, f, "struct ButtonDef");
}

// A bookmark without a group loads with an empty group string.
Read<Bookmark> bookmark(const toml::node& n) {
  static constexpr Field<Bookmark> f[] = {
      {"label", true, assign<Bookmark, &Bookmark::label, str>},
      {"path", true, assign<Bookmark, &Bookmark::path, str>},
      {"group", false, assign<Bookmark, &Bookmark::group, str>},
  };
  return read_record(n, f, "struct Bookmark");
}

// The port must be written even when there is none to give: 0 is accepted, but a table without the
// key is rejected. User and fields may be left out.
Read<NetworkShare> share(const toml::node& n) {
  static constexpr Field<NetworkShare> f[] = {
      {"label", true, assign<NetworkShare, &NetworkShare::label, str>},
      {"scheme", true, assign<NetworkShare, &NetworkShare::scheme, str>},
      {"host", true, assign<NetworkShare, &NetworkShare::host, str>},
      {"port", true, assign<NetworkShare, &NetworkShare::port, u16>},
      {"user", false, assign<NetworkShare, &NetworkShare::user, str>},
      {"fields", false, assign<NetworkShare, &NetworkShare::fields, string_map>},
  };
  return read_record(n, f, "struct NetworkShare");
}

// A color table must give all six values. A partial one is an error and is not topped up from the
// default scheme.
Read<ColorScheme> colors(const toml::node& n) {
  static constexpr Field<ColorScheme> f[] = {
      {"background", true, assign<ColorScheme, &ColorScheme::background, str>},
      {"text", true, assign<ColorScheme, &ColorScheme::text, str>},
      {"primary", true, assign<ColorScheme, &ColorScheme::primary, str>},
      {"success", true, assign<ColorScheme, &ColorScheme::success, str>},
      {"warning", true, assign<ColorScheme, &ColorScheme::warning, str>},
      {"danger", true, assign<ColorScheme, &ColorScheme::danger, str>},
  };
  return read_record(n, f, "struct ColorScheme");
}

Read<DialogSize> dialog_size(const toml::node& n) {
  static constexpr Field<DialogSize> f[] = {
      {"width", true, assign<DialogSize, &DialogSize::width, f32>},
      {"height", true, assign<DialogSize, &DialogSize::height, f32>},
  };
  return read_record(n, f, "struct DialogSize");
}

// With no required field, an empty table is valid and gives three empty strings.
Read<PackPrefs> pack(const toml::node& n) {
  static constexpr Field<PackPrefs> f[] = {
      {"last_packer", false, assign<PackPrefs, &PackPrefs::last_packer, str>},
      {"compression", false, assign<PackPrefs, &PackPrefs::compression, str>},
      {"chunk_size", false, assign<PackPrefs, &PackPrefs::chunk_size, str>},
  };
  return read_record(n, f, "struct PackPrefs");
}

// All six keys are required, so an incomplete update entry rejects the file and is not loaded half
// filled.
Read<CachedUpdate> cached_update(const toml::node& n) {
  static constexpr Field<CachedUpdate> f[] = {
      {"version", true, assign<CachedUpdate, &CachedUpdate::version, str>},
      {"notes", true, assign<CachedUpdate, &CachedUpdate::notes, str>},
      {"url", true, assign<CachedUpdate, &CachedUpdate::url, str>},
      {"sha256", true, assign<CachedUpdate, &CachedUpdate::sha256, str>},
      {"signature", true, assign<CachedUpdate, &CachedUpdate::signature, str>},
      {"size", true, assign<CachedUpdate, &CachedUpdate::size, u64>},
  };
  return read_record(n, f, "struct CachedUpdate");
}

Read<std::vector<NetworkShare>> share_list(const toml::node& n) {
  return read_list(n, share);
}
Read<std::vector<Bookmark>> bookmark_list(const toml::node& n) {
  return read_list(n, bookmark);
}
Read<std::vector<ButtonDef>> button_list(const toml::node& n) {
  return read_list(n, button);
}
Read<std::vector<EditorEntry>> editor_list(const toml::node& n) {
  return read_list(n, editor);
}
Read<std::map<std::string, DialogSize>> dialog_map(const toml::node& n) {
  return read_map(n, dialog_size);
}
// Adapts a plain reader to an optional member. The member is set when the key is present, even to
// an empty string, and stays empty when the key is absent.
template <class T, Read<T> (*Reader)(const toml::node&)>
Read<std::optional<T>> some(const toml::node& n) {
  auto v = Reader(n);
  if (!v) return plimbar::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

using C = Config;
// No entry is required, so an empty document parses and every omitted key keeps its default. A new
// member of the record needs an entry here, or its key is skipped as unknown.
constexpr Field<Config> kConfigFields[] = {
    {"left_tabs", false, assign<C, &C::left_tabs, string_list>},
    {"right_tabs", false, assign<C, &C::right_tabs, string_list>},
    {"left_active", false, assign<C, &C::left_active, u64>},
    {"right_active", false, assign<C, &C::right_active, u64>},
    {"split_ratio", false, assign_finite<C, &C::split_ratio>},
    {"theme", false, assign<C, &C::theme, str>},
    {"colors", false, assign<C, &C::colors, colors>},
    {"custom_base", false, assign<C, &C::custom_base, str>},
    {"language", false, assign<C, &C::language, str>},
    {"log_level", false, assign<C, &C::log_level, str>},
    {"quiet_ui_logs", false, assign<C, &C::quiet_ui_logs, boolean>},
    {"network_shares", false, assign<C, &C::network_shares, share_list>},
    {"bookmarks", false, assign<C, &C::bookmarks, bookmark_list>},
    {"button_bar", false, assign<C, &C::button_bar, button_list>},
    {"auto_close_progress", false, assign<C, &C::auto_close_progress, boolean>},
    {"keybindings", false, assign<C, &C::keybindings, string_map>},
    {"disabled_plugins", false, assign<C, &C::disabled_plugins, string_list>},
    {"editors", false, assign<C, &C::editors, editor_list>},
    {"terminal_command", false, assign<C, &C::terminal_command, str>},
    {"window_width", false, assign<C, &C::window_width, f32>},
    {"window_height", false, assign<C, &C::window_height, f32>},
    {"queue_panel_height", false, assign_finite<C, &C::queue_panel_height>},
    {"dialog_sizes", false, assign<C, &C::dialog_sizes, dialog_map>},
    {"pack", false, assign<C, &C::pack, pack>},
    {"watch_debounce_secs", false, assign<C, &C::watch_debounce_secs, u64>},
    {"size_jobs_max", false, assign<C, &C::size_jobs_max, u64>},
    {"size_decimals", false, assign<C, &C::size_decimals, u8>},
    {"size_binary_units", false, assign<C, &C::size_binary_units, boolean>},
    {"auto_check_updates", false, assign<C, &C::auto_check_updates, boolean>},
    {"update_check_interval_hours", false, assign<C, &C::update_check_interval_hours, u64>},
    {"single_instance", false, assign<C, &C::single_instance, boolean>},
    {"last_update_check", false, assign<C, &C::last_update_check, some<std::string, str>>},
    {"cached_update", false, assign<C, &C::cached_update, some<CachedUpdate, cached_update>>},
    {"left_path", false, assign<C, &C::left_path, some<std::string, str>>},
    {"right_path", false, assign<C, &C::right_path, some<std::string, str>>},
};

// "<text> at line L, column C", the offending line and a caret under the column.
std::string describe(std::string_view text, const toml::source_position& at,
                     std::string_view message) {
  std::string line;
  if (at.line > 0) {
    size_t start = 0;
    for (toml::source_index i = 1; i < at.line && start != std::string_view::npos; ++i) {
      start = text.find('\n', start);
      if (start != std::string_view::npos) ++start;
    }
    // The start may equal the text size when the fault lies after a final line break; the quoted
    // line is then empty.
    if (start != std::string_view::npos && start <= text.size()) {
      size_t end = text.find('\n', start);
      line = std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
      // Drops the carriage return of a CRLF ending, which would otherwise disturb the printed
      // message.
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
  }
  std::string num = std::to_string(at.line);
  std::string pad(num.size(), ' ');
  // Columns also count from 1: column 5 puts four spaces before the caret.
  std::string caret(at.column > 0 ? at.column - 1 : 0, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", at.line,
                     at.column, pad, num, line, pad, caret, message);
}

// The whole file, or the errno of the failure (a folder gives EISDIR).
plimbar::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  // Opening a folder read-only succeeds; it is the read below that reports EISDIR. The
  // close-on-exec flag keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plimbar::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return plimbar::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// ConfigSaver also calls this to decide whether an existing file is loadable. A stricter rule here
// therefore makes more files get moved aside before the first save, besides making them load as
// defaults.
plimbar::expected<Config, std::string> parse_config(std::string_view text) {
  toml::table doc;
  try {
    // Syntax faults arrive as an exception and leave as an ordinary error, in the same layout as a
    // wrong value.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return plimbar::unexpected(describe(text, e.source().begin, e.description()));
  }
  Config c{};
  // Empty tab lists are the signal to finish_loaded_config that the file gave none, so no start
  // folder may be put in here.
  c.left_tabs.clear();
  c.right_tabs.clear();
  for (const auto& [k, v] : in_file_order(doc)) {
    for (const auto& f : kConfigFields) {
      if (f.key != k) continue;
      if (auto ok = f.read(c, *v); !ok) {
        // Positions refer to this exact text, which must be the same one that was parsed for the
        // quoted line to be right.
        return plimbar::unexpected(describe(text, ok.error().where.begin, ok.error().text));
      }
      break;
    }
  }
  return c;
}

// Must run after a successful parse and before the tabs are used. Afterwards both lists hold at
// least one folder and both active indices lie within them.
void finish_loaded_config(Config& c, const std::string& start_folder) {
  if (c.left_tabs.empty()) {
    // A stored single path wins over the start folder. The index is reset with it, since it
    // referred to a list that is not there.
    c.left_tabs = {c.left_path ? *c.left_path : start_folder};
    c.left_active = 0;
  }
  if (c.right_tabs.empty()) {
    c.right_tabs = {c.right_path ? *c.right_path : start_folder};
    c.right_active = 0;
  }
  // Cleared even when the tab lists were given, so the finished record describes its tabs in one
  // place.
  c.left_path.reset();
  c.right_path.reset();
  // Checked after the lists are filled, so index 0 exists. With two tabs, a stored 2 becomes 0,
  // while 1 is kept.
  if (c.left_active >= c.left_tabs.size()) c.left_active = 0;
  if (c.right_active >= c.right_tabs.size()) c.right_active = 0;
}

// Other fields come from the member initialisers, and the active index 0 fits the single tab on
// each side.
Config Config::defaults() {
  Config c;
  std::string start = runtime::home_dir_or_root();
  c.left_tabs = {start};
  c.right_tabs = {start};
  return c;
}

Config Config::load(const std::optional<std::filesystem::path>& path) {
  if (!path) return defaults();
  // Dereferences the path, so it may be called just after the null check above.
  auto warn = [&](std::string_view message, const std::string& error) {
    runtime::log_warn("plimbar::config", message, {{"error", error}, {"path", path->string()}});
  };
  auto text_or = read_whole_file(*path);
  if (!text_or) {
    // A missing file is the normal state before anything has been saved, so it is not logged. A
    // permission error or a folder at this path does reach the warning.
    if (text_or.error() == ENOENT) return defaults();
    warn("failed to read config; using defaults", std::strerror(text_or.error()));
    return defaults();
  }
  std::string text = std::move(*text_or);
  // ConfigSaver applies the same UTF-8 and parse tests to an existing file, so the two need to
  // agree on what counts as loadable.
  if (!plimbar::is_valid_utf8(text)) {
    warn("failed to read config; using defaults", "stream did not contain valid UTF-8");
    return defaults();
  }
  auto parsed = parse_config(text);
  // Releases the file's text early. Neither result refers to it: the record and the error message
  // hold their own strings.
  text.clear();
  text.shrink_to_fit();
  if (!parsed) {
    warn("failed to parse config; using defaults", parsed.error());
    // One bad value gives up the whole file; a partly filled record is not returned.
    return defaults();
  }
  std::string start = runtime::home_dir_or_root();
  finish_loaded_config(*parsed, start);
  // The explicit move is needed because the record lives inside the result object; a plain return
  // would copy it.
  return std::move(*parsed);
}

// An exact two-letter match: "PL" passes, "pl_PL" does not.
bool is_polish(std::string_view language) {
  return language.size() == 2 && (language[0] == 'p' || language[0] == 'P') &&
         (language[1] == 'l' || language[1] == 'L');
}

bool mime_pattern_matches(std::string_view pattern, std::string_view mime) {
  if (pattern == "*" || pattern == "*/*") return true;
  if (pattern.size() >= 2 && pattern.ends_with("/*")) {
    return mime.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  if (pattern.size() != mime.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(pattern[i]) != lower(mime[i])) return false;
  }
  return true;
}

namespace {

// `text` with "%" and `special` percent-encoded, when it holds `special`; else as it is.
std::string escape_when_holding(const std::string& text, char special) {
  // A text with a "%" but without the special character is returned unchanged, which keeps its
  // identity equal to the older unescaped one.
  if (text.find(special) == std::string::npos) return text;
  std::string out;
  // Room for three escapes, each of which turns one character into three. With a comma as the
  // special character, "50%,x" becomes "50%25%2Cx".
  out.reserve(text.size() + 6);
  for (char c : text) {
    if (c == '%' || c == special)
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

// User ann on host nas, scheme sftp, port 22, with fields b=2 and a=1, gives
// "sftp:ann@nas:22#a=1,b=2". An empty user or a port of 0 still keeps its place, as in
// "sftp:@nas:0". The label is left out, so renaming a share does not change its identity.
std::string share_identity(const NetworkShare& s, bool escaped) {
  std::string id = fmt::format("{}:{}@{}:{}", s.scheme, s.user,
                               escaped ? escape_when_holding(s.host, '@') : s.host, s.port);
  if (s.fields.empty()) return id;
  id += '#';
  bool first = true;
  // Relies on the map's sorted order, so equal fields give equal text however the file listed
  // them.
  for (const auto& [k, v] : s.fields) {  // std::map: ascending byte order
    if (!first) id += ',';
    first = false;
    id += k;
    id += '=';
    id += escaped ? escape_when_holding(v, ',') : v;
  }
  return id;
}

}  // namespace

// Stored passwords are tied to this text, so any change to the format would detach them from their
// shares.
std::string NetworkShare::identity() const {
  return share_identity(*this, true);
}

// Must keep producing the older form exactly, since it serves to find entries stored under it.
std::string NetworkShare::unescaped_identity() const {
  return share_identity(*this, false);
}

}  // namespace plimbar::config
