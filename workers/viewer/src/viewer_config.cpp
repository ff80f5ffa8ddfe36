/*
 * Turns the viewer's settings file into a ViewerConfig and back. Loading parses the text, then
 * checks each key through two small readers, and one rejected value makes the whole result fall
 * back to defaults. Saving builds the full text in memory, writes it to a temporary file beside
 * the target and renames that over it, so a failed step leaves the previous settings in place.
 */
#include "viewer_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include <toml++/toml.h>
#include <plimbar/os_error.hpp>

namespace plimbar::viewer {

namespace {

// One of the five keys: absent keeps the default, a value of another type fails the file.
bool read_bool(const toml::table& t, std::string_view key, bool& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return true;
  const auto* b = n->as_boolean();
  if (b == nullptr) return false;
  out = b->get();
  return true;
}

// Integers are accepted too, so a hand-written `window_width = 1024` loads just like `1024.0`.
bool read_float(const toml::table& t, std::string_view key, std::optional<float>& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return true;
  if (const auto* f = n->as_floating_point()) {
    out = static_cast<float>(f->get());
    return true;
  }
  if (const auto* i = n->as_integer()) {
    out = static_cast<float>(i->get());
    return true;
  }
  return false;
}

}  // namespace

ViewerConfig load_viewer_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  std::string text = std::move(buf).str();
  // A leading UTF-8 byte order mark is dropped before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error&) {
    return {};
  }
  ViewerConfig c;
  // Values already read into `c` are discarded on a mismatch: `search_unicode = 1` also loses a
  // valid window size.
  if (!read_bool(t, "search_case_sensitive", c.search_case_sensitive) ||
      !read_bool(t, "search_unicode", c.search_unicode) ||
      !read_bool(t, "remember_window_size", c.remember_window_size) ||
      !read_float(t, "window_width", c.window_width) ||
      !read_float(t, "window_height", c.window_height))
    return {};
  return c;
}

std::string toml_float(float value) {
  // nan and inf must leave early: their text has neither "." nor "e", so the suffix below would
  // turn them into "nan.0" and "inf.0".
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, r.ptr);
  // 1024 prints as "1024" and becomes "1024.0", which TOML reads as a float; "0.5" and "1e+20"
  // stay as they are.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string viewer_config_toml(const ViewerConfig& c) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out;
  out += std::string("search_case_sensitive = ") + b(c.search_case_sensitive) + "\n";
  out += std::string("search_unicode = ") + b(c.search_unicode) + "\n";
  out += std::string("remember_window_size = ") + b(c.remember_window_size) + "\n";
  // An unset size gets no line, so loading leaves it unset again.
  if (c.window_width) out += "window_width = " + toml_float(*c.window_width) + "\n";
  if (c.window_height) out += "window_height = " + toml_float(*c.window_height) + "\n";
  return out;
}

std::expected<void, std::string> save_viewer_config(const std::filesystem::path& path,
                                                    const ViewerConfig& config) {
  const std::string text = viewer_config_toml(config);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(plimbar::os_error_with_code(ec.value()));
  }
  std::filesystem::path tmp = path;
  // For viewer.toml and process 1234 this gives viewer.toml.1234.tmp: separate processes use
  // separate names, and the same folder lets the rename replace the target in one step.
  tmp.replace_extension("toml." + std::to_string(getpid()) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(plimbar::os_error_with_code(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as an I/O error, otherwise the loop could spin forever.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());  // a half-written temporary file is of no use to anyone
      return std::unexpected(plimbar::os_error_with_code(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Close can still report a failed write, so it is checked before the rename; errno is saved
  // first because unlink may change it.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(plimbar::os_error_with_code(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(plimbar::os_error_with_code(err));
  }
  return {};
}

}  // namespace plimbar::viewer
