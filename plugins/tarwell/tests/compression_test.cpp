/*
 * Tests the choice of a codec from a file name, the level table, and the encoders and decoders
 * against the command-line tools. encode_file pushes data through an encoder into a file, and
 * decode_file pulls a file through a decoder until a read gives zero bytes. The tests cross the
 * two with gzip, bzip2, xz and zstd, so a mistake shared by both sides still shows. Those tools
 * must be on the path.
 */
#include "compression.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.hpp"

namespace tarwell {
namespace {

using test::q;
using test::sh;
using test::sh_out;
using test::write_file;

// Letter case does not matter, but the name must end in a TAR suffix: "x.gz" holds no TAR by name,
// and "x.tar.gz.bak" ends in something else, so both give None.
TEST(CompressionFromName, ChoosesByTheEndOfTheWholePath) {
  const std::pair<const char*, Compression> cases[] = {
      {"a.tar", Compression::None},        {"Backup.TAR.GZ", Compression::Gzip},
      {"x.tgz", Compression::Gzip},        {"d/x.tar.bz2", Compression::Bzip2},
      {"x.Tar.Xz", Compression::Xz},       {"x.tar.zst", Compression::Zstd},
      {"x.tar.gz.bak", Compression::None}, {"backup.tar.gz.part", Compression::None},
      {"x.gz", Compression::None},         {"tape.tar.gz.tmp", Compression::None},
  };
  for (auto [name, want] : cases)
    EXPECT_EQ(compression_from_name(name), want) << name;
}

TEST(EncoderLevel, MapsLevelIndexes) {
  EXPECT_EQ(encoder_level(0).zstd, 1);
  EXPECT_EQ(encoder_level(1).zstd, 9);
  EXPECT_EQ(encoder_level(2).zstd, 19);
  // An index past the last level, here 7, must still give a usable gzip level.
  EXPECT_EQ(encoder_level(7).gzip, 6);
  EXPECT_EQ(encoder_level(2).xz_max_threads, 2u);
}

// A failed read returns what was decoded so far and sets *error. A failed open or setup returns a
// marker text instead and leaves *error as it was.
std::string decode_file(const std::string& path, Compression c, std::string* error = nullptr) {
  auto file = FileSource::open(path);
  if (!file) return "<open failed>";
  auto source = make_decoder(c, std::make_unique<FileSource>(std::move(*file)));
  if (!source) return "<decoder failed>";
  std::string out;
  std::uint8_t buf[70000];
  for (;;) {
    auto n = (*source)->read(buf);
    if (!n) {
      if (error) *error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

void encode_file(const std::string& path, Compression c, std::uint32_t level,
                 const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  auto enc = make_encoder(c, level, sink);
  ASSERT_TRUE(enc.has_value());
  // Uneven writes exercise the buffering.
  for (std::size_t at = 0; at < data.size();) {
    // From 0 the sizes run 1, 2, 4, 8 and so on up to 65536; at 131071 the remainder is 31068, so
    // the next write is 31069 bytes. The added 1 keeps the loop moving.
    std::size_t n = std::min<std::size_t>(data.size() - at, 1 + (at % 100003));
    ASSERT_TRUE(
        (*enc)->write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + at, n)));
    at += n;
  }
  // The encoder may still hold data and the stream's trailer, so finish has to come before the
  // descriptor is closed.
  ASSERT_TRUE((*enc)->finish());
  ::close(fd);
}

TEST(Compression, RoundTripsThroughTheToolsAndTheDecoders) {
  test::TempDir dir;
  const std::string data = test::pattern(3'000'000, 7);
  // Indexed by int(c), so the order must follow the values of Compression.
  const char* tool[] = {"cat", "gzip -dc", "bzip2 -dc", "xz -dc", "zstd -dc"};
  for (Compression c : test::ALL_COMPRESSIONS) {
    for (std::uint32_t level : {0u, 2u}) {
      SCOPED_TRACE(testing::Message() << "compression " << int(c) << " level " << level);
      std::string path = dir / "out";
      encode_file(path, c, level, data);
      EXPECT_EQ(sh_out(std::string(tool[int(c)]) + " " + q(path)), data);
      EXPECT_EQ(decode_file(path, c), data);
    }
  }
}

TEST(Compression, GzipHeaderCarriesLevelFlagsAndUnknownSystem) {
  test::TempDir dir;
  // Level index and the extra-flags byte it must give: gzip uses 4 for fastest and 2 for best, and
  // 0 claims neither.
  const std::pair<std::uint32_t, int> cases[] = {{0, 4}, {1, 0}, {2, 2}};
  for (auto [level, xfl] : cases) {
    std::string path = dir / "x.gz";
    encode_file(path, Compression::Gzip, level, "hello");
    std::string bytes = test::read_file(path);
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), xfl) << level;
    EXPECT_EQ(static_cast<unsigned char>(bytes[9]), 255);
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));  // modification time 0
    EXPECT_EQ(bytes[3] & 0x08, 0);                        // no file name
    EXPECT_EQ(sh("gzip -l " + q(path) + " >/dev/null"), 0);
  }
}

