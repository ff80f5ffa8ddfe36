// Finding the installed plugins: the walk of a plugin folder, the registry, the executable.
#include <sys/stat.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <plimbar/utf8.hpp>

#include "plugin_host/host_log.hpp"
#include "plugin_host/manifest.hpp"
#include "plugin_protocol/runtime.hpp"
#include "plugin_protocol/wire.hpp"

namespace fs = std::filesystem;

namespace plugin_host {
namespace {

constexpr int MAX_DEPTH = 4;

// A caller's `log` replaces the process-wide log rather than adding to it, so passing a callback
// that does nothing silences a scan.
void warn(const ManifestLog& log, std::string message,
          std::vector<std::pair<std::string, std::string>> fields) {
  if (log)
    log(ManifestLogEvent{std::move(message), std::move(fields)});
  else
    host_log(LogLevel::Warn, "plugin_host::manifest", std::move(message), std::move(fields));
}

// Gives the whole file or an error text ready for the log. Streams do not promise to set errno, so
// ENOENT (on opening) or EIO (on reading) stands in when it is 0.
plimbar::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return plimbar::unexpected(std::string(std::strerror(errno ? errno : ENOENT)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return plimbar::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  std::string text = ss.str();
  // A folder opens but reads nothing: report it as the system does.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return plimbar::unexpected(std::string(std::strerror(EISDIR)));
  if (!plimbar::is_valid_utf8(text))
    return plimbar::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// `[package] version` of the package file in `dir`.
std::optional<std::string> package_version(const fs::path& dir) {
  // A missing file, broken TOML, an absent key and a version that is not a string all end as
  // std::nullopt; `take_manifest` logs the one warning for them.
  auto text = read_text(dir / PACKAGE_FILE_NAME);
  if (!text) return std::nullopt;
  try {
    const toml::table root = toml::parse(*text);
    if (auto v = root["package"]["version"].value<std::string>()) return v;
  } catch (const toml::parse_error&) {
  }
  return std::nullopt;
}

// Adds at most one manifest to `out`. An unreadable or malformed file is logged and skipped, so
// one bad plugin cannot stop the scan.
void take_manifest(const fs::path& file, std::vector<PluginManifest>& out, const ManifestLog& log) {
  auto text = read_text(file);
  if (!text) {
    warn(log, "failed to read plugin manifest", {{"error", text.error()}, {"path", file.string()}});
    return;
  }
  auto manifest = parse_manifest(*text);
  if (!manifest) {
    warn(log, "skipping malformed plugin manifest",
         {{"error", manifest.error().message}, {"path", file.string()}});
    return;
  }
  // `resolve_plugin_exe` looks for the executable relative to this folder, so it must be set
  // before the manifest is handed on.
  manifest->dir = file.parent_path();
  // A template whose version cannot be found is still registered, with no version.
  if (manifest->version == plugin_protocol::VERSION_PLACEHOLDER) {
    manifest->version = package_version(manifest->dir);
    if (!manifest->version)
      warn(log, "plugin manifest is an unrendered template; version unknown",
           {{"dir", manifest->dir.string()}});
  }
  out.push_back(std::move(*manifest));
}

// Entries of `dir` at `depth` (its children are depth + 1), sorted by name so that the
// winner of a duplicate id never depends on the file system's listing order.
void walk(const fs::path& dir, int depth, std::vector<PluginManifest>& out,
          const ManifestLog& log) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A missing or unreadable folder just yields no entries, and an error midway keeps those already
  // listed; neither is logged.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    const auto dot = name.rfind('.');
    // "a.toml" is taken; ".toml" (dot at 0) and "toml" (no dot) are not. The package file is
    // skipped because it only supplies a version.
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "toml" &&
        name != PACKAGE_FILE_NAME)
      take_manifest(e.path(), out, log);
    std::error_code sec;
    // The scan starts at depth 0, so folders at depths 0 to 3 are listed and nothing deeper.
    // Linked folders are not entered, which keeps a link to a parent from looping the walk.
    if (depth + 1 < MAX_DEPTH && e.is_directory(sec) && !e.is_symlink(sec))
      walk(e.path(), depth + 1, out, log);
  }
}

}  // namespace

std::vector<PluginManifest> scan_manifest_dir(const fs::path& dir, const ManifestLog& log) {
  std::vector<PluginManifest> out;
  walk(dir, 0, out, log);
  return out;
}

std::vector<PluginManifest> load_plugin_registry(const fs::path& base,
                                                 const std::optional<fs::path>& user_dir,
                                                 const ManifestLog& log) {
  // The user's folder comes first because the first manifest with an id wins: with "x" in both
  // places, the user's "x" is kept and the one under `base` is dropped.
  std::vector<PluginManifest> all;
  if (user_dir) all = scan_manifest_dir(*user_dir, log);
  auto beside = scan_manifest_dir(base / "plugins", log);
  all.insert(all.end(), std::make_move_iterator(beside.begin()),
             std::make_move_iterator(beside.end()));
  std::vector<PluginManifest> registry;
  std::set<std::string> seen;
  for (auto& m : all)
    if (seen.insert(m.id).second) registry.push_back(std::move(m));
  return registry;
}

// An absolute path is used as it stands, then a regular file beside the manifest is preferred. The
// last fallback under `base` is not checked, so the result may name a file that does not exist.
fs::path resolve_plugin_exe(const PluginManifest& manifest, const fs::path& base) {
  if (!manifest.exe.empty() && manifest.exe.front() == '/') return manifest.exe;
  const fs::path beside = manifest.dir / manifest.exe;
  std::error_code ec;
  if (fs::is_regular_file(beside, ec)) return beside;
  return base / manifest.exe;
}

}  // namespace plugin_host
