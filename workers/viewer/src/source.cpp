#include "source.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include <plimbar/os_error.hpp>

namespace plimbar::viewer {

namespace {

// The mappings the fault handler may mend. A fixed table of atomics, because the handler may
// read it at any moment and must not take a lock. A slot is free at 0. A thread claims a slot
// by swapping CLAIMED in, stores the length and only then publishes the start, so a start is
// never seen beside another mapping's length.
//
// With all SLOTS taken, a further mapping is not guarded: it is mapped and read as any other,
// but should its file shrink under it, a read past the new end is not mended and the fault
// ends the process, as it would without the guard. The viewer holds a mapping or two at a time.
constexpr std::size_t SLOTS = 256;
constexpr std::uintptr_t CLAIMED = 1;  // never a mapping's start, which is page-aligned
struct Slot {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::uintptr_t> length{0};
};
std::array<Slot, SLOTS> g_slots;
std::atomic<unsigned long> g_mended{0};
struct sigaction g_previous {};

struct Guarded {
  std::uintptr_t start;
  std::uintptr_t length;
};

// The guarded mapping that holds `addr`. Safe in a signal handler. A slot whose start changes
// while it is read belongs to a mapping another thread is adding or dropping, never to one that
// holds `addr` while `addr` is in use: it is passed over.
std::optional<Guarded> find_guarded(std::uintptr_t addr) {
  for (Slot& s : g_slots) {
    const std::uintptr_t start = s.start.load();
    if (start == 0 || start == CLAIMED) continue;
    const std::uintptr_t length = s.length.load();
    if (s.start.load() != start || addr < start || addr >= start + length) continue;
    return Guarded{start, length};
  }
  return std::nullopt;
}

// SIGBUS inside a registered mapping means the file became shorter than the mapping: map
// anonymous zero pages over the rest of it, so the access and every later one read zeros. A
// fault anywhere else is not ours and goes to the handler that was there before.
void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (const auto g = find_guarded(addr)) {
    const std::uintptr_t from = addr & ~(page - 1);
    const std::uintptr_t end = (g->start + g->length + page - 1) & ~(page - 1);
    void* r = mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (r != MAP_FAILED) {
      g_mended.fetch_add(1);
      return;
    }
  }
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) return g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
             g_previous.sa_handler != nullptr) {
    return g_previous.sa_handler(sig);
  }
  // Default action: die of the signal as if nobody had caught it.
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

struct Mapping {
  void* base = nullptr;
  std::string_view view;
  Mapping(void* b, std::size_t len) : base(b), view(static_cast<const char*>(b), len) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    unregister_mapping(base);
    munmap(base, view.size());
  }
};

}  // namespace

bool register_mapping(void* base, std::size_t length) {
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  for (Slot& s : g_slots) {
    std::uintptr_t expected = 0;
    if (s.start.compare_exchange_strong(expected, CLAIMED)) {
      s.length.store(length);
      s.start.store(start);
      return true;
    }
  }
  return false;
}

void unregister_mapping(void* base) {
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  for (Slot& s : g_slots) {
    if (s.start.load() == start) {
      s.start.store(0);
      return;
    }
  }
}

std::optional<std::size_t> guarded_length(const void* addr) {
  const auto g = find_guarded(reinterpret_cast<std::uintptr_t>(addr));
  if (!g) return std::nullopt;
  return static_cast<std::size_t>(g->length);
}

void install_mapping_fault_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_previous);
  });
}

unsigned long mapping_faults_mended() {
  return g_mended.load();
}

std::expected<SharedBytes, std::string> map_local_file(const std::string& path) {
  install_mapping_fault_guard();
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(plimbar::os_error_with_code(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(plimbar::os_error_with_code(err));
  }
  if (st.st_size <= 0) {
    ::close(fd);
    return ui_widgets::make_shared_bytes({});
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  void* base = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  const int err = errno;
  ::close(fd);
  if (base == MAP_FAILED) return std::unexpected(plimbar::os_error_with_code(err));
  register_mapping(base, length);
  auto owner = std::make_shared<Mapping>(base, length);
  return SharedBytes(owner, &owner->view);
}

}  // namespace plimbar::viewer
