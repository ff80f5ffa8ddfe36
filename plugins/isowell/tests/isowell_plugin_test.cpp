// The real isowell binary, driven through a small host on an abstract socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sstream>

#include <plugin_testhost/fake_host.hpp>
#include "iso_fixtures.hpp"
#include "iso_image.hpp"

namespace isowell {
namespace {

namespace pp = plugin_protocol;
namespace fs = std::filesystem;
using test::TempDir;
using test_host::as;
using test_host::FakeHost;

// The path is joined from adjacent string literals, so PLIMBAR_PLUGIN_DIR must expand to a quoted
// string.
const std::string EXE = PLIMBAR_PLUGIN_DIR "/isowell/isowell";

pp::reply::Error error_of(const pp::Reply& r) {
  return std::get<pp::reply::Error>(r);
}

std::string text_of(const pp::Reply& r) {
  const auto& d = as<pp::reply::Bytes>(r).data;
  return {d.begin(), d.end()};
}

// Each test gets its own temporary directory with a fresh image, so a test may damage the image
// without affecting another. The fatal assertion in SetUp keeps the test body from running when
// genisoimage fails.
class IsowellPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_tree(tmp_.path() / "tree");
    ASSERT_TRUE(test::run("genisoimage -quiet -D -J -joliet-long -o '" + iso().string() + "' '" +
                          (tmp_.path() / "tree").string() + "'"));
  }
  fs::path iso() const { return tmp_.path() / "image.iso"; }
  TempDir tmp_;
};

TEST_F(IsowellPlugin, ManifestAndUsage) {
  // Called without arguments, the program is expected to leave isowell.toml next to its own
  // executable. Running a copy puts that file in the temporary directory, where it is read back.
  const auto exe = tmp_.path() / "isowell";
  fs::copy_file(EXE, exe);
  EXPECT_EQ(test_host::run_plugin_once(exe.string(), {}).status, 0);
  std::ifstream in(tmp_.path() / "isowell.toml");
  std::stringstream text;
  text << in.rdbuf();
  // The search text spans the blank line and the table heading, so exe must stay the last key
  // before [packer].
  EXPECT_NE(text.str().find("exe = \"isowell\"\n\n[packer]\n"), std::string::npos);
  EXPECT_NE(text.str().find("version = \"1.0.6\"\n"), std::string::npos);
  // The doubled backslash makes this look for the escape sequence as text, a backslash followed by
  // uEDE9, and not for the encoded character.
  EXPECT_NE(text.str().find("icon = \"\\uEDE9\"\n"), std::string::npos);
  const auto usage = test_host::run_plugin_once(EXE, {"socket-only"});
  EXPECT_EQ(usage.status, 101);
  EXPECT_NE(usage.stderr_text.find("usage: isowell <socket> <image>"), std::string::npos);
}

