// Shared-memory segments: exclusive creation, opening existing ones only, mapping, removal.
#include "plugin_protocol/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pp = plugin_protocol;

namespace {

// Shared-memory names are visible to the whole system, so the process id separates concurrent runs
// and the atomic counter separates calls within one run. The result has no leading slash; callers
// add one where shm_open needs it.
std::string fresh_name() {
  static std::atomic<int> n{0};
  return "pb-test-shm-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

TEST(SharedMemory, CreatesExclusivelyForTheUserAloneAndOpensTheSameBytes) {
  const std::string name = fresh_name();
  // 4099 is deliberately no multiple of a 4096-byte page: the size must come back as the exact
  // byte count, not rounded up to whole pages, and index 4098 is the last valid byte.
  auto made = pp::SharedMemory::create(name, 4096 + 3);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->size(), 4099u);
  EXPECT_EQ(made->name(), name);
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the comparison
  // fails on extra bits of those kinds too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second creation of the same name is refused, never a reuse of the segment.
  auto again = pp::SharedMemory::create(name, 10);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists");

  made->bytes()[4098] = 0x42;
  // The segment was created without a leading slash and is opened with one; both spellings must
  // reach the same segment. The writes below then go one way through each object, which a private
  // copy would not survive.
  auto opened = pp::SharedMemory::open("/" + name);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->size(), 4099u);
  EXPECT_EQ(opened->bytes()[4098], 0x42);
  opened->bytes()[0] = 7;
  EXPECT_EQ(made->bytes()[0], 7);

  auto read_only = pp::SharedMemory::open(name, false);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(read_only->bytes()[0], 7);

  ASSERT_TRUE(pp::SharedMemory::unlink(name));
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name));
  EXPECT_EQ(made->bytes()[4098], 0x42);  // the mapping outlives the name
  EXPECT_EQ(pp::SharedMemory::unlink(name).error(), "No such file or directory");
}

TEST(SharedMemory, OpensOnlyWhatExists) {
  const std::string name = fresh_name();
  auto opened = pp::SharedMemory::open(name);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No such file or directory");
  // A failed open must leave nothing behind, as it would if it created the segment first and
  // failed later.
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name));
}

TEST(SharedMemory, RefusesUnusableNames) {
  EXPECT_EQ(pp::SharedMemory::open("").error(), "empty segment name");
  // A lone slash counts as empty because the optional leading slash is not part of the name, while
  // a slash further in, as in a/b, makes the name invalid.
  EXPECT_EQ(pp::SharedMemory::open("/").error(), "empty segment name");
  EXPECT_EQ(pp::SharedMemory::open("a/b").error(), "invalid segment name a/b");
  EXPECT_EQ(pp::SharedMemory::create("..", 1).error(), "invalid segment name ..");
  EXPECT_EQ(pp::SharedMemory::create(std::string(300, 'a'), 1).error(), "segment name too long");
}

TEST(SharedMemory, EmptySegmentsMapNothing) {
  const std::string name = fresh_name();
  // mmap refuses a length of zero, so an empty segment has to succeed with no mapping behind it.
  auto made = pp::SharedMemory::create(name, 0);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->bytes().empty());
  auto opened = pp::SharedMemory::open(name);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 0u);
  ASSERT_TRUE(pp::SharedMemory::unlink(name));
}

TEST(SharedMemory, MovesKeepOneMapping) {
  const std::string name = fresh_name();
  auto made = pp::SharedMemory::create(name, 64);
  ASSERT_TRUE(made);
  pp::SharedMemory moved = std::move(*made);
  EXPECT_EQ(moved.size(), 64u);
  moved.bytes()[63] = 1;
  // Releasing gives up the mapping but not the name, which is why the unlink below still has
  // something to remove.
  moved.release();
  EXPECT_TRUE(moved.bytes().empty());
  ASSERT_TRUE(pp::SharedMemory::unlink(name));
}

TEST(SharedMemory, WritesAndReadsThroughItsDescriptorWithinItsSize) {
  const std::string name = fresh_name();
  auto made = pp::SharedMemory::create(name, 10000);
  ASSERT_TRUE(made) << made.error();
  // Written at offset 4000, these 6000 bytes end exactly at the segment's 10000. The i * 7 pattern
  // repeats after 256 bytes, so data shifted by a few bytes would not compare equal.
  std::vector<std::uint8_t> bytes(6000);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(made->write_at(4000, bytes));
  auto opened = pp::SharedMemory::open(name, false);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), opened->bytes().begin() + 4000));
  // The buffer is 2000 bytes longer than what remains after offset 4000, and the 0xEE filler shows
  // whether the read touched the part it did not fill.
  std::vector<std::uint8_t> back(8000, 0xEE);
  auto n = opened->read_at(4000, back);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 6000u);  // up to the segment's end, no further
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
  EXPECT_EQ(back[6000], 0xEE);

  // A range past the end is refused before anything is written.
  EXPECT_FALSE(made->write_at(4001, bytes));
  // The offset itself lies past the end here, so an unsigned size minus offset would wrap around
  // and let even this one byte through.
  EXPECT_FALSE(made->write_at(20000, std::vector<std::uint8_t>(1)));
  EXPECT_EQ(opened->bytes()[4000], bytes[0]);
  // Reading exactly at the end is a success with zero bytes; the fallback 99 keeps an error from
  // passing as that zero.
  EXPECT_EQ(opened->read_at(10000, back).value_or(99), 0u);

  // Another process cutting the segment: the read stops where its bytes end.
  const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Cutting to 5000 leaves 1000 bytes after offset 4000. Reading through the old mapping would
  // raise SIGBUS on pages wholly past the new end, whereas a descriptor read just comes back
  // short.
  ASSERT_EQ(::ftruncate(fd, 5000), 0);
  ::close(fd);
  std::vector<std::uint8_t> cut(6000);
  auto got = made->read_at(4000, cut);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 1000u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 1000, cut.begin()));

  made->release();
  EXPECT_FALSE(made->write_at(0, bytes));
  ASSERT_TRUE(pp::SharedMemory::unlink(name));
}

// Handing the descriptor over ends the mapping at once; the bytes stay reachable through the
// descriptor alone, also once the name is gone, until it is closed.
TEST(SharedMemory, HandsItsDescriptorOverAndEndsItsMapping) {
  const std::string name = fresh_name();
  auto made = pp::SharedMemory::create(name, 8192);
  ASSERT_TRUE(made) << made.error();
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  ASSERT_TRUE(made->write_at(8000, bytes));
  ASSERT_TRUE(pp::SharedMemory::unlink(name));
  // The kernel lists the file behind each mapping here and appends a deleted mark once it is
  // unlinked, so the name is searched for within the line.
  const auto mapped = [&] {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find("/dev/shm/" + name) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(mapped());
  plimbar::posix::UniqueFd fd = made->release_descriptor();
  ASSERT_TRUE(fd.valid());
  EXPECT_FALSE(mapped());
  EXPECT_TRUE(made->bytes().empty());
  EXPECT_EQ(made->size(), 0u);
  std::vector<std::uint8_t> back(5);
  EXPECT_FALSE(made->read_at(0, back));
  // pread needs no mapping and takes its own offset, so it finds the five bytes at 8000 although
  // both name and mapping are gone.
  ASSERT_EQ(::pread(fd.get(), back.data(), back.size(), 8000), 5);
  EXPECT_EQ(back, bytes);
  // Nothing is left to hand over a second time.
  EXPECT_FALSE(made->release_descriptor().valid());
}

}  // namespace
