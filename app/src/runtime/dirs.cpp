/*
 * Works out per-user paths from the environment and the password database, and adds small lookups
 * for the packaged form, hex colours and programs in PATH. The folder functions build on one
 * another: home_dir feeds project_dirs, and the config, plugin, log and crash paths append one
 * name to a folder from it. Results are not cached, so a changed variable shows in the next call.
 * A missing home folder travels up the chain as an empty optional.
 */
#include "runtime/dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <plimbar/utf8.hpp>

namespace plimbar::runtime {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// An XDG variable counts only when it is set, not empty and absolute.
std::optional<fs::path> xdg_var(const char* name) {
  auto v = env_nonempty(name);
  // env_nonempty has ruled out the empty string, so index 0 is a real character. A relative value
  // counts as unset, and the caller then uses its fallback.
  if (!v || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

constexpr const char* kProduct = "plimbar";

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env_nonempty("HOME")) return fs::path(*h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // A zero return with a null result means the user has no entry, so both are checked. The strings
  // in pw point into buf, so the path must be built before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

std::string home_dir_or_root() {
  auto h = home_dir();
  if (!h) return "/";
  return to_utf8_lossy(h->native());
}

// A home folder is required even when all the XDG variables are set, because the fallbacks hang
// from it.
std::optional<ProductDirs> project_dirs() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  // With home /home/u and XDG_CONFIG_HOME unset, config_dir becomes /home/u/.config/plimbar; with
  // the variable set to /x it becomes /x/plimbar.
  auto pick = [&](const char* var, const char* fallback) {
    auto base = xdg_var(var);
    return (base ? *base : *home / fallback) / kProduct;
  };
  ProductDirs d;
  d.config_dir = pick("XDG_CONFIG_HOME", ".config");
  d.data_dir = pick("XDG_DATA_HOME", ".local/share");
  d.cache_dir = pick("XDG_CACHE_HOME", ".cache");
  d.state_dir = pick("XDG_STATE_HOME", ".local/state");
  if (auto rt = xdg_var("XDG_RUNTIME_DIR")) d.runtime_dir = *rt / kProduct;
  return d;
}

std::optional<fs::path> config_path() {
  auto d = project_dirs();
  if (!d) return std::nullopt;
  return d->config_dir / "config.toml";
}

std::optional<fs::path> user_plugins_dir() {
  auto d = project_dirs();
  if (!d) return std::nullopt;
  return d->config_dir / "plugins";
}

std::optional<fs::path> logs_dir() {
  auto d = project_dirs();
  if (!d) return std::nullopt;
  return d->data_dir / "logs";
}

std::optional<fs::path> crash_dir() {
  auto d = project_dirs();
  if (!d) return std::nullopt;
  return d->data_dir / "crashes";
}

bool path_is_app_bundle(const fs::path& exe) {
  // Remembers whether the component just before was "Contents", so the two names must be
  // neighbours: /P.app/Contents/MacOS/p matches, /Contents/p/MacOS does not.
  bool prev_contents = false;
  for (const auto& part : exe) {
    if (prev_contents && part == "MacOS") return true;
    prev_contents = part == "Contents";
  }
  return false;
}

bool is_packaged_run() {
  if (env_nonempty("APPIMAGE")) return true;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe.clear();
  return path_is_app_bundle(exe);
}

std::optional<Rgb> parse_hex_color(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // Checked after one '#' is removed, so "##12345" still has six characters here and fails later,
  // when '#' is not a digit.
  if (text.size() != 6) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Rgb out{};
  for (size_t i = 0; i < 3; ++i) {
    int hi = digit(text[2 * i]);
    int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "1a" gives 1 * 16 + 10 = 26, and "ff" gives 255, the largest
    // value.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value) {
  if (!program_path_in(name, path_value)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> program_path_in(std::string_view name, std::string_view path_value) {
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string_view entry = path_value.substr(start, end - start);
    // An empty entry would mean the current folder: a program found there could be planted
    // by whoever controls that folder, so it is skipped.
    if (!entry.empty()) {
      std::string candidate(entry);
      candidate += '/';
      candidate += name;
      struct stat st {};
      // stat follows symbolic links, so a link to a regular file counts, while a folder of that
      // name is passed over and the search goes on.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> find_in_path(std::string_view name) {
  const char* p = std::getenv("PATH");
  if (p == nullptr) return std::nullopt;
  return find_in_path(name, p);
}

std::string to_utf8_lossy(std::string_view s) {
  return plimbar::utf8_lossy(s, plimbar::Utf8Replace::Byte);
}

}  // namespace plimbar::runtime
