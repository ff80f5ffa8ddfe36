/*
 * Runs a plugin as a child process and talks to it over a local socket, with the test in the
 * host's role. A TestHost is handed out only once the plugin has connected and its Hello has been
 * read. After that send numbers each request and wait_reply collects the answer, setting Progress
 * messages aside in progress_; call, read_stream and render build on that pair. One object owns
 * the socket and the process, with -1 for none, and close_and_wait, kill_now and the destructor
 * release them. The free functions turn replies, files and kernel counts into plain values.
 */
#include "plugin_testhost/test_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

#include "plugin_protocol/shared_memory.hpp"

extern char** environ;

namespace plugin_testhost {
namespace pp = plugin_protocol;

namespace {
// Numbers the hosts of this test process. With the pid in front, link ids differ between hosts and
// between test processes running side by side: in process 4711 the first two are "4711-0" and
// "4711-1".
std::atomic<int> counter{0};
}

// Every early return destroys `h`, whose destructor reaps a spawned process and removes the
// standard error file. The error texts that quote standard error are built before that happens.
std::expected<TestHost, std::string> TestHost::start(const std::string& exe,
                                                     const std::vector<std::string>& args,
                                                     const std::vector<std::string>& stdin_lines,
                                                     std::chrono::milliseconds timeout) {
  // Applies to the whole test process from here on: writing to a plugin that has already gone then
  // fails with EPIPE instead of ending the tests.
  signal(SIGPIPE, SIG_IGN);
  TestHost h;
  h.link_id_ = std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const std::string name = "plimbar-test-" + h.link_id_;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A leading zero byte puts the name in Linux's abstract namespace, so no socket file appears on
  // disk and none has to be removed.
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Abstract names are not zero-terminated; the length decides where they end. It must count the
  // leading zero byte and the name exactly, or the plugin would look for a different address.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // Listening starts before the plugin is spawned, so its connection attempt cannot come too
  // early.
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0) {
    const int err = errno;
    close(listener);
    return std::unexpected("cannot listen: " + std::string(std::strerror(err)));
  }

  // Standard error goes to a file, not a pipe: a talkative plugin cannot block on a full pipe, and
  // the text can be read at any moment, even after the process has ended. mkostemp fills in the
  // X's, so the path is copied afterwards.
  char tmpl[] = "/tmp/plimbar-plugin-stderr-XXXXXX";
  int err_fd = mkostemp(tmpl, O_CLOEXEC);
  h.stderr_path_ = tmpl;
  int in[2];
  if (err_fd < 0 || pipe2(in, O_CLOEXEC) != 0) {
    if (err_fd >= 0) close(err_fd);
    close(listener);
    return std::unexpected(std::string("cannot make the plugin's standard input and error"));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The descriptors were all opened close-on-exec; the copies made by dup2 are not, so the plugin
  // inherits just 0, 1 and 2 from this set-up.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> argv_s{exe, name};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Pointers are taken only once argv_s is complete, since a growing vector would move its strings
  // and leave them dangling.
  std::vector<char*> argv;
  for (auto& a : argv_s)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&h.pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(err_fd);
  if (rc != 0) {
    close(in[1]);
    close(listener);
    return std::unexpected("cannot start " + exe + ": " + std::strerror(rc));
  }
  std::string input;
  for (auto& l : stdin_lines)
    input += l + "\n";
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // With the parent's copy of the read end closed above, closing the write end gives the plugin
  // end-of-file after the last line, or at once when there are no lines.
  close(in[1]);

  // The time-out is applied twice: here to the wait for the connection, and through set_timeout to
  // each later read, starting with the Hello.
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
    close(listener);
    kill(h.pid_, SIGKILL);  // a plugin that failed its start-up is of no further use
    return std::unexpected("plugin did not connect; stderr: " + h.stderr_text());
  }
  h.fd_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (h.fd_ < 0) {
    kill(h.pid_, SIGKILL);
    return std::unexpected(std::string("accept failed"));
  }
  h.set_timeout(timeout);
  auto msg = pp::read_plugin_message(h.fd_);
  if (!msg || !std::holds_alternative<pp::WireMessage>(*msg) ||
      !std::holds_alternative<pp::Hello>(std::get<pp::WireMessage>(*msg))) {
    kill(h.pid_, SIGKILL);
    return std::unexpected("no Hello from the plugin; stderr: " + h.stderr_text());
  }
  h.hello_ = std::get<pp::Hello>(std::get<pp::WireMessage>(*msg));
  return h;
}

