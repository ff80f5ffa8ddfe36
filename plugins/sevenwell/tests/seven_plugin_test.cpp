// The sevenwell program itself: started by the kit's host on a socket, greeting and serving.
#include <gtest/gtest.h>

#include <chrono>

#include <plugin_protocol/wire.hpp>

#include "sevenz_test_util.hpp"

using namespace sevenz_test;
namespace pp = plugin_protocol;

namespace {

const std::string EXE = std::string(PLIMBAR_PLUGIN_DIR) + "/sevenwell/sevenwell";

TEST(SevenPlugin, GreetsAndServesAnArchive) {
  TempDir dir;
  write_file(dir.path() / "tree/a.txt", "hello\n");
  fs::path archive = dir.path() / "a.7z";
  // Running 7zz inside the tree stores the member as a.txt with no folder before it, which is why
  // the request further down asks for /a.txt.
  run("cd " + quote(dir.path() / "tree") + " && 7zz a -bd " + quote(archive) + " . >/dev/null");

  auto host = testkit::TestHost::start(EXE, {archive.string()}, {}, std::chrono::seconds(10));
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->hello().id, "7z");
  auto reply = host->call(pp::op::Read{"/a.txt", 100});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(testkit::bytes_of(*reply), "hello\n");
  EXPECT_EQ(host->close_and_wait(), 0);
}

TEST(SevenPlugin, UsageAndManifest) {
  EXPECT_NE(testkit::run({EXE, "only-a-socket"}).status, 0);
  // Without arguments the program writes its manifest beside itself.
  fs::path manifest = fs::path(EXE).parent_path() / "sevenwell.toml";
  // An older manifest is removed first, so the text read afterwards can only have been written by
  // the run that follows.
  fs::remove(manifest);
  EXPECT_EQ(testkit::run({EXE}).status, 0);
  std::string text = read_file(manifest);
  EXPECT_NE(text.find("version = \"1.5.5\""), std::string::npos);
  EXPECT_NE(text.find("supports_encrypt_names = true"), std::string::npos);
}

}  // namespace
