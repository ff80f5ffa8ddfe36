// Reading a segment in parts and closing segment descriptors on the blocking pool, against real
// shared-memory segments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <plugin_protocol/shared_memory.hpp>

#include "segment_copy.hpp"

namespace plimbar::viewer {
namespace {

namespace fs = std::filesystem;
namespace pp = plugin_protocol;
using namespace std::chrono_literals;

constexpr std::size_t PART = SEGMENT_READ_PART;

std::string fresh_name() {
  static std::atomic<int> n{0};
  return "pb-test-copy-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Bytes that differ within a part and from one part to the next.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + (i / PART) * 7 + (i >> 12));
  return bytes;
}

// A segment of `size` bytes holding pattern(size); its name is removed at once.
plimbar::expected<pp::SharedMemory, std::string> filled_segment(std::size_t size) {
  const std::string name = fresh_name();
  auto made = pp::SharedMemory::create(name, size);
  if (!made) return made;
  (void)pp::SharedMemory::unlink(name);
  if (auto w = made->write_at(0, pattern(size)); !w) return plimbar::unexpected(w.error());
  return made;
}

// Whether the first `n` bytes of `got` are those of pattern(), without printing megabytes.
bool same_prefix(const std::vector<std::uint8_t>& got, std::size_t n) {
  const auto want = pattern(n);
  return got.size() >= n && std::memcmp(got.data(), want.data(), n) == 0;
}

// Reads of one part or less, and of many with a short last one, give the bytes one read from the
// start would give.
TEST(SegmentCopy, ReadsInPartsGiveTheBytesOfOneRead) {
  for (const std::size_t size : {std::size_t{1}, PART - 1, PART, PART + 1, 5 * PART + 123}) {
    auto segment = filled_segment(size);
    ASSERT_TRUE(segment) << segment.error();
    std::vector<std::uint8_t> out(size, 0xEE);
    auto got = read_segment(*segment, out);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, size);
    EXPECT_TRUE(same_prefix(out, size)) << size;
  }
}

// Another process cutting the segment: what lies before the cut arrives and counts, nothing after
// it, wherever the cut falls among the parts.
TEST(SegmentCopy, ASegmentCutShortCountsUpToTheCut) {
  const std::size_t size = 5 * PART + 123;
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, PART, 2 * PART + PART / 2}) {
    const std::string name = fresh_name();
    auto segment = pp::SharedMemory::create(name, size);
    ASSERT_TRUE(segment) << segment.error();
    ASSERT_TRUE(segment->write_at(0, pattern(size)));
    const int other = ::shm_open(("/" + name).c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::ftruncate(other, static_cast<off_t>(cut)), 0);
    ::close(other);
    std::vector<std::uint8_t> out(size);
    auto got = read_segment(*segment, out);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, cut);
    EXPECT_TRUE(same_prefix(out, cut)) << cut;
    (void)pp::SharedMemory::unlink(name);
  }
}

TEST(SegmentCopy, AReadErrorOfAnyPartIsTheError) {
  auto segment = filled_segment(3 * PART);
  ASSERT_TRUE(segment) << segment.error();
  (void)segment->release_descriptor();  // closed at once: every part's read fails
  std::vector<std::uint8_t> out(3 * PART);
  auto got = read_segment(*segment, out);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::strerror(EBADF));
}

// Descriptors of this process that still refer to a segment whose name starts with `prefix`.
std::size_t open_descriptors_of(const std::string& prefix) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("/dev/shm/" + prefix)) ++n;
  }
  return n;
}

// Every descriptor handed over gets closed, also when several come faster than they close.
TEST(SegmentCopy, EveryHandedDescriptorIsClosed) {
  const std::string prefix = "pb-test-copy-" + std::to_string(::getpid()) + "-";
  for (int i = 0; i < 6; ++i) {
    auto segment = filled_segment(3 * PART);
    ASSERT_TRUE(segment) << segment.error();
    close_in_background(segment->release_descriptor());
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (open_descriptors_of(prefix) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(open_descriptors_of(prefix), 0u);
}

}  // namespace
}  // namespace plimbar::viewer
