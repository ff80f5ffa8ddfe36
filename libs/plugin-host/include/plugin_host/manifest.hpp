#pragma once
// Plugin manifests: the TOML file each plugin writes beside its executable, its reader,
// the discovery of the installed plugins and the matchers that pick a plugin for a file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <plimbar/expected.hpp>

namespace plugin_host {

// What a plugin is.
enum class PluginKind : std::uint8_t { Vfs = 0, Viewer = 1, Packer = 2 };

// Input kind of a connection-form field; a Secret never goes on a command line.
enum class FieldKind : std::uint8_t { Text = 0, Number = 1, Secret = 2 };

// One field of a network plugin's connection form.
struct FieldSpec {
  std::string key;
  std::string label;
  FieldKind kind = FieldKind::Text;
  std::string default_value;  // `default` in the file
  bool required = false;
  bool operator==(const FieldSpec&) const = default;
};

// The connection form, in input and argument order.
struct ConnectionSpec {
  std::vector<FieldSpec> fields;
  bool operator==(const ConnectionSpec&) const = default;
};

// Files a preview plugin renders.
struct ContentSpec {
  std::vector<std::string> extensions;
  std::vector<std::string> mime;
  bool operator==(const ContentSpec&) const = default;
};

// Archives a packer plugin opens and creates.
struct PackerSpec {
  std::vector<std::string> extensions;
  std::vector<std::string> mime;
  bool can_pack = false;
  std::vector<std::string> compression_levels;
  bool supports_password = false;
  bool supports_chunking = false;
  bool supports_encrypt_names = false;
  std::optional<char32_t> icon;
  bool operator==(const PackerSpec&) const = default;
};

// One manifest as read from its file; `dir` is set by the scan.
struct PluginManifest {
  std::string id;
  std::string name;
  std::optional<std::string> version;
  PluginKind kind = PluginKind::Vfs;
  std::string exe;
  std::optional<ConnectionSpec> connection;
  std::optional<ContentSpec> viewer;
  std::optional<PackerSpec> packer;
  std::filesystem::path dir;
  bool operator==(const PluginManifest&) const = default;
};

// The reader's complaint, naming the key or value and, where known, the position.
struct ManifestError {
  std::string message;
};

// Reads one manifest text; `dir` stays empty and `version` is kept as written.
plimbar::expected<PluginManifest, ManifestError> parse_manifest(std::string_view text);

// A WARN event of discovery (target "plugin_host::manifest") with its named fields.
struct ManifestLogEvent {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};
// Receives discovery's events; when none is given they go to host_log (host_log.hpp).
using ManifestLog = std::function<void(const ManifestLogEvent&)>;

// File name of the build's package file, never read as a manifest; its `[package]`
// `version` fills manifests still holding the version placeholder.
inline constexpr std::string_view PACKAGE_FILE_NAME = "package.toml";

// Manifests under `dir` (four levels, sorted, linked folders not entered), `dir` set.
std::vector<PluginManifest> scan_manifest_dir(const std::filesystem::path& dir,
                                              const ManifestLog& log = {});

// The per-user folder first, then `<base>/plugins`; the first record of each id wins.
std::vector<PluginManifest> load_plugin_registry(
    const std::filesystem::path& base, const std::optional<std::filesystem::path>& user_dir,
    const ManifestLog& log = {});

// The executable to start: an absolute `exe` as it is; else beside the manifest when a
// regular file is there, else in `base`.
std::filesystem::path resolve_plugin_exe(const PluginManifest& manifest,
                                         const std::filesystem::path& base);

// True when the file name ends in one of the extensions (ASCII case folded, leading dots
// ignored); an empty or "." entry matches nothing.
bool extension_matches_any(const std::vector<std::string>& extensions, std::string_view file_name);

// One MIME pattern ("type/sub" or "type/*") against a MIME type, ASCII case folded.
bool mime_matches(std::string_view pattern, std::string_view mime);

// True when some pattern matches.
bool mime_matches_any(const std::vector<std::string>& patterns, std::string_view mime);

// The registry record that handles a file: the first whose extensions match the name and
// whose MIME list matches the type (or the type is application/octet-stream), else the
// first whose MIME list matches. Records of another kind or with a disabled id are passed.
const PluginManifest* lookup_plugin(const std::vector<PluginManifest>& registry, PluginKind kind,
                                    std::string_view file_name, std::string_view mime,
                                    const std::vector<std::string>& disabled = {});

// The archive plugin that opens a file, given its name and its sniffed MIME type: among the
// enabled packer records, the first whose extensions claim the name decides the first pass (it
// is chosen when the type is application/octet-stream or its MIME list matches the type;
// otherwise the pass ends without a choice); then the first whose MIME list matches the type.
// So a ZIP named data.bin still opens, and a text file named notes.zip does not.
const PluginManifest* lookup_archive_plugin(const std::vector<PluginManifest>& registry,
                                            std::string_view file_name, std::string_view mime,
                                            const std::vector<std::string>& disabled = {});

}  // namespace plugin_host
