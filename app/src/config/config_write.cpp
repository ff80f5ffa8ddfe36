// Rendering the record as config.toml in its fixed layout: plain keys first in declaration
// order, then one section per table or array element, separated by one empty line.
#include <cmath>

#include <fmt/format.h>

#include <plimbar/quoted_string.hpp>

#include "config/config.hpp"

namespace plimbar::config {
namespace {

// A TOML basic string; U+007F is escaped too, and escapes use upper-case hex.
std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s, {.escape_delete = true, .upper_hex = true});
  return out;
}

// An empty key is not allowed to go bare in TOML, so it counts as not bare and ends up as "" in
// quotes.
bool is_bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Quotes a key only when its characters demand it: theme stays as it is, while a chord such as
// ctrl+s holds a '+' and comes out as "ctrl+s" in quotes.
std::string key(std::string_view k) {
  return is_bare_key(k) ? std::string(k) : quote(k);
}

// Shortest text that reads back to the same single-precision value, ".0" on whole numbers.
std::string float_text(float v) {
  // The special values must return before the ".0" step below, which would otherwise see no dot or
  // exponent in them and produce text such as "nan.0".
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  // TOML tells floats from integers by their spelling. 800 formats as "800" and becomes "800.0";
  // 0.5 has a dot and text with an exponent has an 'e', so both stay as they are.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Collects the document in one string, strictly in call order. That order carries meaning: a key
// written after a header belongs to that header's table, so top-level keys have to be written
// before the first header call.
class Writer {
 public:
  void str(std::string_view k, std::string_view v) { line(k, quote(v)); }
  void boolean(std::string_view k, bool v) { line(k, v ? "true" : "false"); }
  void uint(std::string_view k, std::uint64_t v) { line(k, std::to_string(v)); }
  void real(std::string_view k, float v) { line(k, float_text(v)); }
  void strings(std::string_view k, const std::vector<std::string>& v) {
    // None or one element stays on one line. From two on, each element gets its own line with a
    // trailing comma, which TOML allows in arrays.
    if (v.size() < 2) {
      line(k, v.empty() ? "[]" : "[" + quote(v[0]) + "]");
      return;
    }
    out_ += key(k) + " = [\n";
    for (const auto& s : v)
      out_ += "    " + quote(s) + ",\n";
    out_ += "]\n";
  }
  void empty_list(std::string_view k) { line(k, "[]"); }
  // Takes the header complete with its brackets and writes it unchanged, so the caller must
  // already have quoted name parts that need it. The separating empty line is skipped while the
  // output is still empty.
  void header(std::string_view h) {
    if (!out_.empty()) out_ += '\n';
    out_ += h;
    out_ += '\n';
  }
  // Moves the text out, so this is the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  // Only the key is quoted here; the value must already be valid TOML text.
  void line(std::string_view k, std::string_view v) {
    out_ += key(k);
    out_ += " = ";
    out_ += v;
    out_ += '\n';
  }
  std::string out_;
};

}  // namespace

std::string render_config(const Config& c) {
  Writer w;
  w.strings("left_tabs", c.left_tabs);
  w.strings("right_tabs", c.right_tabs);
  w.uint("left_active", c.left_active);
  w.uint("right_active", c.right_active);
  w.real("split_ratio", c.split_ratio);
  w.str("theme", c.theme);
  w.str("custom_base", c.custom_base);
  w.str("language", c.language);
  w.str("log_level", c.log_level);
  w.boolean("quiet_ui_logs", c.quiet_ui_logs);
  // An empty list has no [[...]] sections to show that it exists, so it is written as a plain []
  // key. This has to happen here, above the first header, and only for empty lists: a list written
  // both ways would define the same key twice.
  if (c.network_shares.empty()) w.empty_list("network_shares");
  if (c.bookmarks.empty()) w.empty_list("bookmarks");
  if (c.button_bar.empty()) w.empty_list("button_bar");
  w.boolean("auto_close_progress", c.auto_close_progress);
  w.strings("disabled_plugins", c.disabled_plugins);
  if (c.editors.empty()) w.empty_list("editors");
  w.str("terminal_command", c.terminal_command);
  w.real("window_width", c.window_width);
  w.real("window_height", c.window_height);
  w.real("queue_panel_height", c.queue_panel_height);
  w.uint("watch_debounce_secs", c.watch_debounce_secs);
  w.uint("size_jobs_max", c.size_jobs_max);
  w.uint("size_decimals", c.size_decimals);
  w.boolean("size_binary_units", c.size_binary_units);
  w.boolean("auto_check_updates", c.auto_check_updates);
  w.uint("update_check_interval_hours", c.update_check_interval_hours);
  w.boolean("single_instance", c.single_instance);
  // TOML has no null, so an unset optional is expressed by leaving its key out.
  if (c.last_update_check) w.str("last_update_check", *c.last_update_check);
  if (c.left_path) w.str("left_path", *c.left_path);
  if (c.right_path) w.str("right_path", *c.right_path);

  w.header("[colors]");
  w.str("background", c.colors.background);
  w.str("text", c.colors.text);
  w.str("primary", c.colors.primary);
  w.str("success", c.colors.success);
  w.str("warning", c.colors.warning);
  w.str("danger", c.colors.danger);

  for (const auto& s : c.network_shares) {
    w.header("[[network_shares]]");
    w.str("label", s.label);
    w.str("scheme", s.scheme);
    w.str("host", s.host);
    w.uint("port", s.port);
    w.str("user", s.user);
    if (!s.fields.empty()) {
      // In TOML this header refers to the latest [[network_shares]] element, so it must directly
      // follow its own share. The share's plain keys come before it, since later ones would land
      // in the fields table.
      w.header("[network_shares.fields]");
      for (const auto& [k, v] : s.fields)
        w.str(k, v);
    }
  }
  for (const auto& b : c.bookmarks) {
    w.header("[[bookmarks]]");
    w.str("label", b.label);
    w.str("path", b.path);
    w.str("group", b.group);
  }
  for (const auto& b : c.button_bar) {
    w.header("[[button_bar]]");
    w.str("label", b.label);
    w.str("command", b.command);
  }
  w.header("[keybindings]");
  for (const auto& [chord, command] : c.keybindings)
    w.str(chord, command);
  for (const auto& e : c.editors) {
    w.header("[[editors]]");
    w.str("mime", e.mime);
    w.str("command", e.command);
  }
  // With no sizes an empty table is still written; otherwise the headers below create the parent
  // table implicitly.
  if (c.dialog_sizes.empty()) w.header("[dialog_sizes]");
  for (const auto& [name, size] : c.dialog_sizes) {
    // Quoting keeps a name with a dot as one part: a.b gives [dialog_sizes."a.b"] and not a table
    // b nested inside a.
    w.header("[dialog_sizes." + key(name) + "]");
    w.real("width", size.width);
    w.real("height", size.height);
  }
  w.header("[pack]");
  w.str("last_packer", c.pack.last_packer);
  w.str("compression", c.pack.compression);
  w.str("chunk_size", c.pack.chunk_size);
  if (c.cached_update) {
    const auto& u = *c.cached_update;
    w.header("[cached_update]");
    w.str("version", u.version);
    w.str("notes", u.notes);
    w.str("url", u.url);
    w.str("sha256", u.sha256);
    w.str("signature", u.signature);
    w.uint("size", u.size);
  }
  return w.take();
}

}  // namespace plimbar::config
