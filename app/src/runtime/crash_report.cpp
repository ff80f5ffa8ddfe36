/*
 * Records how the process dies, along two separate paths. Panics and uncaught exceptions end in
 * end_with_panic, which runs the replaceable hook, flushes the logs and exits; the installed hook
 * writes a report file and then calls the hook it replaced. Fatal signals go to a handler that may
 * not allocate or lock, so the install prepares its paths, time offset and stack in globals
 * beforehand. That handler writes its own report, puts back the earlier signal dispositions and
 * raises the signal again.
 */
#include "runtime/crash_report.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"

namespace plimbar::runtime {
namespace fs = std::filesystem;

// Dashes replace the colons of the time because the stamp becomes part of a file name.
std::string crash_time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return buf;
}

// Never overwrites a report: O_EXCL makes open fail on an existing name, and the loop moves on
// from "panic-<stamp>.log" to "panic-<stamp>-1.log" and so on. Other open errors end the search at
// once.
plimbar::expected<fs::path, std::string> write_crash_log(const fs::path& folder,
                                                         std::string_view kind,
                                                         std::string_view stamp,
                                                         std::string_view report) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return plimbar::unexpected(ec.message());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = fmt::format("{}-{}", kind, stamp);
    if (attempt > 0) name += fmt::format("-{}", attempt);
    name += ".log";
    fs::path path = folder / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return plimbar::unexpected(std::string(std::strerror(errno)));
    size_t off = 0;
    while (off < report.size()) {
      // write may take only part of the data, so the loop continues from the offset reached.
      ssize_t n = ::write(fd, report.data() + off, report.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The error text is taken before close, which may change errno.
        std::string err = std::strerror(errno);
        ::close(fd);
        return plimbar::unexpected(err);
      }
      off += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return plimbar::unexpected(std::string(std::strerror(errno)));
    return path;
  }
  return plimbar::unexpected(std::string("too many crash reports in one second"));
}

std::string format_panic_report(std::string_view stamp, const PanicInfo& info,
                                std::string_view backtrace) {
  std::string location = "<location unknown>";
  if (info.location) {
    location = fmt::format("{}:{}:{}", info.location->file_name(), info.location->line(),
                           info.location->column());
  }
  return fmt::format("plimbar panic at {}\n  location: {}\n  message:  {}\n\nbacktrace:\n{}\n",
                     stamp, location,
                     info.message ? std::string_view(*info.message)
                                  : std::string_view("<non-string panic payload>"),
                     backtrace);
}

// Resolves each address through the dynamic symbol tables; a frame without a symbol prints as
// "<unknown>" but keeps its address. It allocates, so the signal handler cannot use it.
std::string capture_backtrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    Dl_info dl{};
    std::string name = "<unknown>";
    std::string object;
    if (dladdr(frames[i], &dl) != 0) {
      if (dl.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(dl.dli_sname, nullptr, nullptr, &status);
        name = (status == 0 && demangled != nullptr) ? demangled : dl.dli_sname;
        // __cxa_demangle returns malloc'ed memory, already copied into name; free accepts the null
        // of a failed demangling.
        std::free(demangled);
      }
      if (dl.dli_fname != nullptr) object = dl.dli_fname;
    }
    if (!out.empty()) out += '\n';
    out += fmt::format("{:>4}: {}\n             at {} [{}]", i - 1, name, object, frames[i]);
  }
  return out;
}

namespace {

std::mutex g_hook_mutex;
PanicHook g_hook;  // empty means the default hook
// Set per thread, so a panic on another thread does not count as one raised inside this thread's
// hook.
thread_local bool t_panicking = false;

// Copies the hook under the lock and runs it after unlocking, so a hook may itself take or set the
// panic hook without deadlock.
void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) {
    hook(info);
  } else {
    default_panic_hook(info);
  }
}

