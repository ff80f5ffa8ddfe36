#include "segment_copy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <plugin_host/thread_pool.hpp>

namespace plimbar::viewer {

namespace pp = plugin_protocol;

namespace {

// At most this many pool threads help the caller with one read, and never all the cores: the
// kernel's copy of one segment stops getting faster beyond a handful of threads.
constexpr unsigned READ_HELPERS = 5;

unsigned read_helpers() {
  static const unsigned n =
      std::min(READ_HELPERS, std::max(1u, std::thread::hardware_concurrency()) - 1);
  return n;
}

// Hands `task` to the blocking pool; false when it cannot take it (the caller then does the work
// itself).
bool post(std::move_only_function<void()> task) {
  try {
    plugin_host::blocking_pool().post(std::move(task));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// One read split in parts. Whoever runs it takes the next part not yet taken until none is
// left, so the caller never waits for a helper that has not started: a helper that comes late
// finds nothing to do.
struct PartedRead {
  const pp::SharedMemory& segment;
  std::span<std::uint8_t> into;
  std::size_t parts;
  std::atomic<std::size_t> next{0};
  std::vector<plimbar::expected<std::size_t, std::string>> got;
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;  // guarded by mutex

  PartedRead(const pp::SharedMemory& s, std::span<std::uint8_t> i, std::size_t n)
      : segment(s), into(i), parts(n), got(n, std::size_t{0}) {}

  void run() {
    for (;;) {
      const std::size_t part = next.fetch_add(1);
      if (part >= parts) return;
      const std::size_t offset = part * SEGMENT_READ_PART;
      try {
        got[part] = segment.read_at(offset, into.subspan(offset, size_of(part)));
      } catch (const std::bad_alloc&) {
        got[part] = plimbar::unexpected(std::string("out of memory"));
      }
      std::lock_guard lock(mutex);
      if (++done == parts) all_done.notify_all();
    }
  }

  std::size_t size_of(std::size_t part) const {
    return std::min(SEGMENT_READ_PART, into.size() - part * SEGMENT_READ_PART);
  }

  void wait() {
    std::unique_lock lock(mutex);
    all_done.wait(lock, [&] { return done == parts; });
  }
};

std::atomic<int> g_pending_closes{0};

}  // namespace

plimbar::expected<std::size_t, std::string> read_segment(const pp::SharedMemory& segment,
                                                         std::span<std::uint8_t> into) {
  const std::size_t parts = (into.size() + SEGMENT_READ_PART - 1) / SEGMENT_READ_PART;
  if (parts <= 1) return segment.read_at(0, into);
  auto read = std::make_shared<PartedRead>(segment, into, parts);
  for (std::size_t i = 0; i < std::min<std::size_t>(parts - 1, read_helpers()); ++i)
    if (!post([read] { read->run(); })) break;
  read->run();
  read->wait();
  // As one read from the start would: the first error ends it, and so does the first part that
  // came short, since the parts after it would leave a gap.
  std::size_t total = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    const auto& got = read->got[part];
    if (!got) return plimbar::unexpected(got.error());
    total += *got;
    if (*got != read->size_of(part)) break;
  }
  return total;
}

void close_in_background(plimbar::posix::UniqueFd descriptor) {
  if (!descriptor.valid()) return;
  // A segment that holds little memory is closed here: that costs less than handing it over.
  struct stat st {};
  if (::fstat(descriptor.get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_blocks) * 512 < SEGMENT_READ_PART)
    return;
  int none = 0;
  // An earlier one still waits: this one is closed here, as `descriptor` ends.
  if (!g_pending_closes.compare_exchange_strong(none, 1)) return;
  const bool handed = post([fd = std::move(descriptor)]() mutable {
    fd.reset();
    g_pending_closes = 0;
  });
  // A task the pool refused is gone already, and closed its descriptor on the way.
  if (!handed) g_pending_closes = 0;
}

}  // namespace plimbar::viewer
