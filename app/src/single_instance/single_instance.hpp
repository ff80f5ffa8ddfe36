#pragma once
// The single-instance guard: at most one packaged `plimbar` per user owns the window. A
// later launch finds the first through a local stream socket, asks it to raise its window
// and ends. A lock file beside the socket decides which of two racing launches becomes the
// primary.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <plimbar/expected.hpp>
#include <plimbar/unique_fd.hpp>

#include "runtime/dirs.hpp"

namespace plimbar::single_instance {

inline constexpr std::size_t kMaxSocketPathBytes = 99;
inline constexpr std::size_t kMaxInstanceLineBytes = 64;

// A file descriptor that closes itself.
using UniqueFd = posix::UniqueFd;

// <runtime or data folder>/instance.sock, else <TMPDIR or /tmp>/plimbar-instance-<uid>.sock,
// each only when at most 99 bytes long.
std::optional<std::filesystem::path> instance_socket_path();
std::optional<std::filesystem::path> instance_socket_path_for(
    const std::optional<runtime::ProductDirs>& dirs, const std::filesystem::path& temp_dir,
    unsigned uid);

struct InstanceMessage {
  enum class Kind { Hello, Focus, Ok } kind = Kind::Ok;
  std::uint32_t pid = 0;
  bool operator==(const InstanceMessage&) const = default;
};
std::string format_instance_message(const InstanceMessage& m);  // "HELLO 12\n", "FOCUS 7\n", "OK\n"
std::string instance_message_debug(const InstanceMessage& m);   // "Focus { pid: 4242 }"

// Reads lines of at most 64 bytes from a socket.
class InstanceLineReader {
 public:
  explicit InstanceLineReader(int fd) : fd_(fd) {}
  plimbar::expected<InstanceMessage, std::string> read_message();

 private:
  int fd_;
  std::string buffer_;
};

// Holds the bound socket (and the lock that makes this process the primary); dropping it
// removes the socket file.
class InstanceListener {
 public:
  InstanceListener(UniqueFd socket, std::filesystem::path path, UniqueFd lock);
  InstanceListener(InstanceListener&&) noexcept = default;
  InstanceListener& operator=(InstanceListener&&) noexcept;
  ~InstanceListener();
  int fd() const { return socket_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  void clean_up();
  UniqueFd socket_;
  std::filesystem::path path_;
  UniqueFd lock_;
};

struct InstanceProbe {
  enum class Kind { Connected, Refused, Absent, Failed } kind = Kind::Failed;
  UniqueFd stream;    // Connected
  std::string error;  // Failed
};
// Connects (2 s at most) and checks that the peer runs under this user id.
InstanceProbe probe_instance_socket(const std::filesystem::path& path);
// The error carries the errno for EADDRINUSE so the caller can tell a lost race.
struct BindError {
  int code = 0;
  std::string text;
};
plimbar::expected<InstanceListener, BindError> bind_instance_socket(
    const std::filesystem::path& path);
plimbar::expected<void, std::string> set_instance_timeouts(int fd);

struct GuardOutcome {
  enum class Kind { Listening, Unguarded, Exit } kind = Kind::Unguarded;
  std::optional<InstanceListener> listener;
};
// The start-up half: bind (primary), hand over to a running primary (Exit), or give up.
GuardOutcome single_instance_guard();
GuardOutcome single_instance_guard_at(const std::optional<std::filesystem::path>& path);
// The new launch's handshake on a connected stream; always ends in Exit.
void single_instance_acquire(UniqueFd stream, std::uint32_t own_pid);
// The primary's handshake on an accepted connection; returns the client's pid.
plimbar::expected<std::uint32_t, std::string> serve_instance_client(UniqueFd conn,
                                                                    std::uint32_t primary_pid);

// Process-wide slots shared between start-up, the listener and shutdown.
void store_pending_listener(InstanceListener listener);
std::optional<InstanceListener> take_pending_listener();
std::optional<std::filesystem::path> take_active_socket_path();

// The listener half: takes the pending listener (or acquires a socket itself) and answers
// later launches on a thread of its own, one at a time. `on_focus` runs once per successful
// handshake; returning false ends the listener (nobody wants the messages any more).
class InstanceServer {
 public:
  explicit InstanceServer(std::function<bool()> on_focus);
  ~InstanceServer();  // stops serving and removes the socket file
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;
  // False when it stays idle (no path, another owner, a failure) or has ended.
  bool serving() const { return serving_.load(); }

 private:
  void run(InstanceListener listener);
  std::function<bool()> on_focus_;
  std::atomic<bool> serving_{false};
  UniqueFd wake_;  // an eventfd that stops the thread
  std::thread thread_;
};

}  // namespace plimbar::single_instance
