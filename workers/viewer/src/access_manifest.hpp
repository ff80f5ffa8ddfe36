#pragma once
// The access manifest: how the main program hands the viewer a file it reaches only through a
// store plugin (an archive member, a file on a network share), and the byte source made of it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source.hpp"

namespace plimbar::viewer {

struct AccessManifest {
  enum class Kind : std::uint8_t { LocalMmap, PluginChunk };
  Kind kind = Kind::LocalMmap;
  std::string vfs_path;
  std::string display_name;
  std::uint64_t size = 0;
  std::optional<std::string> plugin_exe;
  std::vector<std::string> plugin_args;
  std::vector<std::string> plugin_secrets;
  std::optional<std::string> password;
  std::optional<std::string> renderer_plugin_exe;
};

// Reads a manifest document. Keys are matched exactly in any order; unknown keys are skipped;
// a repeated or missing key, a wrong type or trailing text fails with the reader's message and
// its line and column.
std::expected<AccessManifest, std::string> parse_access_manifest(std::string_view json);

// Largest chunk asked of a store plugin at once.
inline constexpr std::uint64_t SOURCE_CHUNK = 4 * 1024 * 1024;
// Largest range a store that writes the data file itself is asked for at once.
inline constexpr std::uint64_t DOWNLOAD_CHUNK = 64 * 1024 * 1024;
inline constexpr std::string_view DATA_FILE_NAME = "viewer-data.bin";

struct SourceOptions {
  std::chrono::milliseconds spawn_timeout{8'000};
  // Range of one Download from a store that writes the data file itself; tests make it small.
  std::uint64_t download_chunk = DOWNLOAD_CHUNK;
};

// Turns the manifest into the viewer's byte source: reads it, deletes it, parses it, then maps
// the local file or streams the plugin's file into "viewer-data.bin" beside the manifest and
// maps that. A store with ranged reads that writes local files itself fills the data file by
// Download requests, in order, one at a time; any other store answers read_range requests
// whose bytes are written here. Blocking; the error is the whole text the window shows.
std::expected<std::shared_ptr<const ViewerSource>, std::string> open_source(
    const std::filesystem::path& manifest_path, const std::optional<std::string>& plugin,
    const SourceOptions& options = {});

}  // namespace plimbar::viewer