// _Exit runs no destructors or exit handlers and need not flush stdio, so logs and stderr are
// flushed by hand first. The flag is set before the hook runs, otherwise a panicking hook would
// recurse.
[[noreturn]] void end_with_panic(const PanicInfo& info) {
  if (t_panicking) std::_Exit(101);  // a panic inside the hook: no second report
  t_panicking = true;
  run_panic_hook(info);
  flush_logging_before_exit();
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

void default_panic_hook(const PanicInfo& info) {
  std::string where = "<location unknown>";
  if (info.location) {
    where = fmt::format("{}:{}:{}", info.location->file_name(), info.location->line(),
                        info.location->column());
  }
  std::string text =
      fmt::format("plimbar panicked at {}:\n{}\n", where,
                  info.message ? *info.message : std::string("<non-string panic payload>"));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Always returns something callable, the default hook if none was set, so a wrapper can chain to
// it unchecked. The slot is emptied explicitly because a moved-from function has an unspecified
// state.
PanicHook take_panic_hook() {
  std::lock_guard lock(g_hook_mutex);
  PanicHook taken = g_hook ? std::move(g_hook) : PanicHook(default_panic_hook);
  g_hook = nullptr;
  return taken;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

// Call this once: a second call would wrap the first closure, and one panic would then write two
// reports.
void install_panic_hook() {
  PanicHook previous = take_panic_hook();
  set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
    // One stamp serves both the report text and the file name, so the two agree.
    std::string stamp = crash_time_stamp();
    std::string report = format_panic_report(stamp, info, capture_backtrace());
    log_error("plimbar", "panic captured:\n" + report);
    if (auto dir = crash_dir()) {
      auto written = write_crash_log(*dir, "panic", stamp, report);
      if (!written) {
        log_warn("plimbar", "could not write crash log",
                 {{"error", written.error()}, {"dir", dir->string()}});
      }
    }
    // The earlier hook runs last, and also when the crash log could not be written.
    previous(info);
  });
  // Rethrowing is the way to reach the message of the exception in flight. One not derived from
  // std::exception, or a terminate without an exception, leaves the message empty, and no location
  // is known on this path.
  std::set_terminate([] {
    PanicInfo info;
    if (auto ex = std::current_exception()) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        info.message = e.what();
      } catch (...) {
      }
    }
    end_with_panic(info);
  });
}

// Does not unwind: no catch block sees a panic and no destructor of the callers runs.
void panic(std::string_view message, std::source_location where) {
  end_with_panic(PanicInfo{std::string(message), where});
}

