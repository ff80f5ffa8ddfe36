#pragma once
// Installing a plugin the user chose: its digest for the confirmation, the install into a
// folder of its own below the per-user plugin folder (copy, check, run once so that it writes
// its manifests, read them back), and the removal of an installed plugin's folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <plimbar/expected.hpp>

#include "plugin_host/manifest.hpp"

namespace plugin_host {

// The digest text of a file that could not be read.
inline constexpr std::string_view DIGEST_ERROR = "error computing hash";
// How long the plugin's first run may take, pipes included.
inline constexpr std::chrono::milliseconds INSTALL_DEADLINE{6000};

// The file the user chose, as the confirmation dialog shows it.
struct ChosenExecutable {
  std::filesystem::path path;
  std::string digest;  // 64 lower-case hex digits, or DIGEST_ERROR
  std::uint64_t size = 0;
};

// Two lower-case hexadecimal digits.
std::string hex_byte(std::uint8_t byte);
// The SHA-256 of the file's bytes as 64 lower-case hex digits, or DIGEST_ERROR.
std::string file_sha256(const std::filesystem::path& path);
// Size and digest of a chosen file (size 0 when its metadata cannot be read).
ChosenExecutable probe_executable(std::filesystem::path path);

// Where an executable named like `source` goes: its own folder below the per-user plugin
// folder, `<user>/<name>/<name>`. Empty without a per-user folder or a usable file name.
std::filesystem::path install_target(const std::optional<std::filesystem::path>& user_dir,
                                     const std::filesystem::path& source);

struct InstallRequest {
  std::filesystem::path source;
  std::filesystem::path target;  // install_target of the source
  std::filesystem::path base;    // the running program's folder
  std::optional<std::filesystem::path> user_dir;
  // The digest the user saw; the private copy must have exactly this one.
  std::string digest;
  std::chrono::milliseconds deadline = INSTALL_DEADLINE;
};

// Blocking. Makes the plugin's folder (it must not exist yet), copies the source into it,
// checks the copy's digest, makes it executable, runs it once with only PATH, HOME and TMPDIR
// in its environment and reads the `.toml` files it left in the folder. On success the records
// (with `dir` set); on failure the error text, and the folder is gone again.
plimbar::expected<std::vector<PluginManifest>, std::string> install_plugin(
    const InstallRequest& request);

// Whether `folder` lies strictly below the per-user plugin folder (component by component,
// no "." or ".." in it): only such a folder belongs to one installed plugin.
bool plugin_folder_removable(const std::filesystem::path& folder,
                             const std::optional<std::filesystem::path>& user_dir);

// Deletes an installed plugin's files: the regular files and `.toml` entries of `folder`
// (subfolders stay), then the folder when it is empty. Nothing at all unless the folder is
// removable. Returns false when it refused; `failures` gets (path, error) per failed deletion.
bool remove_plugin_folder(const std::filesystem::path& folder,
                          const std::optional<std::filesystem::path>& user_dir,
                          std::vector<std::pair<std::string, std::string>>& failures);

}  // namespace plugin_host
