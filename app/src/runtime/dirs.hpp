#pragma once
// Where the program keeps its per-user files, and a few small helpers that go with them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plimbar::runtime {

// The per-user folders of the program, each ending in "plimbar". Nothing here is created;
// whoever writes into a folder creates it.
struct ProductDirs {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> runtime_dir;  // only with an absolute XDG_RUNTIME_DIR
};

// The user's home folder: HOME when set and not empty, else the password database.
std::optional<std::filesystem::path> home_dir();
// The home folder as text (invalid UTF-8 replaced), or "/" without one.
std::string home_dir_or_root();

// Reads the environment anew on every call; nothing without a home folder.
std::optional<ProductDirs> project_dirs();
std::optional<std::filesystem::path> config_path();       // <config_dir>/config.toml
std::optional<std::filesystem::path> user_plugins_dir();  // <config_dir>/plugins
std::optional<std::filesystem::path> logs_dir();          // <data_dir>/logs
std::optional<std::filesystem::path> crash_dir();         // <data_dir>/crashes

// True when running from the packaged single-file form.
bool is_packaged_run();
// The executable-path half of the test above, for a given path.
bool path_is_app_bundle(const std::filesystem::path& exe);

using Rgb = std::array<std::uint8_t, 3>;
// "#rrggbb" or "rrggbb" (one leading '#' at most) to red, green and blue.
std::optional<Rgb> parse_hex_color(std::string_view text);

// Looks `name` up in PATH; returns the name itself when <entry>/<name> is a regular file.
std::optional<std::string> find_in_path(std::string_view name);
// The same against an explicit PATH value.
std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value);
// The same lookup, returning <entry>/<name> of the first entry that holds it (to start it by
// that path, so that nothing else searches PATH with other rules).
std::optional<std::string> program_path_in(std::string_view name, std::string_view path_value);

// Replaces every byte that does not start a well-formed UTF-8 character with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace plimbar::runtime
