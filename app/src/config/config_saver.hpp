#pragma once
// Writing config.toml safely: each write goes to a temporary file in the same folder that
// is fsynced and renamed over the old one, and saves are serialised so that the newest
// snapshot always wins.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <plimbar/expected.hpp>

#include "config/config.hpp"

namespace plimbar::config {

// Creates the folder, renders the record and replaces the file atomically.
plimbar::expected<void, std::string> write_config(const std::filesystem::path& path,
                                                  const Config& config);

// A copy of the live record, numbered when it was taken.
struct ConfigSnapshot {
  Config config;
  std::uint64_t sequence = 0;
};

class ConfigSaver {
 public:
  explicit ConfigSaver(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Taken where the record lives (the GUI thread); later snapshots get higher numbers.
  ConfigSnapshot snapshot(const Config& live);

  // Blocking; runs on a pool thread. Writes the newest snapshot handed in so far unless it is
  // already on disk; an older snapshot never replaces a newer one. Before the first write, a
  // file that does not load (broken TOML or values) is moved aside as
  // `config.toml.invalid-<stamp>` instead of being overwritten.
  plimbar::expected<void, std::string> save(ConfigSnapshot snapshot);

 private:
  plimbar::expected<void, std::string> preserve_unreadable_file();

  std::filesystem::path path_;
  std::atomic<std::uint64_t> next_sequence_{0};
  std::mutex pending_mutex_;
  std::optional<ConfigSnapshot> pending_;
  std::mutex write_mutex_;
  std::uint64_t written_sequence_ = 0;
  bool checked_existing_ = false;
};

}  // namespace plimbar::config
