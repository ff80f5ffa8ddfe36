// tarwell seen through the plugin host, as the panels and jobs see any archive.
#include <gtest/gtest.h>
#include <plugin_host/remote_vfs.hpp>

#include "test_support.hpp"

namespace tarwell {
namespace {

using plugin_host::VfsError;
using test::q;
using test::sh;
using test::sh_out;
using testkit::entry_names;

// Path of the plugin executable that the hosts start, below the build's plugin folder.
const std::string PLUGIN = std::string(PLIMBAR_PLUGIN_DIR) + "/tarwell/tarwell";

std::string text(const plugin_protocol::Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(TarwellRemoteVfs, ArchivesOpenAsReadOnlyFolders) {
  test::TempDir dir;
  // At 700000 bytes the file is far over the read cap of 10 tried below, yet fits the 1 MiB cap of
  // the last read; the fixed seed makes every run compare the same bytes.
  const std::string big = test::pattern(700'000, 7);
  ASSERT_EQ(sh("mkdir -p " + q(dir / "src/docs")), 0);
  test::write_file(dir / "src/docs/readme.txt", "read me");
  test::write_file(dir / "src/big.bin", big);
  ASSERT_EQ(sh("cd " + q(dir / "src") + " && tar -cf ../a.tar docs big.bin && tar -czf " +
               "../a.tar.gz docs big.bin"),
            0);
  plugin_host::PluginHosts hosts(testkit::patient_timeouts());
  // Both archives hold the same tree, so the expectations differ just in random access: the plain
  // tar serves ranges, the gzip one has to refuse them.
  for (const char* name : {"a.tar", "a.tar.gz"}) {
    SCOPED_TRACE(name);
    const bool plain = std::string(name) == "a.tar";
    auto vfs = plugin_host::open_plugin_vfs(hosts, PLUGIN, dir / name);
    auto listing = vfs->list_dir("/");
    ASSERT_TRUE(listing) << listing.error().display();
    // Expected in name order with a slash after folders, although tar stored docs before big.bin.
    EXPECT_EQ(entry_names(*listing), (std::vector<std::string>{"big.bin", "docs/"}));
    EXPECT_EQ(vfs->caps().random_read, plain);
    EXPECT_FALSE(vfs->caps().writable);
    EXPECT_EQ(vfs->stat("/docs/readme.txt")->size, 7u);
    EXPECT_EQ(vfs->stat("/nope").error().kind(), VfsError::Kind::NotFound);
    EXPECT_EQ(text(*vfs->read("/docs/readme.txt", 100)), "read me");
    EXPECT_EQ(vfs->read("/big.bin", 10).error().text(), "700000 bytes exceeds cap 10");
    // The file has 7 bytes, so 100 bytes asked from offset 5 are cut to the last two, "me".
    auto window = vfs->read_range("/docs/readme.txt", 5, 100);
    if (plain) {
      EXPECT_EQ(text(*window), "me");
    } else {
      EXPECT_EQ(window.error().kind(), VfsError::Kind::Unsupported);
    }
    auto stream = vfs->open_read_stream("/big.bin");
    ASSERT_TRUE(stream);
    std::string streamed;
    // An empty piece marks the end of the stream; a failed one ends the test through ASSERT_TRUE.
    for (;;) {
      auto piece = vfs->read_stream_chunk(*stream);
      ASSERT_TRUE(piece);
      if (piece->empty()) break;
      streamed += text(*piece);
    }
    EXPECT_EQ(streamed, big);
    ASSERT_TRUE(vfs->download("/big.bin", dir / "out.bin", 0, 1u << 30));
    EXPECT_EQ(test::read_file(dir / "out.bin"), big);
    // Counts readme.txt and big.bin; the docs folder is not a file.
    EXPECT_EQ(vfs->stat_tree("/")->file_count, 2u);
    EXPECT_EQ(vfs->mkdir("/made").error().kind(), VfsError::Kind::ReadOnly);
    EXPECT_EQ(vfs->add_local({{dir / "out.bin", "x"}}, {}).error().kind(),
              VfsError::Kind::Unsupported);
  }

  // Packing goes through the process of the new archive's own path.
  const std::string packed = dir / "packed.tar.xz";
  auto fresh = plugin_host::open_plugin_vfs(hosts, PLUGIN, packed);
  // Nothing exists at this path yet, and listing its root must still succeed.
  ASSERT_TRUE(fresh->list_dir("/"));
  auto made = fresh->pack(packed, {{dir / "src", "tree"}}, {}, {});
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(sh_out("tar -xOf " + q(packed) + " tree/docs/readme.txt"), "read me");
  // The same pack again must be refused, since the archive now exists, instead of replacing it.
  EXPECT_EQ(fresh->pack(packed, {{dir / "src", "tree"}}, {}, {}).error().kind(),
            VfsError::Kind::AlreadyExists);
  auto reopened = plugin_host::open_plugin_vfs(hosts, PLUGIN, packed);
  EXPECT_EQ(text(*reopened->read("/tree/big.bin", 1u << 20)), big);
}

}  // namespace
}  // namespace tarwell