// Leaves the source with no descriptor, no process and no path, so its destructor does nothing.
// start depends on this when it moves its local host into the result.
TestHost::TestHost(TestHost&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      pid_(std::exchange(o.pid_, -1)),
      stderr_path_(std::exchange(o.stderr_path_, {})),
      next_id_(o.next_id_),
      link_id_(std::move(o.link_id_)),
      hello_(std::move(o.hello_)),
      progress_(std::move(o.progress_)) {}

TestHost::~TestHost() {
  if (pid_ > 0) {
    close_and_wait();
  } else if (fd_ >= 0) {
    close(fd_);
  }
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

std::expected<pp::Reply, std::string> TestHost::call(pp::Op op) {
  auto id = send(std::move(op));
  if (!id) return std::unexpected(id.error());
  return wait_reply(*id);
}

std::expected<std::uint64_t, std::string> TestHost::send(pp::Op op) {
  // Cleared per request, so progress() covers only the latest one. read_stream makes many calls
  // and therefore ends with the Progress of its last.
  progress_.clear();
  const std::uint64_t id = next_id_++;
  if (auto w = pp::write_message(fd_, pp::Request{id, std::move(op)}); !w)
    return std::unexpected("write failed: " + w.error().message);
  return id;
}

namespace {
// Folds a failed read and a closed connection into one error text, so callers only deal with real
// messages. The host is passed just for its standard error, which often tells why the plugin left.
std::expected<pp::WireMessage, std::string> next_message(int fd, const TestHost& host) {
  auto msg = pp::read_plugin_message(fd);
  if (!msg) return std::unexpected("read failed: " + msg.error().message);
  if (std::holds_alternative<pp::EndOfStream>(*msg))
    return std::unexpected("plugin closed the connection; stderr: " + host.stderr_text());
  return std::move(std::get<pp::WireMessage>(*msg));
}
}  // namespace

std::expected<pp::Reply, std::string> TestHost::wait_reply(std::uint64_t id) {
  for (;;) {
    auto m = next_message(fd_, *this);
    if (!m) return std::unexpected(m.error());
    if (auto* p = std::get_if<pp::Progress>(&*m)) {
      // A foreign id means the exchange is out of step, so it ends the wait instead of being
      // skipped.
      if (p->id != id) return std::unexpected(std::string("progress with a foreign id"));
      progress_.push_back(*p);
      continue;
    }
    if (auto* r = std::get_if<pp::Response>(&*m)) {
      if (r->id != id) return std::unexpected(std::string("response with a foreign id"));
      return std::move(r->reply);
    }
    return std::unexpected(std::string("unexpected message kind"));
  }
}

std::expected<void, std::string> TestHost::send_message(const pp::WireMessage& message) {
  if (auto w = pp::write_message(fd_, message); !w)
    return std::unexpected("write failed: " + w.error().message);
  return {};
}

std::expected<void, std::string> TestHost::send_raw(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // May accept only part of the bytes: of 10, a first send might take 6, and the next round
    // starts at offset 6 with 4 left.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("write failed: " + std::string(std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

pp::ReadResult TestHost::read_message() {
  return pp::read_plugin_message(fd_);
}

// Only the sending direction ends: the plugin reads end-of-stream, while its remaining messages
// can still be read here.
void TestHost::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

// Reads exactly one message, and whatever it reads is used up. After an error caused by the
// Response, a wait_reply for the same id would no longer find it.
std::expected<pp::Progress, std::string> TestHost::wait_progress(std::uint64_t id) {
  auto m = next_message(fd_, *this);
  if (!m) return std::unexpected(m.error());
  if (auto* p = std::get_if<pp::Progress>(&*m); p && p->id == id) {
    progress_.push_back(*p);
    return *p;
  }
  return std::unexpected(std::string("no progress before the response"));
}

std::expected<std::string, std::string> TestHost::read_stream(const std::string& path) {
  auto opened = call(pp::op::OpenStream{path});
  if (!opened) return std::unexpected(opened.error());
  auto* sid = std::get_if<pp::reply::StreamId>(&*opened);
  if (sid == nullptr) return std::unexpected(bytes_of(*opened));
  std::string out;
  for (;;) {
    auto r = call(pp::op::ReadStream{sid->id});
    if (!r) return std::unexpected(r.error());
    auto* b = std::get_if<pp::reply::Bytes>(&*r);
    if (b == nullptr) return std::unexpected(bytes_of(*r));
    // An empty Bytes reply marks the end of the stream; chunks before it may have any size.
    if (b->data.empty()) break;
    out.append(b->data.begin(), b->data.end());
  }
  (void)call(pp::op::CloseStream{sid->id});
  return out;
}

std::expected<bool, std::string> TestHost::kill_after_writing(pp::Op op, std::uint64_t bytes,
                                                              std::chrono::milliseconds limit) {
  // Taken before the request goes out, so that everything written on its behalf counts. With 1000
  // before and `bytes` at 500, the kill comes once the count reaches 1500.
  const std::uint64_t before = bytes_written_by(pid_);
  auto id = send(std::move(op));
  if (!id) return std::unexpected(id.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (bytes_written_by(pid_) - before >= bytes) {
      kill_now();
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    // The 1 ms wait also paces the loop: the count is looked at again about every millisecond, or
    // sooner when a message arrives.
    if (poll(&p, 1, 1) == 1) {
      auto m = next_message(fd_, *this);
      if (!m) return std::unexpected(m.error());
      if (auto* pr = std::get_if<pp::Progress>(&*m)) {
        progress_.push_back(*pr);
        continue;
      }
      if (std::holds_alternative<pp::Response>(*m)) return false;
      return std::unexpected(std::string("unexpected message kind"));
    }
  }
  kill_now();
  return std::unexpected(std::string("the process neither wrote enough nor answered in time"));
}

void TestHost::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Forgetting the pid after reaping keeps later calls and the destructor from signalling or
  // awaiting a number the system may have given to another process.
  pid_ = -1;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

std::expected<TestHost::Rendering, std::string> TestHost::render(pp::Op op,
                                                                 std::uint64_t capacity) {
  // Peeks at the id that send will assign inside call below, so no other request may be sent in
  // between. Link "4711-0" with next id 3 gives "pb-ro-4711-0-3".
  const std::string segment = "pb-ro-" + link_id_ + "-" + std::to_string(next_id_);
  auto shm = pp::SharedMemory::create(segment, capacity);
  if (!shm) return std::unexpected("shared memory: " + shm.error());
  // Unlinks the name when render returns, whether by error or success; by then the bytes have been
  // copied into the result.
  struct Remove {
    const std::string& name;
    ~Remove() { (void)pp::SharedMemory::unlink(name); }
  } remove{segment};
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        // Decided at compile time, because other operations need not have these fields. They pass
        // through unchanged and are still sent.
        if constexpr (std::is_same_v<T, pp::op::Render> || std::is_same_v<T, pp::op::RenderLevel> ||
                      std::is_same_v<T, pp::op::RenderRegion>) {
          o.output_segment = segment;
          o.output_capacity = capacity;
        }
      },
      op);
  auto reply = call(std::move(op));
  if (!reply) return std::unexpected(reply.error());
  Rendering out{std::move(*reply), {}, segment};
  if (auto* r = std::get_if<pp::reply::Rendered>(&out.reply)) {
    // Through the descriptor, as the viewer reads it (SharedMemory::read_at).
    out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(r->length, shm->size())));
    auto n = shm->read_at(0, out.bytes);
    if (!n) return std::unexpected("read segment: " + n.error());
    // Drops the tail that read_at did not fill.
    out.bytes.resize(*n);
  }
  return out;
}

