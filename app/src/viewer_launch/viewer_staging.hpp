#pragma once
// Making a file of another store readable by the viewer program, which opens local files only:
// either a private copy of the whole file (stores that cannot read at an offset, at most 32 MiB)
// or an access manifest that lets the viewer start its own connection to the store's plugin and
// stream the file itself. Both run on the blocking pool: they read through the store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <plimbar/expected.hpp>

#include "plugin_host/vfs.hpp"

namespace plimbar::viewer_launch {

// The largest file that is copied for the viewer.
inline constexpr std::uint64_t STAGING_CAP = 33'554'432;
// How much of a file the manifest road reads to tell its type.
inline constexpr std::uint64_t MANIFEST_SNIFF_WINDOW = 65'536;
// The private folders handed to viewers: this prefix and six random letters and digits.
inline constexpr std::string_view VIEWER_FOLDER_PREFIX = "plimbar-viewer-";

// What a staging or manifest task hands to the launch: the file's path in its store, the local
// file the viewer is given (the copy, or manifest.json), the private folder holding it (removed
// once the viewer has ended) and the type told from the bytes read.
struct PreparedView {
  std::string source;
  std::string file;
  std::string folder;
  std::string mime;
  bool operator==(const PreparedView&) const = default;
};
using PrepareResult = plimbar::expected<PreparedView, std::string>;

// The last component of a store path, or "file" when it has none.
std::string viewer_display_name(std::string_view path);

// Copies the whole file into a new private folder under its own name.
PrepareResult stage_file_for_viewer(const plugin_host::VfsHandle& vfs, const std::string& path);

// The manifest document, keys in the order the viewer expects them.
nlohmann::ordered_json viewer_manifest_document(const std::string& path,
                                                const std::string& display_name, std::uint64_t size,
                                                const plugin_host::PluginSpawnInfo& spawn);

// Writes the access manifest of a file of a plugin store into a new private folder.
PrepareResult write_viewer_manifest(const plugin_host::VfsHandle& vfs, const std::string& path);

}  // namespace plimbar::viewer_launch