// One plugin process serves all the requests here. The step that cuts the image must stay last,
// since the reads before it need the complete file.
TEST_F(IsowellPlugin, BrowsesAndReads) {
  FakeHost host(EXE, {iso().string()});
  EXPECT_EQ(host.hello, (pp::Hello{1, "iso"}));

  const auto docs = as<pp::reply::Entries>(host.call(pp::op::ListDir{"/docs"})).entries;
  ASSERT_EQ(docs.size(), 3u);
  // The listing says "A.TXT", yet the requests below spell it "a.txt" and still reach the file;
  // stat then answers with the spelling it was asked for.
  EXPECT_EQ(docs[0], (pp::Entry{"A.TXT", 10, std::nullopt, 0644, false, false}));
  EXPECT_EQ(docs[1].name, "B.TXT");
  EXPECT_EQ(docs[2].name, "README.TXT");
  const auto root = as<pp::reply::Entries>(host.call(pp::op::ListDir{""})).entries;
  const auto level0 =
      std::find_if(root.begin(), root.end(), [](const pp::Entry& e) { return e.name == "level0"; });
  ASSERT_NE(level0, root.end());
  EXPECT_EQ(level0->mode, 0755u);
  // A listed folder has the length of its directory extent, one 2048-byte block here, while stat
  // of the root below reports 0.
  EXPECT_EQ(level0->size, 2048u);
  EXPECT_EQ(error_of(host.call(pp::op::ListDir{"/docs/a.txt"})),
            (pp::reply::Error{pp::ErrorCode::WrongType, "not a directory: /docs/a.txt"}));
  // The trailing slash is gone from the message, whereas the failed stat below repeats its
  // relative path unchanged.
  EXPECT_EQ(error_of(host.call(pp::op::ListDir{"/nope/"})).message, "not found: /nope");

  EXPECT_EQ(as<pp::reply::Entry>(host.call(pp::op::Stat{""})).entry,
            (pp::Entry{"/", 0, std::nullopt, 0755, true, false}));
  EXPECT_EQ(as<pp::reply::Entry>(host.call(pp::op::Stat{"/docs/a.txt"})).entry.name, "a.txt");
  EXPECT_EQ(error_of(host.call(pp::op::Stat{"docs/zz"})).message, "stat: not found: docs/zz");

  // The cap is inclusive: the 10-byte file passes with cap 10 and is refused with cap 9.
  EXPECT_EQ(text_of(host.call(pp::op::Read{"/docs/a.txt", 10})), "0123456789");
  EXPECT_EQ(error_of(host.call(pp::op::Read{"/docs/a.txt", 9})),
            (pp::reply::Error{pp::ErrorCode::TooLarge, "10 bytes exceeds cap 9"}));
  EXPECT_EQ(error_of(host.call(pp::op::Read{"/", 9})),
            (pp::reply::Error{pp::ErrorCode::NotFound, "no such file: /"}));
  EXPECT_EQ(error_of(host.call(pp::op::Read{"/docs", 9})).message, "is a directory: /docs");
  // Offset 5 plus this length would wrap around 64 bits, so the plugin has to clamp the range to
  // the 5 bytes left. An offset past the end, 11 of 10, gives empty data and no error.
  EXPECT_EQ(text_of(host.call(pp::op::ReadRange{"/docs/a.txt", 5, UINT64_MAX})), "56789");
  EXPECT_EQ(text_of(host.call(pp::op::ReadRange{"/docs/a.txt", 11, 3})), "");
  // bsdtar serves as an independent reader. Offset 100,000 lies 1,696 bytes into a 2048-byte
  // block, so the range also checks a start inside a block.
  const std::string blob = test::bsdtar_member(iso(), "blob.bin");
  EXPECT_EQ(text_of(host.call(pp::op::ReadRange{"/blob.bin", 100'000, 150'000})),
            blob.substr(100'000, 150'000));
  EXPECT_EQ(text_of(host.call(pp::op::Read{"/Zażółć gęślą jaźń – długa nazwa pliku.txt", 99})),
            "łódź\n");

  // Comparing the whole struct means that announcing any further capability fails the test too.
  pp::Caps caps;
  caps.random_read = true;
  EXPECT_EQ(as<pp::reply::Caps>(host.call(pp::op::Caps{})).caps, caps);
  EXPECT_EQ(error_of(host.call(pp::op::Rename{"/a", "/b"})),
            (pp::reply::Error{pp::ErrorCode::ReadOnly, "ISO images are read-only"}));
  EXPECT_EQ(error_of(host.call(pp::op::OpenStream{"/docs/a.txt"})).message,
            "read stream not supported");
  EXPECT_EQ(error_of(host.call(pp::op::StatTree{"/"})).message, "stat_tree not supported");
  EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(host.call(pp::op::CloseStream{7})));

  // A short image is an error, never zero-filled data.
  {
    auto image = open_image(iso().string());
    ASSERT_TRUE(image);
    const auto blob_record = find_record(*image, "/blob.bin");
    ASSERT_TRUE(blob_record && *blob_record);
    // The extent's block number times the block size is its byte offset, so just the first 1000
    // bytes of the member remain. The running plugin has to notice this during the read.
    fs::resize_file(iso(), (*blob_record)->extents.front().block * BLOCK_SIZE + 1000);
  }
  const pp::Reply cut = host.call(pp::op::Read{"/blob.bin", UINT64_MAX});
  ASSERT_TRUE(std::holds_alternative<pp::reply::Error>(cut));
  // The failed read must not have ended the plugin: it still exits with status 0.
  EXPECT_EQ(host.finish(), 0);
}

