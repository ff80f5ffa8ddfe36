/*
 * Carries a failure from where it is raised to an entry in the search log. Raising one runs the
 * current hook; the installed hook stores message, location and backtrace in the calling thread's
 * slot, then passes the failure on to the hook it replaced. Only after that does the stack unwind
 * to protected_test, which turns the exception into a result. The snapshot must be taken on that
 * same thread before it is handed to log_panic.
 */
#include "panic_log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace plimbar::search {

namespace {

void default_hook(const PanicInfo& info) {
  const std::string text =
      fmt::format("plimbar_search: panicked at {}:\n{}\n", info.location, info.message);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// The hook is created with default_hook on the first call. Returning a reference lets
// install_panic_hook move it out and assign its wrapper in place.
PanicHook& current_hook() {
  static PanicHook hook = default_hook;
  return hook;
}

thread_local std::optional<PanicSnapshot> snapshot_slot;

std::string capture_backtrace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  if (count <= 0) return "unsupported backtrace";
  char** symbols = ::backtrace_symbols(frames, count);
  if (symbols == nullptr) return "unsupported backtrace";
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += symbols[i];
    out += '\n';
  }
  // backtrace_symbols returns the pointers and their strings as one allocation, so a single free
  // releases both.
  std::free(symbols);
  return out;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void create_folder_chain(const std::string& folder) {
  if (folder.empty()) return;
  // Makes each parent before its child: "/a/b" gives "/a" at pos 2 and "/a/b" at pos 4. Starting
  // at 1 keeps a leading slash from yielding an empty path. Results are ignored because the
  // folders often exist; a real failure shows when the log is opened.
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos == folder.size() || folder[pos] == '/') {
      ::mkdir(folder.substr(0, pos).c_str(), 0777);
    }
  }
}

}  // namespace

void report_panic(std::string_view message, std::string_view location) {
  current_hook()(PanicInfo{message, location});
}

void panic(std::string message, std::source_location where) {
  const std::string location =
      fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  report_panic(message, location);
  throw PanicError{std::move(message)};
}

void install_panic_hook() {
  // Each call wraps whatever hook is current, so a second call would capture two backtraces for
  // one panic.
  PanicHook previous = std::move(current_hook());
  current_hook() = [previous = std::move(previous)](const PanicInfo& info) {
    snapshot_slot =
        PanicSnapshot{std::string(info.message), std::string(info.location), capture_backtrace()};
    previous(info);
  };
}

std::optional<PanicSnapshot> take_panic_snapshot() {
  std::optional<PanicSnapshot> out = std::move(snapshot_slot);
  // A moved-from optional still holds a value, so without the reset the next call would return a
  // hollow snapshot.
  snapshot_slot.reset();
  return out;
}

Protected protected_test(const std::function<bool()>& test) {
  try {
    return test() ? Protected::Report : Protected::Skip;
  } catch (const PanicError&) {
    return Protected::Panicked;  // the hook ran at the panic site
  } catch (const std::exception& e) {
    // Thrown by library code rather than `panic`: the hook runs here, so the backtrace shows
    // where it was caught, not where it was thrown.
    report_panic(e.what(), "<unknown>");
    return Protected::Panicked;
  } catch (...) {
    report_panic("<non-string panic payload>", "<unknown>");
    return Protected::Panicked;
  }
}

std::string utc_timestamp(long long seconds) {
  const std::time_t t = seconds < 0 ? 0 : static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 86400 seconds gives 1970-01-02T00:00:00Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void log_panic(const std::string& log_path, std::string_view file_path,
               const std::optional<PanicSnapshot>& snapshot) {
  if (const auto slash = log_path.rfind('/'); slash != std::string::npos) {
    create_folder_chain(log_path.substr(0, slash));
  }
  // Never through a planted link, and readable by the owner only: entries name the user's files.
  const int fd =
      ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string entry =
      fmt::format("[{}] panic while scanning {}\n",
                  utc_timestamp(static_cast<long long>(std::time(nullptr))), file_path);
  bool ok = write_all(fd, entry);
  if (ok && snapshot) {
    entry = fmt::format("  panic: {} at {}\n  backtrace:\n", snapshot->message, snapshot->location);
    std::string_view bt = snapshot->backtrace;
    // Indents each line of the backtrace. "a\nb\n" gives two lines and no empty third, as the loop
    // ends once the last line feed is consumed; a last line without one is still written.
    while (!bt.empty()) {
      std::size_t nl = bt.find('\n');
      std::string_view line = bt.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      entry += "    ";
      entry += line;
      entry += '\n';
      if (nl == std::string_view::npos) break;
      bt.remove_prefix(nl + 1);
    }
    ok = write_all(fd, entry);
  } else if (ok) {
    ok = write_all(fd, "  (no panic snapshot \u2014 hook may not have run)\n");
  }
  if (ok) write_all(fd, "\n");
  ::close(fd);
}

}  // namespace plimbar::search
