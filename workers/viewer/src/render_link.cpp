#include "render_link.hpp"
#include <plimbar/utf8.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include <plugin_host/plugin_connection.hpp>
#include <plugin_host/plugin_host.hpp>
#include <plugin_protocol/shared_memory.hpp>
#include "plimbar/unique_fd.hpp"

#include "segment_copy.hpp"

namespace plimbar::viewer {

namespace pp = plugin_protocol;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::uint64_t> g_link_counter{0};

// The names of the segments that exist now. A timed mutex: the watchdog may end the process
// while a request thread holds it, and must not wait on it forever.
std::timed_mutex g_segments_mutex;
std::set<std::string> g_segments;

void add_segment(const std::string& name) {
  std::lock_guard lock(g_segments_mutex);
  g_segments.insert(name);
}

void forget_segment(const std::string& name) {
  std::lock_guard lock(g_segments_mutex);
  g_segments.erase(name);
}

void remove_segment(const std::string& name) {
  std::lock_guard lock(g_segments_mutex);
  (void)pp::SharedMemory::unlink(name);
  g_segments.erase(name);
}

void set_socket_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// From this size on a result is copied into memory of its own mapping, advised to use large
// pages: a picture of tens of MiB then costs a few page faults rather than thousands.
constexpr std::size_t LARGE_RESULT = 2u << 20;
constexpr std::size_t HUGE_PAGE = 2u << 20;

}  // namespace

// The viewer's copy of one result. A large one lives in an anonymous mapping of its own; once
// every caller has let go, the session fills it again for its next large result, so that a run
// of big pictures pays for fresh zeroed pages only once. Callers see it through a const view
// only, and its protection is never changed: every change drops the mapping's translations, and
// on a virtual machine with shadow page tables the next copy into it pays to build them again,
// which measured as a tenth to a fifth of the viewer's time for a 32 MiB result.
struct RenderResultBuffer {
  void* base = MAP_FAILED;
  std::size_t size = 0;
  std::string text;
  std::string_view view;
  RenderResultBuffer() = default;
  RenderResultBuffer(const RenderResultBuffer&) = delete;
  RenderResultBuffer& operator=(const RenderResultBuffer&) = delete;
  ~RenderResultBuffer() {
    if (base != MAP_FAILED) ::munmap(base, size);
  }
};

