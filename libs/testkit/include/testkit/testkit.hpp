#pragma once
// What most tests need: a temporary folder removed afterwards, files read and written whole,
// programs run (directly or through a shell with quoted arguments), environment variables
// set for a scope. Plugin programs are driven through plugin_testhost::TestHost.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <plugin_host/plugin_host.hpp>
#include <plugin_host/vfs.hpp>
#include <plugin_testhost/test_host.hpp>

namespace testkit {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder (TMPDIR), removed with its contents.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "plimbar-test");
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }
  // The path of `name` inside the folder, as text.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  // Names in the folder (not recursive), sorted.
  std::vector<std::string> names() const;

 private:
  fs::path path_;
};

// The whole file; aborts the test program when it cannot be read.
std::string read_file(const fs::path& path);
// The whole file, or nullopt when it cannot be read.
std::optional<std::string> try_read_file(const fs::path& path);
// Creates or truncates `path` (and its missing folders) with `data`; aborts on failure.
void write_file(const fs::path& path, std::string_view data);

// Every name directly in `folder` with its file's bytes (folders and others: "<folder>",
// "<link>", "<other>"), sorted by name; for "nothing changed here" checks.
std::vector<std::pair<std::string, std::string>> folder_snapshot(const fs::path& folder);

// Creates `path` with `size` bytes that do not compress (from /dev/urandom); aborts on failure.
void write_noise_file(const fs::path& path, std::uint64_t size);

// Starts the archive plugin `exe` on `archive`, sends `op`, kills the plugin with SIGKILL once
// it has written `bytes` bytes, and checks that `folder` (the archive's folder) holds exactly
// what it held before: the archive byte for byte, no target, no temporary file.
::testing::AssertionResult killed_midway_leaves_folder(const std::string& exe,
                                                       const std::string& archive,
                                                       plugin_protocol::Op op,
                                                       const fs::path& folder,
                                                       std::uint64_t bytes = 4 << 20);

// The bytes of `member` of `archive` as bsdtar extracts them in a UTF-8 locale: a second
// reader for checking what a plugin reads (empty or short when bsdtar fails).
std::string bsdtar_member(const fs::path& archive, const std::string& member);

// Quotes one argument for a POSIX shell.
std::string shell_quote(std::string_view arg);

struct RunResult {
  int status = -1;     // exit status, or -signal
  std::string output;  // standard output and standard error together
  bool ok() const { return status == 0; }
};
// Runs a program (looked up on PATH) with its own arguments, never through a shell; standard
// input is /dev/null. `cwd` empty: the current folder.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = {});
// Runs `command` through /bin/sh -c (build it with shell_quote for outside values).
RunResult shell(const std::string& command, const std::string& cwd = {});

// Sets (or with nullopt removes) environment variables and puts the old values back at the
// end of the scope; set() returns the object, so that changes chain.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::string name, std::optional<std::string> value) { set(std::move(name), value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  ScopedEnv& set(std::string name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Time-outs for plugin processes that a test drives through plugin_host: generous, so that a
// loaded machine or a sanitizer build is not taken for a hung plugin.
plugin_host::PluginTimeouts patient_timeouts();

// The names of a listing, each folder's with a trailing "/".
std::vector<std::string> entry_names(const std::vector<plugin_host::VfsEntry>& entries);

// The plugin-process host, under the kit's name.
using plugin_testhost::bytes_of;
using plugin_testhost::bytes_written_by;
using plugin_testhost::error_of;
using plugin_testhost::is_ok;
using plugin_testhost::names_of;
using plugin_testhost::random_bytes;
using plugin_testhost::TestHost;

}  // namespace testkit
