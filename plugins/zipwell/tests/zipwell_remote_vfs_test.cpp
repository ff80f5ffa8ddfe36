// zipwell seen through the plugin host, as the panels and jobs see any archive.
#include <gtest/gtest.h>
#include <plugin_host/remote_vfs.hpp>

#include "zip_test_support.hpp"

namespace zipwell::test {
namespace {

using plugin_host::VfsError;
using testkit::entry_names;

const std::string PLUGIN = std::string(PLIMBAR_PLUGIN_DIR) + "/zipwell/zipwell";

// The steps share one archive and build on each other: out.bin, fetched by the download, is later
// the source of the upload, and the final listing reflects every edit before it.
TEST(ZipwellRemoteVfs, ArchiveOpensAsAFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "src/docs");
  write_file(dir / "src/docs/readme.txt", "read me");
  write_file(dir / "src/big.bin", std::string(700'000, 'b'));
  std::string archive = dir / "a.zip";
  // zip runs inside src, so member names start at docs/ and big.bin, with no src/ prefix.
  ASSERT_EQ(run({"zip", "-qr", archive, "."}, dir / "src").status, 0);
  plugin_host::PluginHosts hosts(testkit::patient_timeouts());
  auto vfs = plugin_host::open_plugin_vfs(hosts, PLUGIN, archive);

  auto listing = vfs->list_dir("/");
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(entry_names(*listing), (std::vector<std::string>{"big.bin", "docs/"}));
  EXPECT_EQ(vfs->stat("/docs/readme.txt")->size, 7u);
  EXPECT_EQ(vfs->stat("/nope").error().kind(), VfsError::Kind::NotFound);
  EXPECT_EQ(text(*vfs->read("/docs/readme.txt", 100)), "read me");
  // Offset 5 of the seven bytes leaves two, so asking for 100 yields a short result, not an error.
  EXPECT_EQ(text(*vfs->read_range("/docs/readme.txt", 5, 100)), "me");
  // A file over the cap is refused outright, not cut to its first 10 bytes.
  EXPECT_EQ(vfs->read("/big.bin", 10).error().text(), "700000 bytes exceeds cap 10");
  auto stream = vfs->open_read_stream("/big.bin");
  ASSERT_TRUE(stream);
  std::size_t streamed = 0;
  for (;;) {
    auto piece = vfs->read_stream_chunk(*stream);
    ASSERT_TRUE(piece);
    // An empty piece marks the end of the stream; a failure is caught by the assertion before it.
    if (piece->empty()) break;
    streamed += piece->size();
  }
  EXPECT_EQ(streamed, 700'000u);
  ASSERT_TRUE(vfs->download("/big.bin", dir / "out.bin", 0, 1u << 30));
  EXPECT_EQ(read_file(dir / "out.bin"), std::string(700'000, 'b'));
  EXPECT_EQ(vfs->stat_tree("/")->file_count, 2u);

  ASSERT_TRUE(vfs->mkdir("/made"));
  ASSERT_TRUE(vfs->write("/made/new.txt", bytes("new")));
  ASSERT_TRUE(vfs->rename("/docs", "/papers"));
  ASSERT_TRUE(vfs->upload(dir / "out.bin", "/copy.bin", 0, 700'000));
  ASSERT_TRUE(vfs->remove("/big.bin", plugin_host::RemoveMode::Single));
  std::vector<plugin_host::ProgressReport> reports;
  ASSERT_TRUE(vfs->add_local({{dir / "src/docs", "added"}},
                             [&](const plugin_host::ProgressReport& r) { reports.push_back(r); }));
  EXPECT_FALSE(reports.empty());
  // The unzip helpers read the archive from disk, so the edits must have reached the file and not
  // just the plugin's own view.
  EXPECT_TRUE(unzip_tests_ok(archive));
  EXPECT_EQ(entry_names(*vfs->list_dir("/")),
            (std::vector<std::string>{"added/", "copy.bin", "made/", "papers/"}));
  EXPECT_EQ(unzip_member(archive, "papers/readme.txt"), "read me");
  EXPECT_EQ(unzip_member(archive, "made/new.txt"), "new");
  EXPECT_EQ(unzip_member(archive, "copy.bin"), std::string(700'000, 'b'));

  std::string packed = dir / "packed.zip";
  ASSERT_TRUE(vfs->pack(packed, {{dir / "src", "tree"}}, {.level = 3, .password = "pw"}, {}));
  EXPECT_TRUE(sevenzip_tests_ok(packed, "pw"));
  // The same target again: packed.zip now exists, and pack must refuse to replace it.
  EXPECT_EQ(vfs->pack(packed, {{dir / "src", "tree"}}, {.level = 3}, {}).error().kind(),
            VfsError::Kind::AlreadyExists);

  auto locked = plugin_host::open_plugin_vfs(hosts, PLUGIN, packed);
  EXPECT_EQ(locked->list_dir("/").error().kind(), VfsError::Kind::PasswordRequired);
  // A failed unlock must leave the same object usable, since the right password is tried on it
  // next.
  EXPECT_EQ(locked->unlock("wrong").error().kind(), VfsError::Kind::WrongPassword);
  ASSERT_TRUE(locked->unlock("pw"));
  // The path starts with tree, the name src was given when packed.
  EXPECT_EQ(text(*locked->read("/tree/docs/readme.txt", 100)), "read me");
}

}  // namespace
}  // namespace zipwell::test
