#include "single_instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "runtime/logging.hpp"

namespace plimbar {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "plimbar::single_instance";
constexpr std::chrono::seconds kHandshakeTimeout{2};

std::string errno_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::mutex g_pending_mutex;
std::optional<InstanceListener> g_pending;
std::mutex g_active_mutex;
std::optional<fs::path> g_active;

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  const std::string& s = path.native();
  if (s.size() >= sizeof(addr.sun_path) || s.find('\0') != std::string::npos) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// The peer must run under our own user id.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

bool set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

bool write_all(int fd, std::string_view data, std::string& error) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

// The lock beside the socket: held by the primary for as long as it listens.
enum class LockState { Held, Busy, Unavailable };
LockState lock_beside(const fs::path& socket_path, UniqueFd& lock) {
  std::error_code ec;
  if (socket_path.has_parent_path()) fs::create_directories(socket_path.parent_path(), ec);
  fs::path lock_path = socket_path;
  lock_path += ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return LockState::Unavailable;
  UniqueFd owned(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? LockState::Busy : LockState::Unavailable;
  }
  lock = std::move(owned);
  return LockState::Held;
}

std::string quoted_line(std::string_view line) {
  std::string out = "\"";
  for (unsigned char c : line) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Splits valid UTF-8 at Unicode white space; none when the bytes are not UTF-8.
std::optional<std::vector<std::string>> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = b0 < 0x80                    ? 1
                 : (b0 >= 0xC2 && b0 <= 0xDF) ? 2
                 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                              : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return std::nullopt;
    }
    if (is_white(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<std::uint32_t> parse_pid(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<fs::path> instance_socket_path_for(const std::optional<util::ProductDirs>& dirs,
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
  fs::path temp = (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
  return instance_socket_path_for(util::project_dirs(), temp, getuid());
}

std::string format_instance_message(const InstanceMessage& m) {
  switch (m.kind) {
    case InstanceMessage::Kind::Hello:
      return fmt::format("HELLO {}\n", m.pid);
    case InstanceMessage::Kind::Focus:
      return fmt::format("FOCUS {}\n", m.pid);
    case InstanceMessage::Kind::Ok:
      break;
  }
  return "OK\n";
}

std::string instance_message_debug(const InstanceMessage& m) {
  switch (m.kind) {
    case InstanceMessage::Kind::Hello:
      return fmt::format("Hello {{ pid: {} }}", m.pid);
    case InstanceMessage::Kind::Focus:
      return fmt::format("Focus {{ pid: {} }}", m.pid);
    case InstanceMessage::Kind::Ok:
      break;
  }
  return "Ok";
}

plimbar::expected<InstanceMessage, std::string> InstanceLineReader::read_message() {
  // One line, up to and including "\n", or what is left at the end of the stream. A peer
  // that sends more than a short line without a break is not one of ours.
  size_t nl;
  while ((nl = buffer_.find('\n')) == std::string::npos && buffer_.size() < kMaxInstanceLineBytes) {
    char buf[kMaxInstanceLineBytes];
    ssize_t n = ::recv(fd_, buf, kMaxInstanceLineBytes - buffer_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return plimbar::unexpected(std::string("timed out waiting for the other instance"));
      }
      return plimbar::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    buffer_.append(buf, static_cast<size_t>(n));
  }
  if (buffer_.empty()) return plimbar::unexpected(std::string("peer closed"));
  size_t take = nl == std::string::npos ? buffer_.size() : nl + 1;
  std::string line = buffer_.substr(0, take);
  buffer_.erase(0, take);
  auto words = split_words(line);
  if (!words) return plimbar::unexpected(std::string("stream did not contain valid UTF-8"));
  const auto& w = *words;
  if (nl != std::string::npos || line.size() < kMaxInstanceLineBytes) {
    if (w.size() == 2 && (w[0] == "HELLO" || w[0] == "FOCUS")) {
      if (auto pid = parse_pid(w[1])) {
        return InstanceMessage{
            w[0] == "HELLO" ? InstanceMessage::Kind::Hello : InstanceMessage::Kind::Focus, *pid};
      }
    } else if (w.size() == 1 && w[0] == "OK") {
      return InstanceMessage{InstanceMessage::Kind::Ok, 0};
    }
  }
  return plimbar::unexpected("bad message " + quoted_line(line));
}

InstanceListener::InstanceListener(UniqueFd socket, fs::path path, UniqueFd lock)
    : socket_(std::move(socket)), path_(std::move(path)), lock_(std::move(lock)) {}

InstanceListener& InstanceListener::operator=(InstanceListener&& o) noexcept {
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
  if (!socket_) return;
  ::unlink(path_.c_str());
  {
    std::lock_guard lock(g_active_mutex);
    if (g_active && same_path(*g_active, path_)) g_active.reset();
  }
  socket_ = UniqueFd();
  lock_ = UniqueFd();  // the lock goes last, after the file is gone
}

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
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) == 1 &&
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
        break;
      }
      err = soerr != 0 ? soerr : ETIMEDOUT;
    }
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
  set_blocking(fd, true);
  probe.kind = InstanceProbe::Kind::Connected;
  probe.stream = std::move(sock);
  return probe;
}

namespace {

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

}  // namespace

plimbar::expected<InstanceListener, BindError> bind_instance_socket(const fs::path& path) {
  auto sock = bind_socket(path);
  if (!sock) return plimbar::unexpected(sock.error());
  return InstanceListener(std::move(*sock), path, UniqueFd());
}

plimbar::expected<void, std::string> set_instance_timeouts(int fd) {
  timeval tv{static_cast<time_t>(kHandshakeTimeout.count()), 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return plimbar::unexpected(errno_text(errno));
  }
  return {};
}

void single_instance_acquire(UniqueFd stream, std::uint32_t own_pid) {
  auto handshake = [&]() -> plimbar::expected<std::uint32_t, std::string> {
    if (auto t = set_instance_timeouts(stream.get()); !t) return plimbar::unexpected(t.error());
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
    app::log_info(kTarget, "another instance is running; asked it to focus",
                  {{"primary_pid", std::to_string(*result)}});
  } else {
    app::log_warn(kTarget, "single-instance handshake failed; exiting anyway",
                  {{"error", result.error()}});
  }
}

plimbar::expected<std::uint32_t, std::string> serve_instance_client(UniqueFd conn,
                                                                    std::uint32_t primary_pid) {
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
  if (!send_message(conn.get(), {InstanceMessage::Kind::Ok, 0}, error)) {
    return plimbar::unexpected(error);
  }
  return focus->pid;
}

GuardOutcome single_instance_guard() {
  return single_instance_guard_at(instance_socket_path());
}

GuardOutcome single_instance_guard_at(const std::optional<fs::path>& path) {
  GuardOutcome out;
  if (!path) return out;
  const auto own_pid = static_cast<std::uint32_t>(getpid());
  auto hand_over = [&](UniqueFd stream) {
    single_instance_acquire(std::move(stream), own_pid);
    out.kind = GuardOutcome::Kind::Exit;
    return std::move(out);
  };

  UniqueFd lock;
  LockState state = lock_beside(*path, lock);
  if (state == LockState::Busy) {
    // Another process holds the lock: a primary, or a launch that is about to listen. Wait
    // for it to answer, within the same 2 s a handshake may take.
    auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    for (;;) {
      InstanceProbe probe = probe_instance_socket(*path);
      if (probe.kind == InstanceProbe::Kind::Connected) return hand_over(std::move(probe.stream));
      if (probe.kind == InstanceProbe::Kind::Failed) {
        app::log_warn(kTarget, "single-instance probe failed; running unguarded",
                      {{"error", probe.error}});
        return out;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    app::log_warn(kTarget, "single-instance socket busy but unresponsive; running unguarded");
    return out;
  }

  InstanceProbe probe = probe_instance_socket(*path);
  switch (probe.kind) {
    case InstanceProbe::Kind::Connected:
      return hand_over(std::move(probe.stream));
    case InstanceProbe::Kind::Failed:
      app::log_warn(kTarget, "single-instance probe failed; running unguarded",
                    {{"error", probe.error}});
      return out;
    case InstanceProbe::Kind::Refused:
      app::log_info(kTarget, "reclaiming stale single-instance socket", {{"path", path->string()}});
      if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        app::log_warn(kTarget, "failed to remove stale socket; running unguarded",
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
  if (bound.error().code == EADDRINUSE) {
    InstanceProbe again = probe_instance_socket(*path);
    if (again.kind == InstanceProbe::Kind::Connected) return hand_over(std::move(again.stream));
    app::log_warn(kTarget, "single-instance socket busy but unresponsive; running unguarded");
    return out;
  }
  app::log_warn(kTarget, "failed to bind single-instance socket; running unguarded",
                {{"error", bound.error().text}});
  return out;
}

void store_pending_listener(InstanceListener listener) {
  std::optional<InstanceListener> old;
  std::lock_guard lock(g_pending_mutex);
  old = std::move(g_pending);
  g_pending.emplace(std::move(listener));
}

std::optional<InstanceListener> take_pending_listener() {
  std::lock_guard lock(g_pending_mutex);
  std::optional<InstanceListener> out = std::move(g_pending);
  g_pending.reset();
  return out;
}

std::optional<fs::path> take_active_socket_path() {
  std::lock_guard lock(g_active_mutex);
  std::optional<fs::path> out = std::move(g_active);
  g_active.reset();
  return out;
}

// ---- Listener half ------------------------------------------------------------------------

namespace {

// The listener's own way to a socket when start-up left none: the same probe, its own events
// and never a handshake. None means staying idle.
std::optional<InstanceListener> acquire_for_serving() {
  auto path = instance_socket_path();
  if (!path) return std::nullopt;
  UniqueFd lock;
  LockState state = lock_beside(*path, lock);
  InstanceProbe probe = probe_instance_socket(*path);
  if (state == LockState::Busy || probe.kind == InstanceProbe::Kind::Connected) {
    app::log_warn(kTarget,
                  "another instance already owns the single-instance socket; this one stays "
                  "unguarded");
    return std::nullopt;
  }
  if (probe.kind == InstanceProbe::Kind::Failed) {
    app::log_warn(kTarget, "single-instance probe failed", {{"error", probe.error}});
    return std::nullopt;
  }
  if (probe.kind == InstanceProbe::Kind::Refused && ::unlink(path->c_str()) != 0 &&
      errno != ENOENT) {
    return std::nullopt;
  }
  auto bound = bind_socket(*path);
  if (!bound) {
    app::log_warn(kTarget, "failed to bind single-instance socket",
                  {{"error", bound.error().text}});
    return std::nullopt;
  }
  return InstanceListener(std::move(*bound), *path, std::move(lock));
}

}  // namespace

InstanceServer::InstanceServer(std::function<bool()> on_focus) : on_focus_(std::move(on_focus)) {
  std::optional<InstanceListener> listener = take_pending_listener();
  if (!listener) listener = acquire_for_serving();
  if (!listener) return;
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    app::log_warn(kTarget, "single-instance listener could not join the runtime",
                  {{"error", errno_text(errno)}});
    return;  // the listener is dropped here, with its file
  }
  {
    std::lock_guard lock(g_active_mutex);
    g_active = listener->path();
  }
  app::log_debug(kTarget, "single-instance listener active", {{"path", listener->path().string()}});
  serving_ = true;
  thread_ = std::thread([this, l = std::move(*listener)]() mutable { run(std::move(l)); });
}

InstanceServer::~InstanceServer() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

void InstanceServer::run(InstanceListener listener) {
  const auto own_pid = static_cast<std::uint32_t>(getpid());
  for (;;) {
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      app::log_warn(kTarget, "single-instance accept failed", {{"error", errno_text(errno)}});
      pollfd stop{wake_.get(), POLLIN, 0};
      if (::poll(&stop, 1, 200) > 0) break;
      continue;
    }
    UniqueFd conn(fd);
    if (!peer_is_same_user(fd)) {
      app::log_warn(kTarget, "single-instance handshake failed", {{"error", errno_text(EACCES)}});
      continue;
    }
    // One handshake at a time; later launches wait in the listen backlog.
    auto client = serve_instance_client(std::move(conn), own_pid);
    if (!client) {
      app::log_warn(kTarget, "single-instance handshake failed", {{"error", client.error()}});
      continue;
    }
    app::log_info(kTarget, "another launch asked for focus",
                  {{"client_pid", std::to_string(*client)}});
    if (!on_focus_()) break;
  }
  serving_ = false;
}

}  // namespace plimbar
