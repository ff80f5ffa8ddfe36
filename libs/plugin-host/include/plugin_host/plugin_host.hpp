#pragma once
// One plugin process per opened archive or connection: starting it, the handshake, calls
// with per-kind time-outs and progress, restart after a lost connection, idle reaping and
// shutdown. PluginHosts keeps weak handles to every registered host.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <plimbar/expected.hpp>
#include <plugin_protocol/wire.hpp>

#include "plugin_host/plugin_connection.hpp"
#include "plugin_host/vfs.hpp"

namespace plugin_host {

using std::chrono::milliseconds;

// Every wait of the host; the defaults are the product's values, tests shorten them.
struct PluginTimeouts {
  milliseconds spawn{8'000};               // from the start of the process to its connection
  milliseconds hello{3'600'000};           // for the Hello once connected
  milliseconds quick{120'000};             // per message, for the quick request kinds
  milliseconds slow{3'600'000};            // per message, for the others
  milliseconds close_grace{2'000};         // for a closed plugin to exit before it is killed
  std::uint64_t max_progress = 1'000'000;  // Progress messages one request may send
};

// The per-message time-out of a request kind.
milliseconds op_timeout(const plugin_protocol::Op& op, const PluginTimeouts& timeouts);

// How an exchange failed: timed out (or too much progress), or the connection broke.
struct ExchangeError {
  bool timed_out = false;
};

// Sends one request on `stream` and waits for its Response; every message restarts the
// wait. Matching Progress goes to `progress` (text cut to 256 bytes).
plimbar::expected<plugin_protocol::Reply, ExchangeError> exchange_request(
    int stream, std::uint64_t id, const plugin_protocol::Op& op, const ProgressCallback& progress,
    milliseconds timeout, std::uint64_t max_progress = 1'000'000);

class PluginHost {
 public:
  PluginHost(std::string exe, std::vector<std::string> args, std::vector<std::string> secret_values,
             PluginTimeouts timeouts = {});
  // Ends the process: gracefully when idle (in the background), by SIGKILL when busy.
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  const std::string& exe() const { return exe_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::vector<std::string>& secret_values() const { return secret_values_; }
  const PluginTimeouts& timeouts() const { return timeouts_; }

  // Capabilities from the last Caps reply (all false before the first start).
  Caps caps() const;
  void set_caps(Caps caps);
  // The password the plugin last accepted; sent again at every start.
  std::optional<std::string> remembered_password() const;
  void set_remembered_password(std::optional<std::string> password);
  // End of the last successful call (creation time at first).
  std::chrono::steady_clock::time_point last_used() const;
  // Process id of the running plugin after its handshake; 0 when none.
  pid_t pid() const { return static_cast<pid_t>(pid_.load()); }
  // Replaces the per-kind time-out of every request while set.
  void set_request_timeout_override(std::optional<milliseconds> timeout);
  bool shutting_down() const { return shutting_down_.load(); }

  // Sends one request (starting the process when needed) and returns the plugin's reply;
  // an Error reply is a reply, not a failure. A request holding text that is not UTF-8 is
  // refused (Unsupported) before anything is sent.
  VfsResult<plugin_protocol::Reply> call(plugin_protocol::Op op,
                                         const ProgressCallback& progress = {});

  // Whether shutdown() waits for an idle plugin to exit (up to the close grace time) or
  // leaves that to a background thread.
  enum class CloseWait { Background, Wait };
  // Stops the host for good: no process is started any more; an idle process is closed, a
  // busy one killed. The destructor runs it in the background form.
  void shutdown(CloseWait wait = CloseWait::Background);

  // Closes the process if it has been idle for `idle_limit` at `now`; false when busy,
  // without a process, or not idle long enough.
  bool reap_if_idle(std::chrono::steady_clock::time_point now, std::chrono::seconds idle_limit);

 private:
  VfsResult<PluginConnection> spawn();
  void install(PluginConnection& connection);
  // Keeps a handle to kill `child` by (disarm_kill drops it).
  void arm_kill(const plugin_protocol::SpawnedChild& child);
  void disarm_kill();
  std::optional<PluginConnection> take_connection();
  std::string exe_file_name() const;

  const std::string exe_;
  const std::vector<std::string> args_;
  const std::vector<std::string> secret_values_;
  const PluginTimeouts timeouts_;

  std::mutex connection_mutex_;
  std::optional<PluginConnection> connection_;
  mutable std::mutex last_used_mutex_;
  std::chrono::steady_clock::time_point last_used_;
  std::atomic<std::uint64_t> next_request_id_{1};
  mutable std::mutex caps_mutex_;
  Caps caps_;
  mutable std::mutex password_mutex_;
  std::optional<std::string> remembered_password_;
  std::atomic<std::uint64_t> pid_{0};
  // A duplicate of the running plugin's pidfd, so that shutdown can kill a busy plugin
  // without its connection mutex and never hit a reused process id.
  // Armed from the start of a process (before its handshake) until it leaves the slot.
  std::mutex kill_mutex_;
  int kill_pidfd_ = -1;
  pid_t kill_pid_ = 0;
  mutable std::mutex override_mutex_;
  std::optional<milliseconds> override_;
  std::atomic<bool> shutting_down_{false};
};

using PluginHostHandle = std::shared_ptr<PluginHost>;

// `host.call(op, progress)`.
VfsResult<plugin_protocol::Reply> call_plugin(PluginHost& host, plugin_protocol::Op op,
                                              const ProgressCallback& progress = {});

// The hosts of one program run, as weak handles in registration order.
class PluginHosts {
 public:
  explicit PluginHosts(PluginTimeouts timeouts = {});
  // Shuts every live host down.
  ~PluginHosts();
  PluginHosts(const PluginHosts&) = delete;
  PluginHosts& operator=(const PluginHosts&) = delete;

  // A new host (no process yet) recorded in the list.
  PluginHostHandle register_plugin_host(std::string exe, std::vector<std::string> args,
                                        std::vector<std::string> secret_values);
  // Strong handles to the hosts still alive; dead entries are dropped.
  std::vector<PluginHostHandle> live_hosts();
  // shutdown() on every live host, waiting for each idle plugin to exit.
  void shutdown_all_plugins();
  const PluginTimeouts& timeouts() const { return timeouts_; }

 private:
  PluginTimeouts timeouts_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<PluginHost>> hosts_;
};

// Closes every process idle for `idle_limit` or more at `now`; returns how many.
std::size_t reap_idle_plugins(
    PluginHosts& hosts,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
    std::chrono::seconds idle_limit = std::chrono::seconds(60));

// The counter value in the socket name of the next spawn ("pb-plugin-<pid>-<n>.sock").
std::uint64_t next_plugin_socket_number();

// A duration as the logs and messages write it: "8s", "1.5s", "250ms".
std::string duration_text(milliseconds d);

}  // namespace plugin_host
