// Plugin processes: start, handshake, calls, restart, reaping and shutdown.
#include "plugin_host/plugin_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <plimbar/utf8.hpp>

#include <plugin_protocol/spawner.hpp>

#include "plugin_host/cancel_flag.hpp"
#include "plugin_host/host_log.hpp"

namespace pp = plugin_protocol;
using Clock = std::chrono::steady_clock;

namespace plugin_host {
namespace {

constexpr std::string_view TARGET = "plugin_host";
constexpr std::size_t PROGRESS_TEXT_LIMIT = 256;

// Shared by the whole process, so two hosts that spawn at the same moment still get different
// socket names.
std::atomic<std::uint64_t> socket_counter{0};

// Changes signal handling for the whole process, once, however many threads call it. The
// PluginHosts constructor calls it and so does spawn, which covers a PluginHost made without a
// PluginHosts.
void ignore_sigpipe_once() {
  static std::once_flag once;
  // A plugin that goes away while we write to its socket or stdin must give an error.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The time-out applies to a single read or write on the socket, not to an exchange as a whole.
// 1500 ms becomes 1 s plus 500000 microseconds.
void set_timeouts(int fd, milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;  // zero would mean no time-out
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string quoted(const std::string& s) {
  return s.empty() ? "None" : "\"" + s + "\"";
}

// Loops because write may take only part of the data. With SIGPIPE ignored, a reader that has gone
// shows up here as an error and not as a signal that ends the program.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the plugin is gone; its connection wait fails on its own
    done += static_cast<std::size_t>(n);
  }
}

// Whether a failed read or write of one message means the time-out ran out. The socket's
// own time-out ends the wait with EAGAIN (EWOULDBLOCK); the kernel counts it in clock ticks, so the
// elapsed time alone may fall a hair short of the time-out.
bool ran_out(const pp::WireError& e, Clock::time_point since, milliseconds timeout) {
  if (e.kind == pp::WireError::Kind::Io && e.os_error == EAGAIN) return true;
  return Clock::now() - since >= timeout;
}

// The first text of a request that is not UTF-8, as the error of the call. Every Text on
// the wire must be UTF-8: the plugin would refuse the whole message and drop the
// connection, so such a request is never sent. Passwords are named, never shown.
std::optional<VfsError> invalid_text(const pp::Op& op) {
  // Holds the first bad text. Once it is set, check returns at once, so a later field cannot
  // replace it.
  std::optional<VfsError> bad;
  auto check = [&](std::string_view what, const std::string& text, bool show = true) {
    if (bad || plimbar::is_valid_utf8(text)) return;
    std::string message = std::string(what) + " is not valid UTF-8";
    if (show) message += ": " + plimbar::utf8_lossy(text, plimbar::Utf8Replace::Byte);
    bad = VfsError::unsupported(std::move(message));
  };
  std::visit(
      [&](const auto& o) {
        // Each test asks at compile time whether this request type has the field, so one visitor
        // serves them all. Text in a field with a name not listed here goes out unchecked, so a
        // new kind of field needs its own line.
        if constexpr (requires { o.path; }) check("path", o.path);
        if constexpr (requires { o.from; }) check("path", o.from);
        if constexpr (requires { o.to; }) check("path", o.to);
        if constexpr (requires { o.local_path; }) check("local path", o.local_path);
        if constexpr (requires { o.target; }) check("path", o.target);
        if constexpr (requires { o.file_path; }) check("path", o.file_path);
        if constexpr (requires { o.input_segment; }) check("segment name", o.input_segment);
        if constexpr (requires { o.output_segment; }) check("segment name", o.output_segment);
        if constexpr (requires { o.password; }) check("password", o.password, false);
        if constexpr (requires { o.entries; })
          for (const auto& e : o.entries) {
            check("local path", e.local_path);
            check("archive name", e.archive_name);
          }
      },
      op);
  return bad;
}

// A code of 0 means there is no errno to pass on, so the message is used instead.
VfsError spawn_error(const pp::SpawnError& e) {
  return e.code != 0 ? VfsError::io(e.code) : VfsError::io_message(e.message);
}

}  // namespace

// Returns a listening descriptor that the caller must close, or the errno. The name is in Linux's
// abstract namespace: there is no file to remove, and closing the socket frees it.
plimbar::expected<int, int> listen_abstract(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return plimbar::unexpected(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which marks the name as abstract, so the copy starts at
  // index 1.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // An abstract name has no terminator; the length alone says where it ends. Passing sizeof addr
  // would make the trailing zeros part of the name. A name of 21 characters gives 2 + 1 + 21 = 24.
  const auto len = static_cast<socklen_t>(sizeof(addr.sun_family) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return plimbar::unexpected(err);
  }
  return fd;
}

// Waits until the process pid itself connects. stream is set only on Accepted and error only on
// Failed. A connection from another process is closed and the wait goes on towards the same
// deadline, so strangers cannot extend it.
AcceptOutcome accept_from(int listen_fd, pid_t pid, Clock::time_point deadline, int& stream,
                          int& error) {
  for (;;) {
    // The cast rounds down, so less than one whole millisecond left counts as timed out.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return AcceptOutcome::TimedOut;
    pollfd p{listen_fd, POLLIN, 0};
    // The cap keeps the value within an int. A wait of 150 s is made of polls of 60, 60 and 30 s;
    // a poll that ends empty goes back to the deadline check.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      error = errno;
      return AcceptOutcome::Failed;
    }
    if (rc == 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors concern this one attempt and not the listener, so the wait continues.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      error = errno;
      return AcceptOutcome::Failed;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the pid of the connecting process. A helper started by the plugin has a
    // different pid and is turned away.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == pid) {
      stream = fd;
      return AcceptOutcome::Accepted;
    }
    ::close(fd);  // somebody else found the name first
  }
}

// Reads the counter without advancing it, so a spawn on another thread may take this number first.
std::uint64_t next_plugin_socket_number() {
  return socket_counter.load();
}

// Gives "2s" for 2000, "250ms" for 250 and "2.05s" for 2050.
std::string duration_text(milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  // Without the padding, 2050 ms would read as 2.5 s: the remainder 50 has to become "050" before
  // its trailing zero is cut.
  frac.insert(0, 3 - frac.size(), '0');
  // Stops before frac is empty: multiples of 1000 have returned above, so at least one digit is
  // not zero.
  while (frac.back() == '0')
    frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

milliseconds op_timeout(const pp::Op& op, const PluginTimeouts& t) {
  // The case numbers are positions in the pp::Op variant. Inserting or reordering alternatives
  // there changes which requests get the quick time-out, without a compile error. One added at the
  // end gets the slow time-out.
  switch (op.index()) {
    case 0:
    case 7:
    case 11:
    case 14:
    case 15:
    case 17:
    case 18:
    case 21:
      return t.quick;
    default:
      return t.slow;
  }
}

// Sends one request and reads until its response arrives. The error says just whether time ran
// out: call then kills the plugin, and otherwise takes the connection for lost and may try once
// more.
plimbar::expected<pp::Reply, ExchangeError> exchange_request(int stream, std::uint64_t id,
                                                             const pp::Op& op,
                                                             const ProgressCallback& progress,
                                                             milliseconds timeout,
                                                             std::uint64_t max_progress) {
  set_timeouts(stream, timeout);
  const auto start = Clock::now();
  if (auto w = pp::write_message(stream, pp::Request{id, op}); !w)
    return plimbar::unexpected(ExchangeError{ran_out(w.error(), start, timeout)});
  // Limits the progress messages of one request. Each of them restarts the read time-out, so
  // without a limit a plugin could hold the caller for ever. With a limit of 2, the third message
  // ends the exchange.
  std::uint64_t budget = max_progress;
  for (;;) {
    const auto read_start = Clock::now();
    auto got = pp::read_plugin_message(stream);
    if (!got) return plimbar::unexpected(ExchangeError{ran_out(got.error(), read_start, timeout)});
    if (std::holds_alternative<pp::EndOfStream>(*got))
      return plimbar::unexpected(ExchangeError{false});
    auto& message = std::get<pp::WireMessage>(*got);
    if (auto* p = std::get_if<pp::Progress>(&message)) {
      // Reported as a time-out so that call closes the plugin and does not send the request again.
      if (budget == 0) return plimbar::unexpected(ExchangeError{true});
      --budget;
      // Progress for another id uses up budget too, but is not shown to the caller.
      if (progress && p->id == id)
        progress(ProgressReport{truncate_with_ellipsis(p->message, PROGRESS_TEXT_LIMIT), p->done});
      continue;
    }
    if (auto* r = std::get_if<pp::Response>(&message); r && r->id == id) return std::move(r->reply);
    return plimbar::unexpected(ExchangeError{false});  // a foreign id, a Hello or a Request
  }
}

PluginHost::PluginHost(std::string exe, std::vector<std::string> args,
                       std::vector<std::string> secret_values, PluginTimeouts timeouts)
    : exe_(std::move(exe)),
      args_(std::move(args)),
      secret_values_(std::move(secret_values)),
      timeouts_(timeouts),
      last_used_(Clock::now()) {}

PluginHost::~PluginHost() {
  shutdown();
  std::lock_guard lock(kill_mutex_);
  if (kill_pidfd_ >= 0) ::close(kill_pidfd_);
}

// caps_, the password, last_used_ and the override have mutexes of their own, because call holds
// connection_mutex_ for a whole exchange and a reader would otherwise wait for the plugin.
Caps PluginHost::caps() const {
  std::lock_guard lock(caps_mutex_);
  return caps_;
}
void PluginHost::set_caps(Caps caps) {
  std::lock_guard lock(caps_mutex_);
  caps_ = caps;
}
std::optional<std::string> PluginHost::remembered_password() const {
  std::lock_guard lock(password_mutex_);
  return remembered_password_;
}
void PluginHost::set_remembered_password(std::optional<std::string> password) {
  std::lock_guard lock(password_mutex_);
  remembered_password_ = std::move(password);
}
Clock::time_point PluginHost::last_used() const {
  std::lock_guard lock(last_used_mutex_);
  return last_used_;
}
void PluginHost::set_request_timeout_override(std::optional<milliseconds> timeout) {
  std::lock_guard lock(override_mutex_);
  override_ = timeout;
}

std::string PluginHost::exe_file_name() const {
  return std::filesystem::path(exe_).filename().string();
}

// Keeps a duplicate of the pidfd so that shutdown can kill the process from another thread while
// call holds connection_mutex_. The duplicate belongs to the host and stays valid after the
// connection closes its own. Without a pidfd it is -1 and shutdown sends no signal.
void PluginHost::arm_kill(const pp::SpawnedChild& child) {
  std::lock_guard lock(kill_mutex_);
  if (kill_pidfd_ >= 0) ::close(kill_pidfd_);
  kill_pidfd_ = child.pidfd >= 0 ? ::fcntl(child.pidfd, F_DUPFD_CLOEXEC, 0) : -1;
  kill_pid_ = child.pid;
}

void PluginHost::disarm_kill() {
  std::lock_guard lock(kill_mutex_);
  if (kill_pidfd_ >= 0) ::close(kill_pidfd_);
  kill_pidfd_ = -1;
  kill_pid_ = 0;
}

void PluginHost::install(PluginConnection& connection) {
  pid_ = static_cast<std::uint64_t>(connection.child.pid);
  arm_kill(connection.child);
}

// Needs connection_mutex_ held. pid_ and the kill handle are cleared together with the connection,
// so they do not outlast it; the caller now owns the process and has to close it.
std::optional<PluginConnection> PluginHost::take_connection() {
  std::optional<PluginConnection> out = std::move(connection_);
  // Moving from an optional leaves it engaged. Without the reset, the next call would take the
  // emptied connection for a live one.
  connection_.reset();
  pid_ = 0;
  disarm_kill();
  return out;
}

// Listens, starts the process, passes the secrets, accepts, checks the hello, then asks for
// capabilities and unlocks. Needs connection_mutex_ held. pid_ and the kill handle are set on
// return, but storing the result in connection_ is left to the caller.
VfsResult<PluginConnection> PluginHost::spawn() {
  if (shutting_down_) return std::unexpected(VfsError::plugin("plugin host is shutting down"));
  // A line feed inside a secret would shift every later secret by one line.
  for (const auto& s : secret_values_)
    if (s.find('\n') != std::string::npos)
      return std::unexpected(VfsError::plugin("a secret value contains a line feed"));
  ignore_sigpipe_once();
  const std::string label = plugin_label(exe_);
  // The pid keeps programs running side by side apart, and the counter does so for spawns within
  // one. The first spawn in process 4321 uses pb-plugin-4321-0.sock.
  const std::string name =
      "pb-plugin-" + std::to_string(::getpid()) + "-" + std::to_string(socket_counter++) + ".sock";
  // Listening before the process exists lets the plugin connect as soon as it runs.
  auto listener = listen_abstract(name);
  if (!listener) return std::unexpected(VfsError::io(listener.error()));

  // The socket name is the plugin's first argument, ahead of its own. The last field says whether
  // there are secrets to pass.
  pp::SpawnCommand command{exe_, {name}, !secret_values_.empty()};
  command.args.insert(command.args.end(), args_.begin(), args_.end());
  auto started = pp::spawn_on_spawner(command);
  if (!started) {
    ::close(*listener);
    host_log(LogLevel::Warn, TARGET, "plugin failed to spawn",
             {{"plugin", label}, {"error", started.error().message}});
    return std::unexpected(spawn_error(started.error()));
  }
  PluginConnection connection(*started, -1);  // kills and reaps the child on every early return
  // From here on a shutdown kills this process even while it has not said hello yet: one
  // that hangs (or is stopped) before its handshake would otherwise outlive the program.
  arm_kill(connection.child);
  // Declared after connection and so destroyed before it: on an early return the kill handle is
  // dropped first, and then the child is reaped.
  struct Disarm {
    PluginHost& host;
    bool keep = false;
    ~Disarm() {
      if (!keep) host.disarm_kill();
    }
  } disarm{*this};
  // Asked again now that the handle is armed. shutdown sets the flag first and looks for the
  // handle second, so it is either noticed here or finds the handle.
  if (shutting_down_) return std::unexpected(VfsError::plugin("plugin host is shutting down"));
  if (connection.child.stdin_fd >= 0) {
    // One secret per line, in order: "a" and "b" go out as "a\nb\n". Closing the pipe afterwards
    // tells the plugin that no more will come.
    std::string lines;
    for (const auto& s : secret_values_)
      lines += s + "\n";
    write_all(connection.child.stdin_fd, lines);
    ::close(std::exchange(connection.child.stdin_fd, -1));
  }
  start_stderr_reader(label, std::exchange(connection.child.stderr_fd, -1), secret_values_);

  int stream = -1, error = 0;
  const auto outcome =
      accept_from(*listener, connection.child.pid, Clock::now() + timeouts_.spawn, stream, error);
  ::close(*listener);  // frees the abstract name
  if (outcome == AcceptOutcome::TimedOut) {
    host_log(LogLevel::Warn, TARGET, "plugin did not connect before the spawn timeout",
             {{"plugin", label}, {"timeout", duration_text(timeouts_.spawn)}});
    return std::unexpected(VfsError::plugin(
        "plugin " + exe_file_name() + " did not connect within " + duration_text(timeouts_.spawn)));
  }
  if (outcome == AcceptOutcome::Failed) {
    host_log(LogLevel::Warn, TARGET, "plugin socket accept failed",
             {{"plugin", label}, {"error", std::strerror(error)}});
    return std::unexpected(VfsError::plugin(std::string("accept failed: ") + std::strerror(error)));
  }
  connection.stream = stream;
  set_timeouts(stream, timeouts_.hello);
  auto first = pp::read_plugin_message(stream);
  // Points into first, which must stay alive and unchanged as long as hello is used.
  const pp::Hello* hello = nullptr;
  if (first && std::holds_alternative<pp::WireMessage>(*first))
    hello = std::get_if<pp::Hello>(&std::get<pp::WireMessage>(*first));
  if (!hello) {
    host_log(LogLevel::Warn, TARGET, "plugin did not send a handshake", {{"plugin", label}});
    return std::unexpected(VfsError::plugin("plugin did not send a handshake"));
  }
  // Only an exact match passes; a newer plugin is refused just like an older one.
  if (hello->version != pp::PROTOCOL_VERSION) {
    host_log(LogLevel::Warn, TARGET, "plugin protocol version mismatch",
             {{"plugin", label},
              {"plugin_version", std::to_string(hello->version)},
              {"host_version", std::to_string(pp::PROTOCOL_VERSION)}});
    return std::unexpected(VfsError::plugin("plugin speaks protocol " +
                                            std::to_string(hello->version) + ", host speaks " +
                                            std::to_string(pp::PROTOCOL_VERSION)));
  }
  host_log(LogLevel::Debug, TARGET, "plugin spawned",
           {{"plugin", label}, {"pid", std::to_string(connection.child.pid)}});
  install(connection);
  // The process is now the host's own, so the handle stays armed until take_connection drops it.
  disarm.keep = true;

  const pp::Op caps_op = pp::op::Caps{};
  // A failure here does not fail the spawn. caps_ then keeps the value it had, which may come from
  // an earlier process or from fork_session.
  auto caps = exchange_request(stream, 0, caps_op, {}, op_timeout(caps_op, timeouts_),
                               timeouts_.max_progress);
  if (caps && std::holds_alternative<pp::reply::Caps>(*caps))
    set_caps(std::get<pp::reply::Caps>(*caps).caps);
  else
    host_log(LogLevel::Warn, TARGET, "plugin capabilities query failed; using defaults",
             {{"plugin", label}});

  // A new process has not seen an earlier unlock, so the password is sent before the caller's own
  // request. Any outcome but Ok forgets it, and the next spawn does not send it again.
  if (auto password = remembered_password()) {
    const pp::Op unlock = pp::op::Unlock{*password};
    auto r = exchange_request(stream, next_request_id_++, unlock, {}, op_timeout(unlock, timeouts_),
                              timeouts_.max_progress);
    if (!r || !std::holds_alternative<pp::reply::Ok>(*r)) set_remembered_password(std::nullopt);
  }
  return connection;
}

// Runs one request at a time per host and starts the plugin when none is running. A request that
// timed out is not repeated; one whose connection was lost is sent once more, to a new process. A
// connection that failed is closed, and the next call starts another.
VfsResult<pp::Reply> PluginHost::call(pp::Op op, const ProgressCallback& progress) {
  if (auto bad = invalid_text(op)) return std::unexpected(std::move(*bad));
  std::lock_guard lock(connection_mutex_);
  // A caller that gave up while this call waited for the host has cleaned up already.
  if (caller_gave_up()) return std::unexpected(VfsError::plugin("request cancelled"));
  if (!connection_) {
    auto c = spawn();
    if (!c) return std::unexpected(c.error());
    connection_ = std::move(*c);
    // shutdown found connection_mutex_ taken and left the connection alone, so closing it falls to
    // this thread.
    if (shutting_down_) {  // shut down while this process was starting
      if (auto started = take_connection())
        close_plugin_in_background(std::move(*started), timeouts_.close_grace);
      return std::unexpected(VfsError::plugin("plugin host is shutting down"));
    }
  }
  milliseconds timeout = op_timeout(op, timeouts_);
  {
    std::lock_guard o(override_mutex_);
    // Replaces the quick and the slow value alike, for the retry too. The requests that spawn
    // sends do not use it.
    if (override_) timeout = *override_;
  }
  // Only a successful answer counts as use, so failed calls do not put off reap_if_idle.
  auto done = [&](pp::Reply reply) -> VfsResult<pp::Reply> {
    std::lock_guard l(last_used_mutex_);
    last_used_ = Clock::now();
    return reply;
  };
  auto r = exchange_request(connection_->stream, next_request_id_++, op, progress, timeout,
                            timeouts_.max_progress);
  if (r) return done(std::move(*r));
  const std::string exe_field = quoted(exe_file_name());
  if (r.error().timed_out) {
    auto c = take_connection();
    host_log(LogLevel::Warn, TARGET, "plugin timed out; killing it", {{"exe", exe_field}});
    if (c) close_plugin(std::move(*c), timeouts_.close_grace);
    return std::unexpected(
        VfsError::plugin("plugin " + exe_file_name() + " did not respond in time"));
  }
  // The request is sent again only for a caller that still waits for it: what a caller that
  // gave up has cleaned up (a download's temporary file) must not be written anew.
  const bool retry = !caller_gave_up();
  host_log(LogLevel::Warn, TARGET,
           retry ? "plugin connection lost mid-op; respawning and retrying"
                 : "plugin connection lost mid-op; the request was cancelled, not retrying",
           {{"exe", exe_field}});
  // Read before take_connection, which sets pid_ to 0.
  const std::string lost_pid = std::to_string(pid_.load());
  if (auto c = take_connection()) {
    const std::string ended = close_plugin(std::move(*c), timeouts_.close_grace);
    host_log(LogLevel::Warn, TARGET, "plugin process ended",
             {{"exe", exe_field}, {"pid", lost_pid}, {"status", ended}});
  }
  if (!retry) return std::unexpected(VfsError::plugin("plugin connection lost"));
  // Fails at its first check after a shutdown, so a plugin that shutdown killed is not started
  // again.
  auto fresh = spawn();
  if (!fresh) return std::unexpected(fresh.error());
  connection_ = std::move(*fresh);
  auto again = exchange_request(connection_->stream, next_request_id_++, op, progress, timeout,
                                timeouts_.max_progress);
  if (again) return done(std::move(*again));
  // The state of a connection whose exchange failed is unknown: start afresh next time.
  if (auto broken = take_connection()) close_plugin(std::move(*broken), timeouts_.close_grace);
  return std::unexpected(VfsError::plugin("plugin connection lost"));
}

// The flag is set before the lock is tried, so later spawns are refused. A host that is not busy
// has its connection closed. A busy one is not waited for: its process gets SIGKILL, and the call
// holding the mutex sees the exchange fail and cleans up.
void PluginHost::shutdown(CloseWait wait) {
  shutting_down_ = true;
  std::unique_lock lock(connection_mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    if (auto c = take_connection()) {
      if (wait == CloseWait::Wait)
        close_plugin(std::move(*c), timeouts_.close_grace);
      else
        close_plugin_in_background(std::move(*c), timeouts_.close_grace);
    }
    return;
  }
  // The busy process, also one still starting (no pid yet, but its kill handle armed).
  std::lock_guard k(kill_mutex_);
  if (kill_pidfd_ < 0) return;
  host_log(LogLevel::Warn, TARGET, "killing wedged plugin at shutdown",
           {{"exe", quoted(exe_file_name())}, {"pid", std::to_string(kill_pid_)}});
  (void)pp::pidfd_signal(kill_pidfd_, SIGKILL);
}

// Returns true if it closed a process. A busy host fails try_lock and is skipped without waiting.
// The host stays usable, as the next call spawns again.
bool PluginHost::reap_if_idle(Clock::time_point now, std::chrono::seconds idle_limit) {
  std::unique_lock lock(connection_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !connection_) return false;
  // Counts whole seconds, rounded down: with a limit of 60, an idle time of 59.9 s counts as 59
  // and the plugin stays.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_used()) < idle_limit)
    return false;
  auto c = take_connection();
  host_log(LogLevel::Debug, TARGET, "reaping idle plugin", {{"exe", quoted(exe_file_name())}});
  if (c) close_plugin(std::move(*c), timeouts_.close_grace);
  return true;
}

VfsResult<pp::Reply> call_plugin(PluginHost& host, pp::Op op, const ProgressCallback& progress) {
  return host.call(std::move(op), progress);
}

PluginHosts::PluginHosts(PluginTimeouts timeouts) : timeouts_(timeouts) {
  ignore_sigpipe_once();
}

PluginHosts::~PluginHosts() {
  shutdown_all_plugins();
}

// The list holds weak references, so the returned handle keeps the host alive. Letting go of the
// last one ends the plugin through the destructor.
PluginHostHandle PluginHosts::register_plugin_host(std::string exe, std::vector<std::string> args,
                                                   std::vector<std::string> secret_values) {
  auto host = std::make_shared<PluginHost>(std::move(exe), std::move(args),
                                           std::move(secret_values), timeouts_);
  std::lock_guard lock(mutex_);
  hosts_.push_back(host);
  return host;
}

// Returns handles that keep the hosts alive for the caller, and drops expired entries on the way
// so that the list does not keep growing.
std::vector<PluginHostHandle> PluginHosts::live_hosts() {
  std::lock_guard lock(mutex_);
  std::vector<PluginHostHandle> out;
  std::erase_if(hosts_, [&](const std::weak_ptr<PluginHost>& w) {
    auto h = w.lock();
    if (!h) return true;
    out.push_back(std::move(h));
    return false;
  });
  return out;
}

void PluginHosts::shutdown_all_plugins() {
  std::lock_guard lock(mutex_);
  // At exit the closes run here, one after another: a close left to a background thread
  // would die with the program, and the plugin with it before it saw its socket close.
  for (auto& w : hosts_)
    if (auto h = w.lock()) h->shutdown(PluginHost::CloseWait::Wait);
}

std::size_t reap_idle_plugins(PluginHosts& hosts, Clock::time_point now,
                              std::chrono::seconds idle_limit) {
  std::size_t count = 0;
  // Works on the returned handles with the list's mutex already released, so a plugin that is slow
  // to close does not hold up register_plugin_host.
  for (auto& h : hosts.live_hosts())
    if (h->reap_if_idle(now, idle_limit)) ++count;
  return count;
}

}  // namespace plugin_host
