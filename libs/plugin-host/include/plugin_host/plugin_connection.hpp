#pragma once
// The live link to one plugin process, closing it, and turning its standard error into log
// events within a budget.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <plimbar/expected.hpp>
#include <plugin_protocol/spawner.hpp>

namespace plugin_host {

// A started plugin process and the socket it connected to. Move-only; close_plugin ends it.
struct PluginConnection {
  plugin_protocol::SpawnedChild child;  // stdin already closed, stderr handed to its reader
  int stream = -1;                      // the accepted, blocking stream socket

  PluginConnection() = default;
  PluginConnection(plugin_protocol::SpawnedChild c, int s) : child(c), stream(s) {}
  PluginConnection(PluginConnection&& other) noexcept;
  PluginConnection& operator=(PluginConnection&& other) noexcept;
  PluginConnection(const PluginConnection&) = delete;
  PluginConnection& operator=(const PluginConnection&) = delete;
  // Kills and reaps a process nobody closed (a leak would leave it running).
  ~PluginConnection();
};

// Listens on a name in the abstract local-socket namespace (no file, gone with the
// descriptor); the descriptor or the errno.
plimbar::expected<int, int> listen_abstract(const std::string& name);

enum class AcceptOutcome { Accepted, TimedOut, Failed };

// Waits until `deadline` for a connection from process `pid` (its SO_PEERCRED pid); any other
// process that finds the name first is turned away. On Accepted `stream` holds the blocking
// connection; on Failed `error` holds the errno.
AcceptOutcome accept_from(int listen_fd, pid_t pid, std::chrono::steady_clock::time_point deadline,
                          int& stream, int& error);

// Time a closed plugin gets to exit by itself.
inline constexpr std::chrono::milliseconds CLOSE_GRACE{2000};
// Longest line logged from a plugin's standard error; longer lines are cut.
inline constexpr std::size_t STDERR_LINE_CAP = 8192;
// Standard-error bytes logged per process before the rest is dropped.
inline constexpr std::uint64_t STDERR_BUDGET = 1'048'576;

// The label of a plugin in logs and thread names: the executable's file name (invalid
// UTF-8 replaced), or the whole path when it has none.
std::string plugin_label(std::string_view exe);

// Closes the socket, waits up to `grace` for the process to exit, then kills it through
// its pidfd and reaps it. Blocks the caller for up to `grace`. Returns how the process ended
// ("exited with status 0", "killed by signal 9 (SIGKILL)", "killed after 2000 ms"; empty
// when there was none).
std::string close_plugin(PluginConnection connection,
                         std::chrono::milliseconds grace = CLOSE_GRACE);

// Closes the socket at once and leaves the wait and the kill to a background thread, for
// callers that must not block (the last release of a host may happen on the GUI thread).
void close_plugin_in_background(PluginConnection connection,
                                std::chrono::milliseconds grace = CLOSE_GRACE);

// Reads `fd` to its end, logging each non-empty line as a WARN event (target
// "plugin_host", field `plugin`). Occurrences of `secrets` are replaced by "[redacted]" and
// control characters by U+FFFD. After STDERR_BUDGET bytes, one "further plugin output
// suppressed" and then silence. Closes `fd`.
void pump_plugin_stderr(std::string label, int fd, std::vector<std::string> secrets = {});

// Runs pump_plugin_stderr on a detached thread named "plugin-stderr-<label>"; closes `fd`
// when no thread can be started.
void start_stderr_reader(std::string label, int fd, std::vector<std::string> secrets = {});

// `text` unchanged when it has at most `limit` bytes, else its longest prefix of at most
// `limit` bytes that ends on a character boundary, followed by "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace plugin_host
