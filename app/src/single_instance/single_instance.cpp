// The start-up half: the guard a launch runs first, both sides of the handshake and the
// process-wide slots of the listener and its socket path.
#include "single_instance/single_instance.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include "runtime/logging.hpp"
#include "single_instance/instance_detail.hpp"

namespace plimbar::single_instance {
namespace fs = std::filesystem;

namespace detail {

// Guards g_active; hold it for each read or change of that slot.
std::mutex g_active_mutex;
std::optional<fs::path> g_active;

}  // namespace detail

using namespace detail;

namespace {

// Guards g_pending, the hand-over slot between the code that stores a bound listener and the code
// that later takes it.
std::mutex g_pending_mutex;
std::optional<InstanceListener> g_pending;

// Sends the whole of data or fails with a text in error. send may take only part: if 4 bytes of
// "HELLO 12\n" go out, remove_prefix leaves the other 5 for the next round. Empty data succeeds
// without a call.
bool write_all(int fd, std::string_view data, std::string& error) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has hung up into an EPIPE error; without it the SIGPIPE would
    // by default end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Reading EAGAIN as a time-out holds only on a blocking socket with a send time-out, so both
      // must be set up before the first write.
      error = errno == EAGAIN ? "timed out writing to the other instance" : errno_text(errno);
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool send_message(int fd, const InstanceMessage& m, std::string& error) {
  return write_all(fd, format_instance_message(m), error);
}

}  // namespace

// Client side of the exchange: read HELLO, send FOCUS, read OK. The order mirrors
// serve_instance_client; if both sides read first, each would wait until its time-out. Nothing is
// returned, since the caller exits whether or not this succeeds. The stream is owned here and
// closes on return.
void single_instance_acquire(UniqueFd stream, std::uint32_t own_pid) {
  // A lambda lets each step leave early with its error, so that success and failure are logged in
  // one place below.
  auto handshake = [&]() -> plimbar::expected<std::uint32_t, std::string> {
    if (auto t = set_instance_timeouts(stream.get()); !t) return plimbar::unexpected(t.error());
    // One reader serves both replies because it carries a buffer from one read to the next.
    InstanceLineReader reader(stream.get());
    auto hello = reader.read_message();
    if (!hello) return plimbar::unexpected(hello.error());
    if (hello->kind != InstanceMessage::Kind::Hello) {
      return plimbar::unexpected(std::string("expected HELLO"));
    }
    std::string error;
    if (!send_message(stream.get(), {InstanceMessage::Kind::Focus, own_pid}, error)) {
      return plimbar::unexpected(error);
    }
    auto ok = reader.read_message();
    if (!ok) return plimbar::unexpected(ok.error());
    if (ok->kind != InstanceMessage::Kind::Ok) {
      return plimbar::unexpected("expected OK, got " + instance_message_debug(*ok));
    }
    return hello->pid;
  };
  auto result = handshake();
  if (result) {
    runtime::log_info(kTarget, "another instance is running; asked it to focus",
                      {{"primary_pid", std::to_string(*result)}});
  } else {
    runtime::log_warn(kTarget, "single-instance handshake failed; exiting anyway",
                      {{"error", result.error()}});
  }
}

// Primary side: greets first, waits for FOCUS, then confirms. The pid returned is the one the
// client wrote in its message. Any error closes the connection, as conn is owned by this call.
plimbar::expected<std::uint32_t, std::string> serve_instance_client(UniqueFd conn,
                                                                    std::uint32_t primary_pid) {
  // Blocking mode comes first: on a non-blocking socket, a read or write that has to wait would
  // fail at once instead of using the time-outs set next.
  if (!set_blocking(conn.get(), true)) return plimbar::unexpected(errno_text(errno));
  if (auto t = set_instance_timeouts(conn.get()); !t) return plimbar::unexpected(t.error());
  std::string error;
  if (!send_message(conn.get(), {InstanceMessage::Kind::Hello, primary_pid}, error)) {
    return plimbar::unexpected(error);
  }
  InstanceLineReader reader(conn.get());
  auto focus = reader.read_message();
  if (!focus) return plimbar::unexpected(focus.error());
  if (focus->kind != InstanceMessage::Kind::Focus) {
    return plimbar::unexpected(std::string("expected FOCUS"));
  }
  // OK carries no pid, so the 0 is only a filler.
  if (!send_message(conn.get(), {InstanceMessage::Kind::Ok, 0}, error)) {
    return plimbar::unexpected(error);
  }
  return focus->pid;
}

GuardOutcome single_instance_guard() {
  return single_instance_guard_at(instance_socket_path());
}

// Decides the role of this launch. The outcome starts as Unguarded, so each plain "return out"
// before the bind means the program runs without a guard; no failure here stops the start-up.
// Without a path nothing is tried.
GuardOutcome single_instance_guard_at(const std::optional<fs::path>& path) {
  GuardOutcome out;
  if (!path) return out;
  const auto own_pid = static_cast<std::uint32_t>(getpid());
  // Ends the guard for a launch that found a primary. It reports Exit even when the handshake
  // fails, because acquire only logs that.
  auto hand_over = [&](UniqueFd stream) {
    single_instance_acquire(std::move(stream), own_pid);
    out.kind = GuardOutcome::Kind::Exit;
    return std::move(out);
  };

  // Stays in scope through the probe, unlink and bind, so a lock that was gained covers all three.
  // It moves into the listener on success and is released on the other returns.
  UniqueFd lock;
  LockState state = lock_beside(*path, lock);
  if (state == LockState::Busy) {
    // Another process holds the lock: a primary, or a launch that is about to listen. Wait
    // for it to answer, within the same 2 s a handshake may take.
    auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    // Refused and Absent both mean "not listening yet" here, so they poll again; only Connected
    // and Failed end the wait early. The deadline is tested after the probe, so at least one probe
    // is made. With pauses of 50 ms, 2 s allows about 40 rounds.
    for (;;) {
      InstanceProbe probe = probe_instance_socket(*path);
      if (probe.kind == InstanceProbe::Kind::Connected) return hand_over(std::move(probe.stream));
      if (probe.kind == InstanceProbe::Kind::Failed) {
        runtime::log_warn(kTarget, "single-instance probe failed; running unguarded",
                          {{"error", probe.error}});
        return out;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    runtime::log_warn(kTarget, "single-instance socket busy but unresponsive; running unguarded");
    return out;
  }

  InstanceProbe probe = probe_instance_socket(*path);
  switch (probe.kind) {
    case InstanceProbe::Kind::Connected:
      return hand_over(std::move(probe.stream));
    case InstanceProbe::Kind::Failed:
      runtime::log_warn(kTarget, "single-instance probe failed; running unguarded",
                        {{"error", probe.error}});
      return out;
    case InstanceProbe::Kind::Refused:
      runtime::log_info(kTarget, "reclaiming stale single-instance socket",
                        {{"path", path->string()}});
      // bind fails with EADDRINUSE while the old file exists, so it has to go first. ENOENT is
      // fine, since the file is then already gone.
      if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        runtime::log_warn(kTarget, "failed to remove stale socket; running unguarded",
                          {{"error", errno_text(errno)}});
        return out;
      }
      break;
    case InstanceProbe::Kind::Absent:
      break;
  }
  auto bound = bind_socket(*path);
  if (bound) {
    out.kind = GuardOutcome::Kind::Listening;
    out.listener.emplace(std::move(*bound), *path, std::move(lock));
    return out;
  }
  // The path was taken between the probe and the bind. One more probe tells a live primary, which
  // gets the hand-over, from a socket that doesn't answer.
  if (bound.error().code == EADDRINUSE) {
    InstanceProbe again = probe_instance_socket(*path);
    if (again.kind == InstanceProbe::Kind::Connected) return hand_over(std::move(again.stream));
    runtime::log_warn(kTarget, "single-instance socket busy but unresponsive; running unguarded");
    return out;
  }
  runtime::log_warn(kTarget, "failed to bind single-instance socket; running unguarded",
                    {{"error", bound.error().text}});
  return out;
}

void store_pending_listener(InstanceListener listener) {
  // Declared before the lock so that it is destroyed after the unlock: the clean-up of a replaced
  // listener then runs outside the mutex.
  std::optional<InstanceListener> old;
  std::lock_guard lock(g_pending_mutex);
  old = std::move(g_pending);
  g_pending.emplace(std::move(listener));
}

std::optional<InstanceListener> take_pending_listener() {
  std::lock_guard lock(g_pending_mutex);
  std::optional<InstanceListener> out = std::move(g_pending);
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset, a second
  // call would return a hollow listener instead of nullopt.
  g_pending.reset();
  return out;
}

// Hands the path to one caller only; later calls get nullopt until the slot is filled again.
std::optional<fs::path> take_active_socket_path() {
  std::lock_guard lock(g_active_mutex);
  std::optional<fs::path> out = std::move(g_active);
  g_active.reset();
  return out;
}

}  // namespace plimbar::single_instance
