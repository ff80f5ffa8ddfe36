#pragma once
// Self-update of the AppImage build: the update check against the update server, the download
// into a private staging folder with SHA-256 and Ed25519 verification, and the replacement of
// the running AppImage followed by a relaunch. No Qt; every operation blocks and is meant to
// run on a worker thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "self_update/cached_update.hpp"

namespace plimbar::selfupdate {

inline constexpr std::string_view PLATFORM = "linux-x86_64";
inline constexpr std::string_view LOG_TARGET = "plimbar::app::selfupdate";

// The parameters of one check or one install; built anew for each by `update_settings`.
struct UpdateSettings {
  std::string base_url;
  std::optional<std::string> channel;
  std::string current_version;
  std::string user_agent;
  // The publisher's Ed25519 public key; any length but 32 bytes fails every verification.
  std::vector<std::uint8_t> public_key;
  // CA bundle file and folder from SSL_CERT_FILE / SSL_CERT_DIR; empty: the system's.
  std::string ca_file;
  std::string ca_dir;
  // Connecting, TLS handshake included.
  std::chrono::milliseconds connect_timeout{30'000};
  // No byte while waiting for the answer or while reading the body for this long.
  std::chrono::milliseconds stall_timeout{30'000};
  // The whole manifest request.
  std::chrono::milliseconds manifest_timeout{60'000};
  std::uint64_t manifest_max_bytes = 1ULL << 20;
  // The download's bound whatever the manifest says: the manifest is unsigned.
  std::uint64_t download_max_bytes = 1ULL << 30;
};

// The environment variables the settings read.
inline constexpr const char* URL_VARIABLE = "PLIMBAR_UPDATE_URL";
inline constexpr const char* KEY_VARIABLE = "PLIMBAR_UPDATE_KEY";

// Settings from the environment and the built-in defaults. Never fails: an unreadable key
// gives an empty one, which no signature verifies against.
UpdateSettings update_settings();

struct UpdateError {
  enum class Kind {
    Network,
    ManifestParse,
    InvalidVersion,
    Io,
    IntegrityMismatch,
    SignatureInvalid,
    SignatureMalformed,
    NotPackaged,
    ApplyFailed,
  };
  Kind kind;
  std::string detail;
  // The one text that leaves the task, prefix and detail together.
  std::string text() const;
};

// ---------------------------------------------------------------- check

struct NoUpdate {
  bool operator==(const NoUpdate&) const = default;
};
using CheckOutcome = std::variant<NoUpdate, CachedUpdate>;

// The manifest address: base URL without trailing slashes, "/", file name for the channel.
std::string manifest_url(const UpdateSettings& settings);

// One manifest document; the error is the reader's description (with line and column).
std::expected<CachedUpdate, std::string> parse_manifest(std::string_view text);

// Fetches the manifest and compares its version with the current one.
std::expected<CheckOutcome, UpdateError> check_for_update(const UpdateSettings& settings);

// ---------------------------------------------------------------- versions

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};
std::expected<Version, std::string> parse_version(std::string_view text);
// Precedence with build metadata taken into account (see version.cpp).
std::strong_ordering compare_versions(const Version& a, const Version& b);

// ---------------------------------------------------------------- schedule

// Whether the start-up check is due, from the stored `last_update_check` text.
bool update_check_due(const std::optional<std::string>& last_check, std::uint64_t interval_hours,
                      std::chrono::system_clock::time_point now);
// The time to store in `last_update_check`: UTC, "+00:00", 0/3/6/9 fraction digits.
std::string format_check_time(std::chrono::system_clock::time_point t);
// An RFC 3339 date-time as seconds (and nanoseconds) since the epoch.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view s);

// ---------------------------------------------------------------- install

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

// A verified staging file.
struct StagedUpdate {
  std::filesystem::path path;
  CachedUpdate update;
  std::array<std::uint8_t, 32> digest{};  // the verified SHA-256, checked again at replacement
};

// The AppImage to replace: APPIMAGE when it is set, not empty, and the running executable lies
// inside APPDIR (children of another AppImage inherit both and must not replace it).
std::expected<std::filesystem::path, UpdateError> appimage_path();

// Called with every progress report; must not block.
using ProgressSink = std::function<void(const UpdateProgress&)>;

// Downloads `update.url` into a new private staging folder beside the AppImage and verifies it.
// Old staging folders are removed first. `cancel`, when given and set, stops the download at its
// next chunk (a Network failure). Only one download may run per AppImage at a time.
std::expected<StagedUpdate, UpdateError> download_and_apply_update(
    const UpdateSettings& settings, const CachedUpdate& update, const ProgressSink& progress,
    const std::atomic<bool>* cancel = nullptr);

// Hashes the staged file again, renames it over the AppImage, runs `before_launch` (the
// configuration save, the single-instance socket), starts the new AppImage without arguments
// and ends the process with status 0. Returns only on failure.
UpdateError replace_and_relaunch(const StagedUpdate& staged,
                                 const std::function<void()>& before_launch = {});

// ---------------------------------------------------------------- helpers

// Strict standard Base64: padding required, no stray bits, no white space inside.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace plimbar::selfupdate