// ---- Native crash handler -------------------------------------------------------------
// Everything below the install runs in signal context: only open, mkdir, write, close,
// clock_gettime, backtrace(_symbols_fd), sigaction and raise, on buffers prepared at install.
namespace {

constexpr int kSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
// Serves both as the size of a new stack and as the least accepted from an existing one. The path
// buffer in write_native_report alone takes 4160 bytes of it, so larger locals there need a larger
// stack.
constexpr size_t kAltStackSize = 16 * 1024;
constexpr size_t kPathMax = 4096;

std::mutex g_native_mutex;
bool g_native_installed = false;
// Entry i belongs to kSignals[i]; install and restore both rely on this pairing.
struct sigaction g_previous[kSignalCount];
void* g_stack_mapping = nullptr;  // guard page + stack, when the install mapped one
size_t g_stack_mapping_size = 0;
char g_folder[kPathMax];  // the crash folder, created in the handler if missing
char g_prefix[kPathMax];  // "<folder>/crash-signal-"
size_t g_prefix_len = 0;
long g_utc_offset = 0;  // seconds east of UTC when the handler was installed
std::atomic<bool> g_reporting{false};

// Continues after short writes and interrupts but gives up silently on other errors, as the
// handler has nowhere to report them.
void put(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void put(int fd, const char* s) {
  put(fd, s, std::strlen(s));
}

// Writes `value` as decimal with at least `width` digits at `out`; returns the length.
size_t put_uint(char* out, unsigned long value, size_t width) {
  // 24 bytes hold the 20 digits of the largest 64-bit value. Digits arrive lowest first and are
  // reversed at the end: 7 with width 2 is stored as "70" and comes out as "07". No terminator is
  // written.
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width)
    tmp[n++] = '0';
  for (size_t i = 0; i < n; ++i)
    out[i] = tmp[n - 1 - i];
  return n;
}

// Local time stamp from the realtime clock and the offset prepared at install.
size_t signal_time_stamp(char* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long t = static_cast<long long>(ts.tv_sec) + g_utc_offset;
  long long days = t / 86400;
  long long secs = t % 86400;
  // Division truncates toward zero, so times before 1970 need a correction: t = -1 gives day 0 and
  // -1 seconds, which becomes day -1 and 86399 seconds.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  long long z = days + 719468;
  // Years are counted from 1 March here, which puts the leap day at the end, in cycles of 400
  // years or 146097 days. Day 0 gives z = 719468, era 4, doe 135080, yoe 369 and y 1969; doy 306
  // then gives mp 10, d 1 and m 1.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year: 1969
  // becomes 1970 in the example.
  if (m <= 2) ++y;
  size_t n = 0;
  n += put_uint(out + n, static_cast<unsigned long>(y), 4);
  out[n++] = '-';
  n += put_uint(out + n, static_cast<unsigned long>(m), 2);
  out[n++] = '-';
  n += put_uint(out + n, static_cast<unsigned long>(d), 2);
  out[n++] = 'T';
  n += put_uint(out + n, static_cast<unsigned long>(secs / 3600), 2);
  out[n++] = '-';
  n += put_uint(out + n, static_cast<unsigned long>(secs / 60 % 60), 2);
  out[n++] = '-';
  n += put_uint(out + n, static_cast<unsigned long>(secs % 60), 2);
  out[n] = '\0';
  return n;
}

// Creates each parent in turn by cutting g_folder at every slash and restoring it: "/a/b" makes
// "/a", then "/a/b". Starting at 1 skips the leading slash. mkdir results are ignored, since an
// existing folder is fine and a real failure shows up at open.
void make_folder_in_signal() {
  for (size_t i = 1; g_folder[i] != '\0'; ++i) {
    if (g_folder[i] != '/') continue;
    g_folder[i] = '\0';
    ::mkdir(g_folder, 0755);
    g_folder[i] = '/';
  }
  ::mkdir(g_folder, 0755);
}

void write_native_report() {
  char stamp[40];
  size_t stamp_len = signal_time_stamp(stamp);
  make_folder_in_signal();
  // The longest name fits: prefix 4095, stamp 19, "-99" 3 and ".log" with its terminator 5 make
  // 4122 of 4160 bytes.
  char path[kPathMax + 64];
  std::memcpy(path, g_prefix, g_prefix_len);
  std::memcpy(path + g_prefix_len, stamp, stamp_len);
  size_t base_len = g_prefix_len + stamp_len;
  int fd = -1;
  for (unsigned long attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    size_t n = base_len;
    if (attempt > 0) {
      path[n++] = '-';
      n += put_uint(path + n, attempt, 1);
    }
    // Copies the terminator as well, which open needs; each attempt rewrites the name from
    // base_len on.
    std::memcpy(path + n, ".log", 5);
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return;
  }
  if (fd < 0) return;
  put(fd, "plimbar native crash at ");
  put(fd, stamp, stamp_len);
  put(fd,
      "\n  A fatal signal (SIGSEGV/SIGBUS/SIGABRT/SIGILL/SIGFPE) or a Mach exception ended the "
      "process; this is not a panic of the program's own code.\n\nbacktrace:\n");
  void* frames[64];
  int count = ::backtrace(frames, 64);
  // Symbols are written one frame at a time so that each line can start with its number.
  // backtrace_symbols_fd writes straight to the file without calling malloc.
  for (int i = 0; i < count; ++i) {
    char num[32];
    size_t n = 0;
    num[n++] = ' ';
    num[n++] = ' ';
    n += put_uint(num + n, static_cast<unsigned long>(i), 1);
    num[n++] = ':';
    num[n++] = ' ';
    put(fd, num, n);
    ::backtrace_symbols_fd(&frames[i], 1, fd);
  }
  ::close(fd);
}

void restore_previous_dispositions() {
  for (size_t i = 0; i < kSignalCount; ++i)
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

void native_crash_handler(int sig, siginfo_t*, void*) {
  // Only the first faulting thread writes a report.
  if (!g_reporting.exchange(true)) write_native_report();
  // Must come before raise; otherwise the raised signal would lead back into this handler.
  restore_previous_dispositions();
  // Pending until the handler returns (the signal is blocked here); then the previous
  // disposition ends the process as it would have without this handler.
  ::raise(sig);
}

}  // namespace

// Steps that can return an error come before the globals and handlers are touched, so a failed
// install leaves nothing half set and can be tried again.
plimbar::expected<void, std::string> install_native_crash_handler(const fs::path& crash_folder) {
  std::lock_guard lock(g_native_mutex);
  if (g_native_installed)
    return plimbar::unexpected(std::string("crash handler already installed"));
  // Made absolute so that a later change of working directory does not move the reports.
  std::string folder = fs::absolute(crash_folder).string();
  std::string prefix = folder + "/crash-signal-";
  if (prefix.size() + 1 > kPathMax)
    return plimbar::unexpected(std::string("crash folder path too long"));

  // backtrace() loads its unwinder on first use, which allocates: do that here, not in the
  // signal handler.
  void* warm[4];
  (void)::backtrace(warm, 4);

  // The offset is worked out now because localtime_r is not allowed in a signal handler; a later
  // clock change for summer time is not followed.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);

  // A stack overflow leaves no room for a handler on the normal stack, hence the alternate one. It
  // applies to the calling thread only.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) {
    return plimbar::unexpected(std::string(std::strerror(errno)));
  }
  void* mapping = nullptr;
  size_t mapping_size = 0;
  // A large enough existing stack is kept, and mapping stays null so that detach does not unmap
  // it.
  if ((current.ss_flags & SS_DISABLE) != 0 || current.ss_size < kAltStackSize) {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    mapping_size = page + kAltStackSize;
    mapping =
        ::mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return plimbar::unexpected(std::string(std::strerror(errno)));
    ::mprotect(mapping, page, PROT_NONE);  // guard page below the stack
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mapping) + page;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, nullptr) != 0) {
      std::string err = std::strerror(errno);
      ::munmap(mapping, mapping_size);
      return plimbar::unexpected(err);
    }
  }

  // Filled in before the handlers go live below, since a signal may arrive right after sigaction.
  std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
  std::memcpy(g_prefix, prefix.c_str(), prefix.size() + 1);
  g_prefix_len = prefix.size();
  g_utc_offset = tm.tm_gmtoff;
  g_stack_mapping = mapping;
  g_stack_mapping_size = mapping_size;
  g_reporting = false;

  struct sigaction sa {};
  sa.sa_sigaction = native_crash_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // Blocking the whole set keeps the re-raised signal pending until the handler has returned.
  for (int s : kSignals)
    sigaddset(&sa.sa_mask, s);
  for (size_t i = 0; i < kSignalCount; ++i)
    ::sigaction(kSignals[i], &sa, &g_previous[i]);
  g_native_installed = true;
  return {};
}

void detach_native_crash_handler() {
  std::lock_guard lock(g_native_mutex);
  if (!g_native_installed) return;
  // Handlers go first, then the stack is disabled, then unmapped; in another order a signal could
  // run on memory that is gone. Call this on the installing thread, because sigaltstack changes
  // only the caller's stack.
  restore_previous_dispositions();
  if (g_stack_mapping != nullptr) {
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    ::munmap(g_stack_mapping, g_stack_mapping_size);
    g_stack_mapping = nullptr;
  }
  g_native_installed = false;
}

}  // namespace plimbar::runtime
