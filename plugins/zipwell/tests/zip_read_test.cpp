/*
 * Reads members back through the plugin's request paths (whole reads, windows, streams and
 * downloads) and compares them with the source bytes. The archives come from zip, 7zz or headers
 * written by hand, so that the reader is not only tested against the plugin's own writer. Most
 * tests open a ZipState once and then send requests through call(); the state keeps the index, the
 * password and the open streams between them. Errors are compared by code and mostly by text too.
 * Where an archive is damaged on purpose, the state is opened after the change, while the
 * replacement test swaps the file under an open state.
 */
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zip_test_support.hpp"

namespace zipwell::test {
namespace {

// Makes the same bytes on each call, so a test can rebuild the content and cut any window from it.
// The generator wraps at 32 bits and gives its top byte, because the low bits of such a generator
// repeat after short periods. The first step turns 12345 into 3554416254, whose top byte is 211.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// A tree packed by `zip`, and the same files beside it for comparison.
class ZipRead : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "src/sub");
    fs::create_directories(dir.path() / "src/Dir");
    write_file(dir / "src/hello.txt", "0123456789");
    write_file(dir / "src/big.bin", pattern(600'000));
    write_file(dir / "src/empty.txt", "");
    write_file(dir / "src/sub/x.txt", "x");
    write_file(dir / "src/B.txt", "b");
    // The archive lies beside src, not in it, so zip doesn't pack its own output. With -r the
    // empty folder Dir gets an entry too, which is the only way it can show up in a listing.
    ASSERT_EQ(run({"zip", "-qr", "-X", archive, "."}, dir / "src").status, 0);
    state = zip_open_index(archive);
    ASSERT_FALSE(state.open_error);
  }
  TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string archive = dir / "t.zip";
  ZipState state;
};

TEST_F(ZipRead, ListingsAndStat) {
  // Names sort by byte value, so capitals come before small letters, and hello.txt stands at
  // position 4.
  EXPECT_EQ(names(list(state, "/")), (std::vector<std::string>{"B.txt", "Dir/", "big.bin",
                                                               "empty.txt", "hello.txt", "sub/"}));
  EXPECT_EQ(list(state, "/")[4].size, 10u);
  EXPECT_ZIP_ERROR(call(state, op::ListDir{"/hello.txt"}), ErrorCode::WrongType,
                   "not a directory: /hello.txt");
  // The root has no entry in the archive, so its answer is made up: a folder with mode 0755 and no
  // time.
  Reply root = call(state, op::Stat{"/"});
  ASSERT_TRUE(std::holds_alternative<reply::Entry>(root));
  EXPECT_TRUE(std::get<reply::Entry>(root).entry.is_dir);
  EXPECT_EQ(std::get<reply::Entry>(root).entry.mode, 0755u);
  EXPECT_FALSE(std::get<reply::Entry>(root).entry.mtime);
  // The message repeats the path as the caller spelled it, double slash included.
  EXPECT_ZIP_ERROR(call(state, op::Stat{"nope//x"}), ErrorCode::NotFound,
                   "stat: not found: nope//x");
  Reply tree = call(state, op::StatTree{"/"});
  // Bytes first, then files. The five files include empty.txt, which adds no bytes; the folders
  // are not counted.
  EXPECT_EQ(std::get<reply::TreeStats>(tree), (reply::TreeStats{600'000 + 10 + 1 + 1, 5}));
  EXPECT_EQ(std::get<reply::TreeStats>(call(state, op::StatTree{"/hello.txt"})),
            (reply::TreeStats{10, 1}));
  EXPECT_ZIP_ERROR(call(state, op::StatTree{"/none"}), ErrorCode::NotFound, "no such path: /none");
}

TEST_F(ZipRead, WholeReadsAndWindows) {
  EXPECT_EQ(text(std::get<reply::Bytes>(call(state, op::Read{"/hello.txt", 10})).data),
            "0123456789");
  // The cap is inclusive: 10 bytes pass with a cap of 10. With 9 the read is refused, not cut
  // short.
  EXPECT_ZIP_ERROR(call(state, op::Read{"/hello.txt", 9}), ErrorCode::TooLarge,
                   "10 bytes exceeds cap 9");
  EXPECT_ZIP_ERROR(call(state, op::Read{"/sub", 100}), ErrorCode::WrongType,
                   "is a directory: /sub");
  EXPECT_EQ(read_member(state, "/big.bin"), unzip_member(archive, "big.bin"));

  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t offset, length;
    std::string expected;
  };
  // A window is cut at the member's end, and one that starts at or behind the end is empty, not an
  // error. The huge values guard the sum of offset and length: 3 + MAX would wrap around to 2 in
  // 64 bits and seem to end before it starts.
  const Case cases[] = {{0, 4, "0123"}, {8, 100, "89"},     {10, 1, ""},
                        {50, 2, ""},    {MAX - 1, MAX, ""}, {3, MAX, "3456789"}};
  for (const auto& c : cases) {
    Reply r = call(state, op::ReadRange{"/hello.txt", c.offset, c.length});
    ASSERT_TRUE(std::holds_alternative<reply::Bytes>(r)) << c.offset;
    EXPECT_EQ(text(std::get<reply::Bytes>(r).data), c.expected) << c.offset << "+" << c.length;
  }
  Reply window = call(state, op::ReadRange{"/big.bin", 300'000, 5});
  EXPECT_EQ(text(std::get<reply::Bytes>(window).data), pattern(600'000).substr(300'000, 5));
}

TEST_F(ZipRead, Streams) {
  Reply opened = call(state, op::OpenStream{"/big.bin"});
  ASSERT_TRUE(std::holds_alternative<reply::StreamId>(opened));
  std::uint64_t id = std::get<reply::StreamId>(opened).id;
  std::string got;
  // An empty chunk marks the end. With at most 262'144 bytes in a chunk, the 600'000 bytes need at
  // least three reads before it.
  for (;;) {
    Reply r = call(state, op::ReadStream{id});
    ASSERT_TRUE(std::holds_alternative<reply::Bytes>(r)) << plugin_protocol::reply_name(r);
    const auto& data = std::get<reply::Bytes>(r).data;
    EXPECT_LE(data.size(), 262'144u);
    if (data.empty()) break;
    got += text(data);
  }
  EXPECT_EQ(got, pattern(600'000));
  // The empty chunk also closed the stream, so its id is unknown from then on.
  EXPECT_ZIP_ERROR(call(state, op::ReadStream{id}), ErrorCode::Other,
                   fmt::format("unknown stream {}", id));

  std::uint64_t empty = std::get<reply::StreamId>(call(state, op::OpenStream{"/empty.txt"})).id;
  // Ids count upwards and are not given out again after a stream has ended, so a stale id can't
  // reach a newer stream.
  EXPECT_EQ(empty, id + 1);
  EXPECT_TRUE(std::get<reply::Bytes>(call(state, op::ReadStream{empty})).data.empty());
  std::uint64_t closed = std::get<reply::StreamId>(call(state, op::OpenStream{"/big.bin"})).id;
  expect_ok(call(state, op::CloseStream{closed}));
  // Closing an id that was never opened succeeds, so a caller may close without knowing whether
  // the stream has already ended.
  expect_ok(call(state, op::CloseStream{999}));
  EXPECT_ZIP_ERROR(call(state, op::ReadStream{closed}), ErrorCode::Other,
                   fmt::format("unknown stream {}", closed));
  EXPECT_ZIP_ERROR(call(state, op::OpenStream{"/sub"}), ErrorCode::WrongType,
                   "is a directory: /sub");
}

TEST_F(ZipRead, Downloads) {
  std::string local = dir / "out.bin";
  // Longer than the member, to show that a whole download cuts off what the local file held behind
  // it.
  write_file(local, std::string(20, '#'));
  expect_ok(call(state, op::Download{"/hello.txt", local, 0, 100}));
  EXPECT_EQ(read_file(local), "0123456789");
  write_file(local, std::string(20, '#'));
  // A window is written at its own offset in the local file: bytes 4 to 6 change, and the bytes
  // before and after them stay.
  expect_ok(call(state, op::Download{"/hello.txt", local, 4, 3}));
  EXPECT_EQ(read_file(local), "####456#############");
  // Offset 11 lies behind the 10 bytes of the member. Unlike ReadRange, a download reports this as
  // an error, and the local file is left as it was.
  EXPECT_ZIP_ERROR(call(state, op::Download{"/hello.txt", local, 11, 3}), ErrorCode::Other,
                   "member ends before window offset 11");
  EXPECT_EQ(read_file(local), "####456#############");
  expect_ok(
      call(state, op::Download{"/big.bin", local, 0, std::numeric_limits<std::uint64_t>::max()}));
  EXPECT_EQ(read_file(local), pattern(600'000));
  // A device has no length to cut: a download into it just writes.
  expect_ok(call(state, op::Download{"/hello.txt", "/dev/null", 0, 100}));
  // The download is refused before the archive is harmed, as unzip confirms below.
  EXPECT_ZIP_ERROR(call(state, op::Download{"/hello.txt", archive, 0, 100}), ErrorCode::Other,
                   "cannot write a member over its own archive");
  EXPECT_TRUE(unzip_tests_ok(archive));
}

// The archive file is replaced after it was indexed, its members in another order: every
// read finds a member by its name, never another member that now stands at its old place.
TEST(ZipReadReplaced, MembersAreFoundByName) {
  TempDir dir;
  std::string archive = dir / "r.zip";
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    write_file(dir / name, std::string("first ") + name);
  ASSERT_EQ(run({"zip", "-q", archive, "a.txt", "b.txt", "c.txt"}, dir.path().string()).status, 0);
  ZipState state = zip_open_index(archive);
  for (const char* name : {"a.txt", "b.txt"})
    write_file(dir / name, std::string("second ") + name);
  // The order is reversed and c.txt is left out, so a position from the old index would lead to
  // the wrong member or to none.
  ASSERT_EQ(run({"zip", "-q", dir / "other.zip", "b.txt", "a.txt"}, dir.path().string()).status, 0);
  // The rename puts the new file under the path while state still holds the index of the old one.
  fs::rename(dir / "other.zip", archive);

  EXPECT_EQ(read_member(state, "/a.txt"), "second a.txt");
  EXPECT_EQ(read_stream(state, open_stream(state, "/b.txt")), "second b.txt");
  std::string local = dir / "out.txt";
  expect_ok(call(state, op::Download{"/a.txt", local, 0, 100}));
  EXPECT_EQ(read_file(local), "second a.txt");
  EXPECT_ZIP_ERROR(call(state, op::Read{"/c.txt", 100}), ErrorCode::NotFound,
                   "entry not found in zip");
  // Opening the stream still succeeds because the index knows the name. The loss shows at the
  // first read, with code Other where the whole read gave NotFound.
  std::uint64_t gone = open_stream(state, "/c.txt");
  EXPECT_ZIP_ERROR(call(state, op::ReadStream{gone}), ErrorCode::Other, "entry not found in zip");
  // A change carries what the file holds under the names the index knows.
  expect_ok(call(state, op::Mkdir{"/d"}));
  EXPECT_TRUE(unzip_tests_ok(archive));
  EXPECT_EQ(unzip_member(archive, "a.txt"), "second a.txt");
  EXPECT_EQ(unzip_member(archive, "b.txt"), "second b.txt");
  // The change has refreshed the index, so c.txt is gone from it.
  EXPECT_EQ(names(list(state, "/")), (std::vector<std::string>{"a.txt", "b.txt", "d/"}));
}

TEST(ZipReadEncrypted, LockUnlockAndRead) {
  TempDir dir;
  fs::create_directories(dir.path() / "src");
  write_file(dir / "src/secret.txt", "top secret text");
  write_file(dir / "src/big.txt", std::string(100'000, 's'));
  std::string archive = dir / "aes.zip";
  ASSERT_EQ(run({"7zz", "a", "-tzip", "-mem=AES256", "-pSecret", archive, "."}, dir / "src").status,
            0);
  ZipState state = zip_open_index(archive);
  const std::string locked = "archive is encrypted \u2014 call Op::Unlock with the password first";
  EXPECT_ZIP_ERROR(call(state, op::ListDir{"/"}), ErrorCode::Locked, locked);
  EXPECT_ZIP_ERROR(call(state, op::Read{"/secret.txt", 100}), ErrorCode::Locked, locked);
  EXPECT_ZIP_ERROR(call(state, op::StatTree{"/"}), ErrorCode::Locked, locked);
  // Stat is answered while the archive is locked; listing, reading and counting the tree are not.
  EXPECT_TRUE(std::holds_alternative<reply::Entry>(call(state, op::Stat{"/secret.txt"})));
  EXPECT_ZIP_ERROR(call(state, op::Unlock{"wrong"}), ErrorCode::WrongPassword, "wrong password");
  // A wrong password changes nothing: the archive stays locked.
  EXPECT_ZIP_ERROR(call(state, op::ListDir{"/"}), ErrorCode::Locked, locked);
  expect_ok(call(state, op::Unlock{"Secret"}));
  // The flag tells that the archive is encrypted, not that a password is still missing, so it
  // stays set after the unlock.
  EXPECT_TRUE(std::get<reply::Caps>(call(state, op::Caps{})).caps.locked);
  EXPECT_EQ(read_member(state, "/secret.txt"), "top secret text");
  EXPECT_EQ(read_stream(state, open_stream(state, "/big.txt")), std::string(100'000, 's'));
  // A held password that does not fit reaches the stream as a wrong password.
  state.password = "wrong";
  // Opening doesn't test the password; the error comes with the first read.
  std::uint64_t bad = open_stream(state, "/big.txt");
  EXPECT_ZIP_ERROR(call(state, op::ReadStream{bad}), ErrorCode::WrongPassword, "wrong password");
  EXPECT_ZIP_ERROR(call(state, op::Read{"/secret.txt", 100}), ErrorCode::WrongPassword,
                   "wrong password");

  // There is no archive here, so there is nothing to check a password against and any is accepted.
  ZipState plain = zip_open_index(dir / "none.zip");
  expect_ok(call(plain, op::Unlock{"anything"}));
}

TEST(ZipReadMethods, ZstandardMembersAndBombs) {
  TempDir dir;
  // The first half hardly compresses and the second is a single run. The window at 299'998 takes
  // two bytes from each side of the border between them.
  std::string content = pattern(300'000) + std::string(300'000, 'z');
  RawZip raw;
  // Method 93 is Zstandard.
  raw.add({.name = "z.bin", .data = content, .method = 93});
  raw.add(
      {.name = "bomb.bin", .data = std::string(8u << 20, '\0'), .method = 8, .declared_size = 10});
  raw.add({.name = "liar.bin", .data = "small", .method = 8, .declared_size = 0xfffffff0u});
  write_file(dir / "m.zip", raw.build());
  ZipState state = zip_open_index(dir / "m.zip");
  EXPECT_EQ(read_member(state, "/z.bin"), content);
  Reply window = call(state, op::ReadRange{"/z.bin", 299'998, 4});
  EXPECT_EQ(text(std::get<reply::Bytes>(window).data), content.substr(299'998, 4));
  EXPECT_EQ(read_stream(state, open_stream(state, "/z.bin")), content);

  // Declared 10 bytes, inflates to 8 MiB: refused at the cap, not held in memory.
  Reply bomb = call(state, op::Read{"/bomb.bin", 1u << 20});
  ASSERT_NE(as_error(bomb), nullptr);
  EXPECT_EQ(as_error(bomb)->code, ErrorCode::TooLarge) << as_error(bomb)->message;
  // A member that claims almost 4 GiB never makes the reader reserve it.
  Reply liar = call(state, op::Read{"/liar.bin", std::numeric_limits<std::uint64_t>::max()});
  // Both outcomes are allowed: an error because the size is wrong, or the five bytes that are
  // really there.
  if (const auto* e = as_error(liar)) {
    EXPECT_EQ(e->code, ErrorCode::Other) << e->message;
  } else {
    EXPECT_EQ(text(std::get<reply::Bytes>(liar).data), "small");
  }
}

// A stored member of just over 4 GiB in a sparse file: ZIP64 sizes and offsets.
TEST(ZipReadLarge, Zip64MemberInSparseFile) {
  TempDir dir;
  std::string archive = dir / "big.zip";
  constexpr std::uint64_t MIB = 1u << 20;
  // One MiB more than 4 GiB, so neither the size nor the offset of the central directory fits in
  // 32 bits.
  constexpr std::uint64_t ZEROS = 4097 * MIB;
  const std::string marker = "THE-END-OF-DATA!";
  const std::uint64_t size = ZEROS + marker.size();
  std::string zeros(MIB, '\0');
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), MIB);
  uLong zero_crc = crc;
  // Gets the CRC of the zeros without hashing them all. Each turn joins the run to a copy of
  // itself, so 1 MiB grows to 4096 MiB in 12 turns. The length passed must be that of the second
  // part. One more MiB, joined below, makes the 4097.
  for (std::uint64_t len = MIB; len < 4096 * MIB; len *= 2)
    zero_crc = crc32_combine64(zero_crc, zero_crc, len);
  zero_crc = crc32_combine64(zero_crc, crc, MIB);
  uLong full_crc = crc32_combine64(
      zero_crc, crc32(0, reinterpret_cast<const Bytef*>(marker.data()), marker.size()),
      marker.size());

  std::string name = "big.bin";
  std::string head;
  // Local header: signature, version 45 for ZIP64, no flags, method 0 for stored, time 0 and date
  // 0x21, which is 1980-01-01.
  RawZip::put32(head, 0x04034b50);
  RawZip::put16(head, 45);
  RawZip::put16(head, 0);
  RawZip::put16(head, 0);
  RawZip::put16(head, 0);
  RawZip::put16(head, 0x21);
  RawZip::put32(head, static_cast<std::uint32_t>(full_crc));
  // Both sizes are set to the highest 32-bit value, which sends the reader to the ZIP64 extra
  // field for the real ones.
  RawZip::put32(head, 0xffffffffu);
  RawZip::put32(head, 0xffffffffu);
  RawZip::put16(head, static_cast<std::uint16_t>(name.size()));
  // Length of the extra field: 2 bytes of id, 2 of length and two sizes of 8 bytes.
  RawZip::put16(head, 20);
  head += name;
  // Low half first, since zip numbers are little-endian.
  auto put64 = [](std::string& out, std::uint64_t v) {
    RawZip::put32(out, static_cast<std::uint32_t>(v));
    RawZip::put32(out, static_cast<std::uint32_t>(v >> 32));
  };
  RawZip::put16(head, 1);
  RawZip::put16(head, 16);
  put64(head, size);
  put64(head, size);
  const std::uint64_t central_offset = head.size() + size;
  // The tail starts with the marker, as it is written right behind the hole and the marker is the
  // end of the member's data.
  std::string tail = marker;
  std::string central;
  RawZip::put32(central, 0x02014b50);
  // The high byte 3 names Unix as host, so the mode in the upper half of the attributes below
  // counts.
  RawZip::put16(central, (3 << 8) | 45);
  RawZip::put16(central, 45);
  RawZip::put16(central, 0);
  RawZip::put16(central, 0);
  RawZip::put16(central, 0);
  RawZip::put16(central, 0x21);
  RawZip::put32(central, static_cast<std::uint32_t>(full_crc));
  RawZip::put32(central, 0xffffffffu);
  RawZip::put32(central, 0xffffffffu);
  RawZip::put16(central, static_cast<std::uint16_t>(name.size()));
  RawZip::put16(central, 20);
  RawZip::put16(central, 0);
  RawZip::put16(central, 0);
  RawZip::put16(central, 0);
  RawZip::put32(central, 0100644u << 16);
  // The local header starts at offset 0, which fits here, so the extra field carries only the two
  // sizes.
  RawZip::put32(central, 0);
  central += name;
  RawZip::put16(central, 1);
  RawZip::put16(central, 16);
  put64(central, size);
  put64(central, size);
  tail += central;
  const std::uint64_t end64_offset = central_offset + central.size();
  RawZip::put32(tail, 0x06064b50);
  // The size of the ZIP64 end record leaves out its signature and this field: 56 - 12 = 44.
  put64(tail, 44);
  RawZip::put16(tail, 45);
  RawZip::put16(tail, 45);
  RawZip::put32(tail, 0);
  RawZip::put32(tail, 0);
  put64(tail, 1);
  put64(tail, 1);
  put64(tail, central.size());
  put64(tail, central_offset);
  // The locator tells where the ZIP64 end record starts. A reader finds it just in front of the
  // classic end record.
  RawZip::put32(tail, 0x07064b50);
  RawZip::put32(tail, 0);
  put64(tail, end64_offset);
  RawZip::put32(tail, 1);
  RawZip::put32(tail, 0x06054b50);
  RawZip::put16(tail, 0);
  RawZip::put16(tail, 0);
  RawZip::put16(tail, 1);
  RawZip::put16(tail, 1);
  RawZip::put32(tail, static_cast<std::uint32_t>(central.size()));
  // The offset again holds the highest value, so the real one has to be read from the ZIP64 end
  // record.
  RawZip::put32(tail, 0xffffffffu);
  RawZip::put16(tail, 0);

  int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Writing the tail at head.size() + ZEROS without touching the range between leaves a hole,
  // which reads back as zeros.
  bool written = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                 ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + ZEROS)) ==
                     static_cast<ssize_t>(tail.size());
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  // st_blocks counts units of 512 bytes. More than 64 MiB in use means the file system filled the
  // hole, and the test is skipped rather than run on several real GiB.
  if (!written || static_cast<std::uint64_t>(st.st_blocks) * 512 > 64 * MIB) {
    GTEST_SKIP() << "this file system does not keep a 4 GiB hole sparse";
  }
  ZipState state = zip_open_index(archive);
  ASSERT_FALSE(state.open_error) << *state.open_error;
  auto files = list(state, "/");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].size, size);
  EXPECT_EQ(std::get<reply::TreeStats>(call(state, op::StatTree{"/"})),
            (reply::TreeStats{size, 1}));
  EXPECT_ZIP_ERROR(call(state, op::Read{"/big.bin", 1u << 20}), ErrorCode::TooLarge,
                   fmt::format("{} bytes exceeds cap {}", size, 1u << 20));
  // The window starts at 4097 MiB, beyond the 32-bit range, and asks for 100 bytes where only the
  // 16 of the marker are left.
  Reply last = call(state, op::ReadRange{"/big.bin", size - marker.size(), 100});
  ASSERT_TRUE(std::holds_alternative<reply::Bytes>(last)) << as_error(last)->message;
  EXPECT_EQ(text(std::get<reply::Bytes>(last).data), marker);
}

}  // namespace
}  // namespace zipwell::test

namespace zipwell::test {
namespace {

// The standard fixes the output of mt19937 for a given seed, so a failure can be repeated with the
// same bytes.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data)
    c = static_cast<char>(gen() & 0xff);
  return data;
}

// Every read path a member's bytes can take out of the plugin.
void expect_every_read_path(ZipState& state, TempDir& dir, const std::string& path,
                            const std::string& want) {
  SCOPED_TRACE(path);
  EXPECT_EQ(read_member(state, path), want);
  EXPECT_EQ(read_stream(state, open_stream(state, path)), want);
  // The window starts at a third and runs to the end, so it covers a start inside the data and the
  // check at the end. For 27 bytes that is offset 9 and length 18; for a single byte it is the
  // whole member.
  const std::uint64_t off = want.size() / 3;
  const std::uint64_t len = want.size() - off;
  Reply range = call(state, op::ReadRange{path, off, len});
  ASSERT_TRUE(std::holds_alternative<reply::Bytes>(range)) << plugin_protocol::reply_name(range);
  EXPECT_EQ(text(std::get<reply::Bytes>(range).data), want.substr(off, len));
  // The same file is used for each member. A shorter one may follow a longer one, because a
  // download from offset 0 cuts the file to its own length.
  const std::string out = dir / "downloaded";
  expect_ok(call(state, op::Download{path, out, 0, want.size()}));
  EXPECT_EQ(read_file(out), want);
}

// 7-Zip writes WinZip AES version 2 entries: CRC field 0, the authentication code protects
// the data. Stored and deflated members of every size read byte for byte.
TEST(ZipReadEncrypted, SevenZipAesVersionTwoMembersReadOnEveryPath) {
  TempDir dir;
  fs::create_directories(dir.path() / "src");
  // The sizes matter to a cipher with blocks of 16 bytes: 1 is less than a block, 27 is one block
  // and 11 bytes, and the large one needs many chunks. The text is there to be compressed well.
  const std::vector<std::pair<std::string, std::string>> members{
      {"one.bin", random_bytes(1, 1)},
      {"block.bin", random_bytes(27, 2)},
      {"large.bin", random_bytes(300'000, 3)},
      {"text.txt", std::string(50'000, 'a') + "end"},
  };
  for (const auto& [name, data] : members)
    write_file(dir / ("src/" + name), data);
  // AES-256 with both methods; AES-128 (a shorter salt and key) once.
  const std::vector<std::pair<std::string, std::string>> kinds{
      {"-mem=AES256", "-mm=Copy"}, {"-mem=AES256", "-mm=Deflate"}, {"-mem=AES128", "-mm=Deflate"}};
  for (const auto& [cipher, method] : kinds) {
    SCOPED_TRACE(cipher + " " + method);
    const std::string archive = dir / ("aes" + cipher + method + ".zip");
    ASSERT_EQ(
        run({"7zz", "a", "-tzip", cipher, method, "-pSecret", archive, "."}, dir / "src").status,
        0);
    ZipState state = zip_open_index(archive);
    expect_ok(call(state, op::Unlock{"Secret"}));
    for (const auto& [name, data] : members)
      expect_every_read_path(state, dir, "/" + name, data);
    // A rebuild keeps them readable, by this plugin and by 7-Zip.
    expect_ok(call(state, op::Mkdir{"/made"}));
    EXPECT_TRUE(sevenzip_tests_ok(archive, "Secret"));
    for (const auto& [name, data] : members)
      EXPECT_EQ(read_member(state, "/" + name), data) << name;
  }
}

// Offset of the last encrypted data byte of member `name`, just before its 10-byte
// authentication code, found by walking the local headers.
std::size_t last_data_byte(const std::string& zip, const std::string& name) {
  // Reads a little-endian number of 16 bits. The casts keep bytes above 0x7f from being extended
  // with their sign.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(zip[at]) |
                                    (static_cast<std::uint8_t>(zip[at + 1]) << 8));
  };
  std::size_t at = 0;
  // A local header has 30 fixed bytes before its name. The walk stops at the first other
  // signature, that of the central directory. It relies on the sizes standing in the local
  // headers.
  while (at + 30 <= zip.size() && zip.compare(at, 4, "PK\x03\x04") == 0) {
    const std::size_t stored = u16(at + 18) | (u16(at + 20) << 16);
    const std::size_t data = at + 30 + u16(at + 26) + u16(at + 28);
    // The stored size counts the authentication code too: with data at 100 and 50 bytes stored,
    // the code takes 140 to 149 and the last data byte is at 139.
    if (zip.compare(at + 30, u16(at + 26), name) == 0) return data + stored - 10 - 1;
    at = data + stored;
  }
  return std::string::npos;
}

TEST(ZipReadEncrypted, ChangedByteOrWrongPasswordIsWrongPassword) {
  TempDir dir;
  fs::create_directories(dir.path() / "src");
  for (const auto& [method, size] :
       std::vector<std::pair<std::string, std::size_t>>{{"-mm=Copy", 1},
                                                        {"-mm=Copy", 27},
                                                        {"-mm=Copy", 300'000},
                                                        {"-mm=Deflate", 27},
                                                        {"-mm=Deflate", 300'000}}) {
    SCOPED_TRACE(method + " " + std::to_string(size));
    fs::remove_all(dir.path() / "src");
    fs::create_directories(dir.path() / "src");
    write_file(dir / "src/m.bin", random_bytes(size, static_cast<std::uint32_t>(size)));
    write_file(dir / "src/a.txt", "a");  // the intact member the password is checked on
    const std::string archive = dir / "one.zip";
    // Without this, 7zz would update the archive of the round before instead of starting a new
    // one.
    fs::remove(archive);
    ASSERT_EQ(
        run({"7zz", "a", "-tzip", "-mem=AES256", method, "-pSecret", archive, "m.bin", "a.txt"},
            dir / "src")
            .status,
        0);
    {
      // Differs from the real password only in the case of one letter. The braces end this state
      // before the archive is changed and opened again.
      ZipState state = zip_open_index(archive);
      EXPECT_ZIP_ERROR(call(state, op::Unlock{"secret"}), ErrorCode::WrongPassword,
                       "wrong password");
    }
    std::string zip = read_file(archive);
    const std::size_t last = last_data_byte(zip, "m.bin");
    // Also catches npos, the answer when the member was not found.
    ASSERT_LT(last, zip.size());
    // One flipped bit in the encrypted data, with headers and authentication code untouched, so
    // only the check of that code can notice it.
    zip[last] = static_cast<char>(zip[last] ^ 0x01);
    write_file(archive, zip);
    ZipState state = zip_open_index(archive);
    expect_ok(call(state, op::Unlock{"Secret"}));
    EXPECT_EQ(read_member(state, "/a.txt"), "a");
    EXPECT_ZIP_ERROR(call(state, op::Read{"/m.bin", 1u << 20}), ErrorCode::WrongPassword,
                     "wrong password");
    const std::uint64_t stream = open_stream(state, "/m.bin");
    Reply r;
    // Reads until an error or the empty chunk of a regular end. Data may come before the error,
    // but a stream that ends regularly leaves no error in r and fails the test.
    do {
      r = call(state, op::ReadStream{stream});
    } while (std::holds_alternative<reply::Bytes>(r) && !std::get<reply::Bytes>(r).data.empty());
    ASSERT_NE(as_error(r), nullptr);
    EXPECT_EQ(as_error(r)->code, ErrorCode::WrongPassword);
  }
}

// Bytes flipped inside a member's data, its headers intact (how a bad disk or transfer leaves
// an archive): deflated and stored as zip writes them, the data inflates without complaint
// and only the CRC tells. Every read that reaches the member's end fails and names the member,
// also when the reader stops right at the end (a download, a window); windows that end before
// the end are not checked.
TEST(ZipReadDamaged, FlippedDataFailsEveryReadThatReachesTheEnd) {
  TempDir dir;
  fs::create_directories(dir.path() / "src");
  std::string text_part;
  for (int i = 0; i < 3000; ++i)
    text_part += fmt::format("line {:06} of the member, some text to compress\n", i);
  // Two texts of 3000 * 49 = 147'000 bytes around 100'000 random ones, 394'000 in all. In the
  // stored archive the middle, 197'000, lies in the random part, where a changed byte breaks no
  // structure.
  const std::string data = text_part + random_bytes(100'000, 5) + text_part;
  write_file(dir / "src/big.bin", data);
  for (const char* level : {"-6", "-0"}) {
    SCOPED_TRACE(level);
    const std::string archive = dir / (std::string("damaged") + level + ".zip");
    ASSERT_EQ(run({"zip", "-q", level, archive, "big.bin"}, dir / "src").status, 0);
    std::string zip = read_file(archive);
    // The only member's data starts after its local header; flip 16 bytes in its middle.
    auto u16 = [&](std::size_t at) {
      return static_cast<std::size_t>(static_cast<std::uint8_t>(zip[at]) |
                                      (static_cast<std::uint8_t>(zip[at + 1]) << 8));
    };
    // The only local header starts at 0, so the packed size is at 18, and the lengths of name and
    // extra field are at 26 and 28.
    const std::size_t packed = u16(18) | (u16(20) << 16);
    const std::size_t middle = 30 + u16(26) + u16(28) + packed / 2;
    for (std::size_t i = middle; i < middle + 16; ++i)
      zip[i] = static_cast<char>(zip[i] ^ 0xA5);
    write_file(archive, zip);
    // Confirms with another reader that the flipped bytes really damage the archive.
    ASSERT_NE(run({"unzip", "-t", archive}).status, 0);

    ZipState state = zip_open_index(archive);
    const std::string damaged = "CRC mismatch in big.bin";
    EXPECT_ZIP_ERROR(call(state, op::Read{"/big.bin", 1u << 20}), ErrorCode::Other, damaged);
    const std::string out = dir / "out.bin";
    // The length is exactly the member's size, so the download has all it asked for at the last
    // byte and must still check the CRC.
    EXPECT_ZIP_ERROR(call(state, op::Download{"/big.bin", out, 0, data.size()}), ErrorCode::Other,
                     damaged);
    // A copy by windows in order fails at the latest with the window that reaches the end
    // (a window whose decoding ran into the end already fails); the first window is answered.
    constexpr std::uint64_t WINDOW = 100'000;
    std::optional<std::uint64_t> failed;
    for (std::uint64_t at = 0; at < data.size() && !failed; at += WINDOW) {
      Reply r = call(state, op::ReadRange{"/big.bin", at, WINDOW});
      if (const auto* e = as_error(r)) {
        failed = at;
        EXPECT_EQ(e->message, damaged);
      }
    }
    // Rejects two outcomes at once: no window failed, which value_or turns into 0, or the very
    // first one did.
    EXPECT_GT(failed.value_or(0), 0u);
    // A stream hands out chunks before it has seen the whole member, so the error may follow good
    // replies but must come instead of the empty chunk.
    const std::uint64_t stream = open_stream(state, "/big.bin");
    Reply r;
    do {
      r = call(state, op::ReadStream{stream});
    } while (std::holds_alternative<reply::Bytes>(r) && !std::get<reply::Bytes>(r).data.empty());
    EXPECT_ZIP_ERROR(r, ErrorCode::Other, damaged);
  }
}

}  // namespace
}  // namespace zipwell::test
