#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <plimbar/os_error.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "crash_report.hpp"
#include "panic_log.hpp"
#include "records.hpp"
#include "request.hpp"
#include "search_run.hpp"

namespace plimbar::search {

namespace {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Descriptors 0 to 2 that are closed are pointed at /dev/null, so that no file opened later
// takes their place.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
  }
}

// Every folder on the current walk path holds one descriptor open.
void raise_descriptor_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The run's record writer, once there is one; the watchdog writes out records that would
// otherwise wait in its buffer while the run is busy with one long test.
std::atomic<RecordWriter*> active_output{nullptr};
constexpr int STALE_CHECK_MS = 50;

// Standard input is the cancel channel: its end, or any failure to read it, ends the process.
[[noreturn]] void stdin_watchdog() {
  char buf[64];
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, STALE_CHECK_MS);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      if (RecordWriter* out = active_output.load(); out != nullptr) out->flush_if_stale();
      continue;
    }
    // Ready, or poll failed (a descriptor it cannot watch): the read decides.
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    ::_exit(0);
  }
}

void start_watchdog() {
  try {
    std::thread(stdin_watchdog).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

std::optional<std::string> find_manifest_arg(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--manifest") {
      if (i + 1 < argc) return std::string(argv[i + 1]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::expected<std::string, int> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

int worker_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  fill_standard_descriptors();
  raise_descriptor_limit();
  start_watchdog();
  install_panic_hook();

  const auto manifest_path = find_manifest_arg(argc, argv);
  if (!manifest_path) {
    write_stderr("plimbar_search: missing --manifest <path>\n");
    return 2;
  }
  auto bytes = read_whole_file(*manifest_path);
  if (!bytes) {
    write_stderr("plimbar_search: failed to read manifest: " +
                 plimbar::os_error_with_code(bytes.error()) + "\n");
    return 3;
  }
  // The request is consumed: delete it at once (a failure to do so changes nothing).
  ::unlink(manifest_path->c_str());
  auto manifest = parse_search_manifest(*bytes);
  if (!manifest) {
    write_stderr("plimbar_search: failed to read manifest: " + manifest.error() + "\n");
    return 3;
  }
  // Never destroyed: the watchdog may still be flushing it while the process ends.
  auto* out = new RecordWriter(STDOUT_FILENO);
  active_output.store(out);
  // Without the report a crash still ends the run; the host then blames an earlier checkpoint.
  (void)install_crash_report();
  run_search(*manifest, *out);
  out->flush();
  return 0;
}

}  // namespace plimbar::search
