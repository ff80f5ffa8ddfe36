#include "crash_report.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "records.hpp"

namespace plimbar::search {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
constexpr std::size_t ALT_STACK_BYTES = 64 * 1024;
// How long the report waits for a flush of the stdin watchdog in progress (a full pipe the host
// no longer drains could hold one forever).
constexpr int SECTION_WAIT_MS = 3000;

std::atomic<int> busy_sections{0};
std::atomic<bool> crashing{false};
std::atomic<RecordWriter*> crash_output{nullptr};

thread_local int own_sections = 0;
thread_local const char* current_line = nullptr;
thread_local std::size_t current_line_len = 0;

void write_raw(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void on_fatal_signal(int sig) {
  if (crashing.exchange(true)) {
    // The other thread's crash is being reported; it ends the process.
    for (;;)
      ::pause();
  }
  for (int waited = 0; busy_sections.load() > own_sections && waited < SECTION_WAIT_MS; ++waited) {
    const timespec ms{0, 1000 * 1000};
    ::nanosleep(&ms, nullptr);
  }
  if (RecordWriter* out = crash_output.load(); out != nullptr) {
    if (own_sections == 0) {
      const std::string_view pending = out->pending_for_crash();
      write_raw(out->fd(), pending.data(), pending.size());
    }
    if (current_line != nullptr) write_raw(out->fd(), current_line, current_line_len);
  }
  // Back to the default action: the signal, raised again, ends the process the way it would
  // have without the report. The handler stays installed until here, so that the other thread
  // crashing meanwhile parks above instead of ending the process before the report is out.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

// The search thread's alternate signal stack, set up once and kept for the life of the process.
alignas(16) char alt_stack[ALT_STACK_BYTES];

}  // namespace

bool install_crash_report() {
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  if (::sigaltstack(&ss, nullptr) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER: the signal raised again at the end of the report is not held back.
  sa.sa_flags = SA_ONSTACK | SA_NODEFER;
  for (const int sig : FATAL_SIGNALS) {
    if (::sigaction(sig, &sa, nullptr) != 0) return false;
  }
  return true;
}

void attach_crash_output(RecordWriter* writer) {
  crash_output.store(writer);
}

OutputSection::OutputSection() {
  busy_sections.fetch_add(1);
  ++own_sections;
  if (crashing.load()) {
    --own_sections;
    busy_sections.fetch_sub(1);
    for (;;)
      ::pause();  // the process is about to end
  }
}

OutputSection::~OutputSection() {
  --own_sections;
  busy_sections.fetch_sub(1);
}

CurrentTest::CurrentTest(std::string_view checkpoint_line) {
  current_line_len = checkpoint_line.size();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  current_line = checkpoint_line.data();
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

CurrentTest::~CurrentTest() {
  current_line = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace plimbar::search