// Limits receiving only. 1500 ms becomes 1 s and 500000 µs; zero means to the kernel that reads
// wait without limit.
void TestHost::set_timeout(std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Closing the socket comes first, as it is the plugin's cue to end. Exit code 3 gives 3 and death
// by signal 9 gives -9; -1 means there was no process left to wait for, as after kill_now.
int TestHost::close_and_wait() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  // Give it 10 s to end on its own, then kill it.
  for (int i = 0; i < 1000; ++i) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -SIGKILL;
}

std::string TestHost::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> segments_named(const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code passed in, a directory that cannot be opened yields an empty list, not an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  // Directory order is unspecified; sorting lets tests compare the list directly.
  std::sort(found.begin(), found.end());
  return found;
}

pp::reply::Error error_of(const pp::Reply& reply) {
  if (auto* e = std::get_if<pp::reply::Error>(&reply)) return *e;
  return pp::reply::Error{pp::ErrorCode::Other, "(no error)"};
}

// A file that cannot be opened reads as an empty string, so a comparison of two missing files
// succeeds.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The standard fixes the sequence mt19937 produces, so the same seed gives the same bytes
// everywhere, and a shorter result is a prefix of a longer one.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(rng());
  return s;
}

pp::Bytes bytes(const std::string& s) {
  return pp::Bytes(s.begin(), s.end());
}

// A reply that is neither Bytes nor Error, such as Ok, comes out as "<(no error)>".
std::string text(const pp::Reply& reply) {
  if (!std::holds_alternative<pp::reply::Bytes>(reply)) return "<" + error_of(reply).message + ">";
  const auto& b = std::get<pp::reply::Bytes>(reply).data;
  return std::string(b.begin(), b.end());
}

bool is_ok(const pp::Reply& reply) {
  return std::holds_alternative<pp::reply::Ok>(reply);
}

std::string bytes_of(const pp::Reply& reply) {
  if (auto* b = std::get_if<pp::reply::Bytes>(&reply))
    return std::string(b->data.begin(), b->data.end());
  if (auto* e = std::get_if<pp::reply::Error>(&reply))
    return "<error " + std::to_string(static_cast<int>(e->code)) + ": " + e->message + ">";
  return "<other reply>";
}

// Any other kind of reply gives an empty list, just like an empty folder.
std::vector<std::string> names_of(const pp::Reply& reply) {
  std::vector<std::string> out;
  if (auto* e = std::get_if<pp::reply::Entries>(&reply))
    for (const auto& entry : e->entries)
      out.push_back(entry.name + (entry.is_dir ? "/" : ""));
  return out;
}

std::uint64_t bytes_written_by(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    // wchar counts the bytes handed to write calls, whether or not they have reached a disk. The
    // lines before it are read and skipped.
    if (key == "wchar:") return value;
  }
  return 0;
}

}  // namespace plugin_testhost