// The plugin starts even when the image cannot be used. Archive requests then repeat the load
// error, while a write request is still answered as read-only.
TEST_F(IsowellPlugin, LoadErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {(tmp_.path() / "missing.iso").string(), "open: No such file or directory"},
      {(tmp_.path() / "tree" / "blob.bin").string(), "failed to parse ISO image"},
  };
  for (const auto& [path, text] : cases) {
    FakeHost host(EXE, {path});
    EXPECT_EQ(error_of(host.call(pp::op::ListDir{"/"})),
              (pp::reply::Error{pp::ErrorCode::Other, text}));
    EXPECT_EQ(error_of(host.call(pp::op::Read{"/x", 1})).message, text);
    EXPECT_EQ(error_of(host.call(pp::op::Mkdir{"/x"})).code, pp::ErrorCode::ReadOnly);
  }
}

// A file over 4 GiB is stored in several extents. The image really holds the bytes, so this
// needs about 4.7 GB of free space; the source file is sparse.
TEST(IsowellLargeFile, ReadsAcrossExtents) {
  TempDir tmp;
  struct statvfs vfs {};
  // f_bavail counts units of f_frsize. Even a fully allocated source file beside the image, 9.4 GB
  // together, would fit in 12 GB.
  if (statvfs(tmp.path().c_str(), &vfs) != 0 ||
      static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < 12ull * 1000 * 1000 * 1000)
    GTEST_SKIP() << "needs 12 GB free in " << tmp.path() << " for a 4.7 GB image";
  const fs::path src = tmp.path() / "src";
  fs::create_directories(src);
  const std::uint64_t size = 4'700'000'123;
  {
    const int fd = ::open((src / "big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the three markers are all that takes up
    // blocks.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{4'294'965'000}, size - 6})
      ASSERT_EQ(::pwrite(fd, "MARKER", 6, static_cast<off_t>(at)), 6);
    ::close(fd);
    struct stat st {};
    ::stat((src / "big.bin").c_str(), &st);
    // st_blocks counts 512-byte units; more than half the length allocated means that the holes
    // were filled.
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 > size / 2)
      GTEST_SKIP() << "the temporary file system does not keep files sparse";
  }
  const fs::path iso = tmp.path() / "big.iso";
  // ISO level 3 is what permits a file to span several extents.
  ASSERT_TRUE(test::run("xorriso -as mkisofs -quiet -iso-level 3 -J -o '" + iso.string() + "' '" +
                        src.string() + "' 2>/dev/null"));
  // This gives back the source's space and leaves the image as the sole place the bytes can come
  // from.
  fs::remove(src / "big.bin");

  FakeHost host(EXE, {iso.string()});
  EXPECT_EQ(as<pp::reply::Entry>(host.call(pp::op::Stat{"/big.bin"})).entry.size, size);
  // Ranges at the start, across the first extent's end and at the very end.
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{4'294'965'000}, size - 6}) {
    const pp::Reply r = host.call(pp::op::ReadRange{"/big.bin", at, 6});
    EXPECT_EQ(text_of(r), "MARKER") << at;
  }
  // This is 4 GiB less 2048, the largest whole number of blocks that a 32-bit extent length can
  // hold. With a split there, the request takes 10 bytes from each side.
  const std::uint64_t boundary = 4'294'965'248ull;  // not every maker splits here; any split works
  const pp::Reply across = host.call(pp::op::ReadRange{"/big.bin", boundary - 10, 20});
  EXPECT_EQ(as<pp::reply::Bytes>(across).data.size(), 20u);
  // Too large for one reply: refused, never cut short.
  EXPECT_EQ(error_of(host.call(pp::op::Read{"/big.bin", UINT64_MAX})).code,
            pp::ErrorCode::TooLarge);
  // The whole member, range by range, has the size bsdtar extracts.
  const std::string count_cmd = "bsdtar -xOf '" + iso.string() + "' big.bin | wc -c";
  FILE* p = popen(count_cmd.c_str(), "r");
  unsigned long long counted = 0;
  ASSERT_TRUE(p && fscanf(p, "%llu", &counted) == 1);
  pclose(p);
  EXPECT_EQ(counted, size);
}

}  // namespace
}  // namespace isowell