TEST(Compression, XzCheckFollowsThreadCount) {
  test::TempDir dir;
  std::string path = dir / "x.xz";
  encode_file(path, Compression::Xz, 2, test::pattern(100000, 1));
  std::string listing = sh_out("xz -lvv " + q(path));
  // The expected check depends on the machine: level 2 allows two threads, and with two processors
  // the stream carries no check.
  const char* check = available_processors() >= 2 ? "None" : "CRC64";
  EXPECT_NE(listing.find(check), std::string::npos) << listing;
  encode_file(path, Compression::Zstd, 1, "abc");
  EXPECT_EQ(sh("zstd -lv " + q(path) + " >/dev/null 2>&1"), 0);
}

TEST(Compression, ConcatenatedStreamsAreDecodedToTheEnd) {
  test::TempDir dir;
  write_file(dir / "a", test::pattern(200000, 1));
  write_file(dir / "b", test::pattern(300000, 2));
  const std::string want = test::read_file(dir / "a") + test::read_file(dir / "b");
  for (Compression c :
       {Compression::Gzip, Compression::Bzip2, Compression::Xz, Compression::Zstd}) {
    std::string tool = test::compress_command(c);
    std::string path = dir / "joined";
    // The ">" drops the previous format's file and ">>" puts the second stream behind the first. A
    // decoder stopping at the first stream's end would return 200000 of the 500000 bytes.
    ASSERT_EQ(sh(tool + " " + q(dir / "a") + " > " + q(path) + " && " + tool + " " + q(dir / "b") +
                 " >> " + q(path)),
              0);
    std::string error;
    EXPECT_EQ(decode_file(path, c, &error), want) << int(c) << " " << error;
  }
}

TEST(Compression, GzipIgnoresTrailingZeros) {
  test::TempDir dir;
  write_file(dir / "a", "payload");
  ASSERT_EQ(sh("gzip -c " + q(dir / "a") + " > " + q(dir / "a.gz") +
               " && head -c 1024 /dev/zero >> " + q(dir / "a.gz")),
            0);
  std::string error;
  EXPECT_EQ(decode_file(dir / "a.gz", Compression::Gzip, &error), "payload");
  EXPECT_EQ(error, "");
}

// This works while the pattern packs into more than 2000 bytes in each format; otherwise head
// would cut nothing.
TEST(Compression, TruncatedDataIsAnError) {
  test::TempDir dir;
  write_file(dir / "a", test::pattern(500000, 3));
  for (Compression c :
       {Compression::Gzip, Compression::Bzip2, Compression::Xz, Compression::Zstd}) {
    std::string path = dir / "cut";
    ASSERT_EQ(sh(test::compress_command(c) + " " + q(dir / "a") + " | head -c 2000 > " + q(path)),
              0);
    std::string error;
    decode_file(path, c, &error);
    EXPECT_FALSE(error.empty()) << int(c);
  }
}

}  // namespace
}  // namespace tarwell
