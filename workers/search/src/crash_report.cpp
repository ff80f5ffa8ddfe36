#include "crash_report.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "records.hpp"

namespace plimbar::search {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
constexpr std::size_t ALT_STACK_BYTES = 64 * 1024;
// How long the report waits for other threads' writes in progress (a full pipe the host no
// longer drains could hold one forever).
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
    // Another thread's crash is being reported; it ends the process.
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
  // have without the report. The handler stays installed until here, so that a second thread
  // crashing meanwhile parks above instead of ending the process before the report is out.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

// The calling thread's alternate signal stack. When the thread ends, the stack it had before
// (usually none) is put back before the memory is freed, so that no handler can ever run on
// freed memory and a thread that comes and goes leaves nothing behind.
class AltStack {
 public:
  AltStack() = default;
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
  ~AltStack() {
    if (memory_ == nullptr) return;
    // Refused only while running on it, which an ending thread never is; leaking beats freeing
    // a stack in use.
    if (::sigaltstack(&previous_, nullptr) == 0) std::free(memory_);
  }

  // True when the thread has its stack, from this call or an earlier one.
  bool install() {
    if (memory_ != nullptr) return true;
    void* memory = std::malloc(ALT_STACK_BYTES);
    if (memory == nullptr) return false;
    stack_t ss{};
    ss.ss_sp = memory;
    ss.ss_size = ALT_STACK_BYTES;
    if (::sigaltstack(&ss, &previous_) != 0) {
      std::free(memory);
      return false;
    }
    memory_ = memory;
    return true;
  }

 private:
  void* memory_ = nullptr;
  stack_t previous_{};
};

thread_local AltStack thread_alt_stack;

}  // namespace

bool prepare_thread_for_crash_report() {
  return thread_alt_stack.install();
}

bool install_crash_report() {
  if (!prepare_thread_for_crash_report()) return false;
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
