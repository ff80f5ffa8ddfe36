// How zipwell puts a new or rebuilt archive in place when the process is killed half-way.
#include <gtest/gtest.h>

#include <string>

#include "testkit/testkit.hpp"

namespace pp = plugin_protocol;

namespace {

const std::string ZIPWELL = std::string(PLIMBAR_PLUGIN_DIR) + "/zipwell/zipwell";

TEST(ZipCommit, KilledHalfWayLeavesNothingBehind) {
  testkit::TempDir dir("zipwell"), source("zipwell-src");
  const std::string big = source / "big.bin";
  testkit::write_noise_file(big, 48 << 20);
  testkit::write_file(source.path() / "small.txt", "small");
  const std::string archive = dir / "a.zip";
  ASSERT_TRUE(testkit::run({"zip", "-jq", archive, source / "small.txt"}).ok());
  pp::op::Pack pack;
  pack.target = dir / "b.zip";
  pack.entries = {{big, "big.bin"}};
  // Through a pack of a new archive beside it, and through an addition to it.
  EXPECT_TRUE(testkit::killed_midway_leaves_folder(ZIPWELL, dir / "b.zip", pack, dir.path()));
  EXPECT_TRUE(testkit::killed_midway_leaves_folder(
      ZIPWELL, archive, pp::op::AddLocal{false, {{big, "big.bin"}}}, dir.path()));
}

}  // namespace
