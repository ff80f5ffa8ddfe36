// The socket and the lock beside it: descriptors, the socket's path, probing a running
// primary, binding and the listener that removes its file.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "single_instance/instance_detail.hpp"
#include "single_instance/single_instance.hpp"

namespace plimbar::single_instance {
namespace fs = std::filesystem;

namespace {

// Compares element by element, so "/run//a.sock" equals "/run/a.sock". Links and ".." are not
// resolved, and paths of different length are unequal.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  const std::string& s = path.native();
  // The >= keeps one byte for the closing NUL: with the 108 bytes of Linux the longest path is
  // 107. An embedded NUL would silently shorten the path, so it is refused. addr is untouched on
  // failure.
  if (s.size() >= sizeof(addr.sun_path) || s.find('\0') != std::string::npos) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

namespace detail {

std::string errno_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// The peer must run under our own user id.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Works at both ends of a connection, for the listener and for the probe. If the credentials
  // can't be read, the peer counts as a stranger.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

bool set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // Changes just the one bit and keeps the other status flags as read.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// `lock` is replaced only when the result is Held. flock belongs to the open descriptor, so the
// kernel drops it when the process dies; a leftover lock file therefore doesn't mean a running
// primary.
LockState lock_beside(const fs::path& socket_path, UniqueFd& lock) {
  std::error_code ec;
  // The error is ignored here because a missing folder makes the open below fail, which gives
  // Unavailable.
  if (socket_path.has_parent_path()) fs::create_directories(socket_path.parent_path(), ec);
  fs::path lock_path = socket_path;
  // Appends to the name without a separator: "instance.sock" becomes "instance.sock.lock".
  lock_path += ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return LockState::Unavailable;
  UniqueFd owned(fd);
  // LOCK_NB returns at once instead of waiting for the holder, which may run for hours. Only
  // EWOULDBLOCK proves that there is a holder.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? LockState::Busy : LockState::Unavailable;
  }
  lock = std::move(owned);
  return LockState::Held;
}

// Doesn't remove an existing file: bind then fails with EADDRINUSE, so callers clear a stale
// socket beforehand.
plimbar::expected<UniqueFd, BindError> bind_socket(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return plimbar::unexpected(BindError{ec.value(), errno_text(ec.value())});
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return plimbar::unexpected(BindError{errno, errno_text(errno)});
  UniqueFd sock(fd);
  sockaddr_un addr{};
  if (!fill_address(path, addr))
    return plimbar::unexpected(BindError{EINVAL, "invalid socket path"});
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return plimbar::unexpected(BindError{errno, errno_text(errno)});
  }
  return sock;
}

}  // namespace detail

using namespace detail;

// Tries the runtime folder, or the data folder if there is none, then the temporary folder, and
// gives nothing if both names are too long. Lengths are counted in bytes, as the socket address
// needs. For uid 1000 the fallback is "plimbar-instance-1000.sock".
std::optional<fs::path> instance_socket_path_for(const std::optional<runtime::ProductDirs>& dirs,
                                                 const fs::path& temp_dir, unsigned uid) {
  if (!dirs) return std::nullopt;
  fs::path base = dirs->runtime_dir ? *dirs->runtime_dir : dirs->data_dir;
  fs::path candidate = base / "instance.sock";
  if (candidate.native().size() <= kMaxSocketPathBytes) return candidate;
  // The shared temporary folder holds every user's file: the name carries the user id.
  candidate = temp_dir / fmt::format("plimbar-instance-{}.sock", uid);
  if (candidate.native().size() <= kMaxSocketPathBytes) return candidate;
  return std::nullopt;
}

std::optional<fs::path> instance_socket_path() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. It matters only for the fallback name, where launches must
  // agree on it to find each other.
  fs::path temp = (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
  return instance_socket_path_for(runtime::project_dirs(), temp, getuid());
}

InstanceListener::InstanceListener(UniqueFd socket, fs::path path, UniqueFd lock)
    : socket_(std::move(socket)), path_(std::move(path)), lock_(std::move(lock)) {}

InstanceListener& InstanceListener::operator=(InstanceListener&& o) noexcept {
  // Without this test, self-assignment would close the listener's own socket and delete its file.
  // Otherwise the old socket is cleaned up before its members are replaced.
  if (this != &o) {
    clean_up();
    socket_ = std::move(o.socket_);
    path_ = std::move(o.path_);
    lock_ = std::move(o.lock_);
  }
  return *this;
}

InstanceListener::~InstanceListener() {
  clean_up();
}

void InstanceListener::clean_up() {
  // Stops a listener that has given its socket away from deleting the file the new owner serves.
  if (!socket_) return;
  ::unlink(path_.c_str());
  {
    std::lock_guard lock(g_active_mutex);
    // Cleared only if it still names this listener's path, so another listener's entry survives.
    if (g_active && same_path(*g_active, path_)) g_active.reset();
  }
  socket_ = UniqueFd();
  lock_ = UniqueFd();  // the lock goes last, after the file is gone
}

// Error paths fill in `error` and leave `kind` at its initial value. Until the stream is moved
// into the result, `sock` closes the descriptor on each return.
InstanceProbe probe_instance_socket(const fs::path& path) {
  InstanceProbe probe;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    probe.error = errno_text(errno);
    return probe;
  }
  UniqueFd sock(fd);
  sockaddr_un addr{};
  if (!fill_address(path, addr)) {
    probe.error = "invalid socket path";
    return probe;
  }
  // Non-blocking with a deadline: a primary whose backlog is full must not hold us forever.
  auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    // On a non-blocking Unix socket EAGAIN means a full backlog, not a connection under way, so
    // connect itself is repeated every 20 ms until the two seconds are over.
    if (err == EAGAIN && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // The wait is clamped at 0 because a negative timeout would make poll wait forever. Being
      // writable doesn't prove success; SO_ERROR holds the outcome.
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) == 1 &&
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
        break;
      }
      err = soerr != 0 ? soerr : ETIMEDOUT;
    }
    // Callers depend on this distinction: Refused leaves a dead file to remove, while Absent
    // leaves the path free to bind.
    if (err == ECONNREFUSED) {
      probe.kind = InstanceProbe::Kind::Refused;
    } else if (err == ENOENT) {
      probe.kind = InstanceProbe::Kind::Absent;
    } else {
      probe.error = errno_text(err == EAGAIN ? ETIMEDOUT : err);
    }
    return probe;
  }
  if (!peer_is_same_user(fd)) {
    probe.error = errno_text(EACCES);
    return probe;
  }
  // The handshake timeouts act on blocking calls only, so the stream is switched back before it is
  // handed out.
  set_blocking(fd, true);
  probe.kind = InstanceProbe::Kind::Connected;
  probe.stream = std::move(sock);
  return probe;
}

// Takes no lock and makes no probe; the empty UniqueFd means that clean-up has only the socket and
// its file to release.
plimbar::expected<InstanceListener, BindError> bind_instance_socket(const fs::path& path) {
  auto sock = bind_socket(path);
  if (!sock) return plimbar::unexpected(sock.error());
  return InstanceListener(std::move(*sock), path, UniqueFd());
}

// The two seconds limit each single receive or send. An expired receive fails with EAGAIN, which
// read_message reports as a timeout.
plimbar::expected<void, std::string> set_instance_timeouts(int fd) {
  timeval tv{static_cast<time_t>(kHandshakeTimeout.count()), 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return plimbar::unexpected(errno_text(errno));
  }
  return {};
}

}  // namespace plimbar::single_instance
