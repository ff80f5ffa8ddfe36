// The listener half: a thread that answers later launches while the window runs.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runtime/logging.hpp"
#include "single_instance/instance_detail.hpp"
#include "single_instance/single_instance.hpp"

namespace plimbar::single_instance {

using namespace detail;

namespace {

// The listener's own way to a socket when start-up left none: the same probe, its own events
// and never a handshake. None means staying idle.
std::optional<InstanceListener> acquire_for_serving() {
  auto path = instance_socket_path();
  if (!path) return std::nullopt;
  UniqueFd lock;
  // Only Busy stops the start here. With Unavailable the probe alone decides, and the listener is
  // built with an empty lock.
  LockState state = lock_beside(*path, lock);
  InstanceProbe probe = probe_instance_socket(*path);
  if (state == LockState::Busy || probe.kind == InstanceProbe::Kind::Connected) {
    runtime::log_warn(kTarget,
                      "another instance already owns the single-instance socket; this one stays "
                      "unguarded");
    return std::nullopt;
  }
  if (probe.kind == InstanceProbe::Kind::Failed) {
    runtime::log_warn(kTarget, "single-instance probe failed", {{"error", probe.error}});
    return std::nullopt;
  }
  // Refused means that a socket file is there but nobody listens on it. bind fails on an existing
  // path, so the file has to go first; ENOENT is fine because it is then already gone.
  if (probe.kind == InstanceProbe::Kind::Refused && ::unlink(path->c_str()) != 0 &&
      errno != ENOENT) {
    return std::nullopt;
  }
  auto bound = bind_socket(*path);
  if (!bound) {
    runtime::log_warn(kTarget, "failed to bind single-instance socket",
                      {{"error", bound.error().text}});
    return std::nullopt;
  }
  // The lock moves into the listener and so lasts as long as it does. On the earlier returns it is
  // released when this function ends.
  return InstanceListener(std::move(*bound), *path, std::move(lock));
}

}  // namespace

// With no listener to be had, the object stays idle: no thread runs and on_focus is never called.
InstanceServer::InstanceServer(std::function<bool()> on_focus) : on_focus_(std::move(on_focus)) {
  std::optional<InstanceListener> listener = take_pending_listener();
  if (!listener) listener = acquire_for_serving();
  if (!listener) return;
  // Made before the thread starts, since run polls it and the destructor writes to it to end that
  // poll.
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    runtime::log_warn(kTarget, "single-instance listener could not join the runtime",
                      {{"error", errno_text(errno)}});
    return;  // the listener is dropped here, with its file
  }
  {
    std::lock_guard lock(g_active_mutex);
    g_active = listener->path();
  }
  runtime::log_debug(kTarget, "single-instance listener active",
                     {{"path", listener->path().string()}});
  // Set before the thread exists, because run clears it on leaving; setting it afterwards could
  // overwrite that.
  serving_ = true;
  thread_ = std::thread([this, l = std::move(*listener)]() mutable { run(std::move(l)); });
}

// Joins before the members that run uses are destroyed. Since on_focus_ runs on the joined thread,
// it must not destroy the server itself.
InstanceServer::~InstanceServer() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

// Owns the listener by value, so leaving the loop for whatever reason also removes the socket file
// and frees the lock.
void InstanceServer::run(InstanceListener listener) {
  const auto own_pid = static_cast<std::uint32_t>(getpid());
  for (;;) {
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the listening socket, so once a stop is requested no waiting launch is
    // accepted.
    if (fds[1].revents != 0) break;
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      runtime::log_warn(kTarget, "single-instance accept failed", {{"error", errno_text(errno)}});
      // After a failure such as running out of descriptors the connection stays pending and poll
      // would return at once. Waiting up to 200 ms on the wake descriptor avoids a busy loop and
      // still notices a stop.
      pollfd stop{wake_.get(), POLLIN, 0};
      if (::poll(&stop, 1, 200) > 0) break;
      continue;
    }
    UniqueFd conn(fd);
    if (!peer_is_same_user(fd)) {
      runtime::log_warn(kTarget, "single-instance handshake failed",
                        {{"error", errno_text(EACCES)}});
      continue;
    }
    // One handshake at a time; later launches wait in the listen backlog.
    auto client = serve_instance_client(std::move(conn), own_pid);
    // A failed handshake costs only this client; conn was handed over, and the loop goes on to the
    // next one.
    if (!client) {
      runtime::log_warn(kTarget, "single-instance handshake failed", {{"error", client.error()}});
      continue;
    }
    runtime::log_info(kTarget, "another launch asked for focus",
                      {{"client_pid", std::to_string(*client)}});
    // A false result means that nobody wants focus requests any more, and it ends the listener for
    // good.
    if (!on_focus_()) break;
  }
  serving_ = false;
}

}  // namespace plimbar::single_instance