namespace {

// A mapping of at least `length` bytes to copy a large result into: the session's spare when no
// caller holds it any more and it is not much larger than needed, else a new one, faulted in
// before the read in one call so that the read only copies.
std::shared_ptr<RenderResultBuffer> large_buffer(RenderSession& s, std::size_t length) {
  auto& spare = s.spare_result;
  if (spare && spare.use_count() == 1 && spare->size >= length && spare->size / 2 <= length)
    return spare;
  spare.reset();
  const std::size_t size = (length + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  auto owned = std::make_shared<RenderResultBuffer>();
  owned->base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (owned->base == MAP_FAILED) return nullptr;
  owned->size = size;
  (void)::madvise(owned->base, size, MADV_HUGEPAGE);
  (void)::madvise(owned->base, size, MADV_POPULATE_WRITE);
  spare = owned;
  return owned;
}

// The viewer's own copy of the first `length` bytes of the segment, read through its
// descriptor (a large result in parts on several threads at once): the segment is the plugin's
// to write until it is gone, so nothing is read from it after the answer. A segment that another
// process cut below `length` is a broken answer.
std::expected<SharedBytes, std::string> copy_result(RenderSession& s, const pp::SharedMemory& shm,
                                                    std::size_t length) {
  std::shared_ptr<RenderResultBuffer> owned;
  std::span<std::uint8_t> into;
  if (length >= LARGE_RESULT) {
    owned = large_buffer(s, length);
    if (owned) into = {static_cast<std::uint8_t*>(owned->base), length};
  }
  if (!owned) {
    owned = std::make_shared<RenderResultBuffer>();
    owned->text.resize(length);
    into = {reinterpret_cast<std::uint8_t*>(owned->text.data()), length};
  }
  auto read = read_segment(shm, into);
  if (!read) return std::unexpected("read response: " + read.error());
  if (*read != length)
    return std::unexpected(
        fmt::format("plugin left {} of the {} bytes it reported in the segment", *read, length));
  owned->view = std::string_view(reinterpret_cast<const char*>(into.data()), length);
  return SharedBytes(owned, &owned->view);
}

// One request and its response; the segment exists only inside this call.
std::expected<SharedBytes, std::string> render_exchange(RenderSession& s, std::uint64_t k,
                                                        pp::Op op) {
  const std::string segment = fmt::format("pb-ro-{}-{}", s.id, k);
  // Recorded before it exists, so that an exit at any moment finds it.
  add_segment(segment);
  auto shm = pp::SharedMemory::create(segment, s.capacity);
  if (!shm) {
    forget_segment(segment);
    return std::unexpected("shm out: shared memory: " + shm.error());
  }
  // The mapping ends and the name goes while this side still holds the descriptor, which makes
  // the removal cheap; the pages of a large result go when a pool thread closes the descriptor
  // after the exchange has returned.
  struct Remove {
    const std::string& name;
    pp::SharedMemory& shm;
    ~Remove() {
      auto descriptor = shm.release_descriptor();
      remove_segment(name);
      close_in_background(std::move(descriptor));
    }
  } remove{segment, *shm};
  std::visit(
      [&](auto& o) {
        if constexpr (requires { o.output_segment; }) {
          o.output_segment = segment;
          o.output_capacity = s.capacity;
        }
      },
      op);
  if (auto w = pp::write_message(s.socket, pp::Request{k, std::move(op)}); !w)
    return std::unexpected("send render: " + w.error().message);
  for (;;) {
    auto read = pp::read_plugin_message(s.socket);
    if (!read) return std::unexpected("read response: " + read.error().message);
    if (std::holds_alternative<pp::EndOfStream>(*read))
      return std::unexpected(std::string("plugin closed the connection"));
    auto& message = std::get<pp::WireMessage>(*read);
    if (std::holds_alternative<pp::Progress>(message)) continue;
    auto* response = std::get_if<pp::Response>(&message);
    if (response == nullptr) return std::unexpected(std::string("unexpected message from plugin"));
    if (response->id != k) continue;
    if (auto* error = std::get_if<pp::reply::Error>(&response->reply))
      return std::unexpected("plugin error: " + error->message);
    auto* rendered = std::get_if<pp::reply::Rendered>(&response->reply);
    if (rendered == nullptr) return std::unexpected(std::string("unexpected response from plugin"));
    // The length is the plugin's word: one beyond the segment is a broken answer, never a
    // reason to read past the mapping or to show a cut result as if it were whole.
    if (rendered->length > shm->size())
      return std::unexpected(fmt::format("plugin reported {} bytes for a segment of {} bytes",
                                         rendered->length, shm->size()));
    return copy_result(s, *shm, static_cast<std::size_t>(rendered->length));
  }
}

// Takes the next request number under the session lock and runs the exchange.
std::expected<SharedBytes, std::string> locked_exchange(const RenderSessionHandle& session,
                                                        pp::Op op, bool empty_region) {
  std::lock_guard lock(session->mutex);
  if (session->poisoned) return std::unexpected(std::string("viewer session poisoned"));
  if (empty_region) return std::unexpected(std::string("empty region"));
  const std::uint64_t k = session->next_request++;
  try {
    return render_exchange(*session, k, std::move(op));
  } catch (...) {
    session->poisoned = true;
    throw;
  }
}

}  // namespace

RenderSession::~RenderSession() {
  if (socket >= 0) ::close(socket);
  if (child.pidfd >= 0) {
    (void)pp::pidfd_signal(child.pidfd, SIGKILL);
    ::close(child.pidfd);
  }
  if (child.pid > 0) {
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (child.stdin_fd >= 0) ::close(child.stdin_fd);
  if (child.stderr_fd >= 0) ::close(child.stderr_fd);
}

std::uint64_t next_link_number() {
  return g_link_counter.load();
}

std::expected<RenderReply, std::string> connect_viewer_plugin(const std::string& exe,
                                                              const std::string& path,
                                                              const RenderLinkOptions& options) {
  ignore_sigpipe_once();
  auto session = std::make_shared<RenderSession>();
  session->capacity = options.capacity;
  session->id = fmt::format("{}-{}", ::getpid(), g_link_counter++);
  const std::string socket_name = "pb-rv-" + session->id;
  auto listener = plugin_host::listen_abstract(socket_name);
  if (!listener) return std::unexpected("listen: " + std::string(std::strerror(listener.error())));
  const plimbar::posix::UniqueFd close_listener(*listener);

  auto started = pp::spawn_on_spawner(pp::SpawnCommand{exe, {socket_name}, false});
  if (!started) return std::unexpected("spawn " + exe + ": " + started.error().message);
  // From here on the session owns the process: every early return kills and reaps it.
  session->child = *started;
  plugin_host::start_stderr_reader(plugin_host::plugin_label(exe),
                                   std::exchange(session->child.stderr_fd, -1));

  int stream = -1, error = 0;
  const auto outcome = plugin_host::accept_from(
      *listener, session->child.pid, Clock::now() + options.connect_deadline, stream, error);
  if (outcome == plugin_host::AcceptOutcome::TimedOut)
    return std::unexpected("viewer plugin did not connect within " +
                           plugin_host::duration_text(options.connect_deadline));
  if (outcome == plugin_host::AcceptOutcome::Failed)
    return std::unexpected("accept: " + std::string(std::strerror(error)));
  session->socket = stream;
  set_socket_timeouts(stream, options.io_timeout);

  auto first = pp::read_plugin_message(stream);
  if (!first) return std::unexpected("handshake read: " + first.error().message);
  const pp::Hello* hello = nullptr;
  if (auto* m = std::get_if<pp::WireMessage>(&*first)) hello = std::get_if<pp::Hello>(m);
  if (hello == nullptr) return std::unexpected(std::string("plugin did not send a handshake"));
  if (hello->version != pp::PROTOCOL_VERSION)
    return std::unexpected(fmt::format("plugin version mismatch: plugin={} host={}", hello->version,
                                       pp::PROTOCOL_VERSION));
  if (!plimbar::is_valid_utf8(path)) return std::unexpected("non-UTF-8 path: " + path);
  if (path.empty()) return std::unexpected(std::string("empty path"));

  pp::op::Render render;
  render.file_path = path;
  auto bytes = locked_exchange(session, pp::Op(std::move(render)), false);
  if (!bytes) return std::unexpected(bytes.error());
  return RenderReply{*bytes, session};
}

std::expected<SharedBytes, std::string> request_level(const RenderSessionHandle& session,
                                                      std::uint32_t level) {
  pp::op::RenderLevel op;
  op.level = level;
  return locked_exchange(session, pp::Op(std::move(op)), false);
}

std::expected<SharedBytes, std::string> request_region(const RenderSessionHandle& session,
                                                       std::uint32_t level, std::uint32_t x,
                                                       std::uint32_t y, std::uint32_t width,
                                                       std::uint32_t height) {
  pp::op::RenderRegion op;
  op.level = level;
  op.x = x;
  op.y = y;
  op.width = width;
  op.height = height;
  return locked_exchange(session, pp::Op(std::move(op)), width == 0 || height == 0);
}

std::vector<std::string> live_render_segments() {
  std::lock_guard lock(g_segments_mutex);
  return {g_segments.begin(), g_segments.end()};
}

void unlink_live_render_segments() {
  // A request thread may hold the lock mid-update; after a short wait the names are read
  // anyway, since the process is about to end.
  const bool locked = g_segments_mutex.try_lock_for(std::chrono::milliseconds(200));
  for (const auto& name : g_segments)
    (void)pp::SharedMemory::unlink(name);
  if (locked) g_segments_mutex.unlock();
}

std::size_t remove_stale_render_segments(const std::string& shm_dir) {
  DIR* dir = ::opendir(shm_dir.c_str());
  if (dir == nullptr) return 0;
  std::size_t removed = 0;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with("pb-ro-")) continue;
    const std::string_view rest = name.substr(6);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0) continue;
    pid_t pid = 0;
    bool digits = true;
    for (const char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 100'000'000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != me || !S_ISREG(st.st_mode)) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its viewer still runs
    if (pp::SharedMemory::unlink(std::string(name))) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace plimbar::viewer
