// How sevenwell puts a new or rebuilt archive in place: a file system without the no-replace
// rename, and a process killed half-way through a pack or an addition.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <plimbar_posix/replacer.hpp>

#include "seven_state.hpp"
#include "testkit/testkit.hpp"

namespace pp = plugin_protocol;
namespace px = plimbar::posix;

namespace {

const std::string SEVENWELL = std::string(PLIMBAR_PLUGIN_DIR) + "/sevenwell/sevenwell";

pp::op::Pack pack_of(const std::string& target, const std::string& local, const std::string& name) {
  pp::op::Pack op;
  op.level = 0;
  op.target = target;
  op.entries = {{local, name}};
  return op;
}

// Sets hooks that refuse the no-replace rename (and O_TMPFILE) for its lifetime.
class NoReplaceRefused {
 public:
  NoReplaceRefused() {
    hooks_.allow_unnamed = false;
    hooks_.renameat2 = [this](int a, const char* from, int b, const char* to, unsigned flags) {
      if (flags & RENAME_NOREPLACE) {
        ++refused;
        errno = EINVAL;
        return -1;
      }
      return ::renameat2(a, from, b, to, flags);
    };
    px::set_default_replacer_hooks(&hooks_);
  }
  ~NoReplaceRefused() { px::set_default_replacer_hooks(nullptr); }
  int refused = 0;

 private:
  px::ReplacerHooks hooks_;
};

TEST(SevenCommit, FallsBackWhereTheNoReplaceRenameIsRefused) {
  testkit::TempDir dir("sevenwell");
  testkit::write_file(dir.path() / "src/a.txt", "alpha");
  NoReplaceRefused refusal;
  const std::string target = dir / "new.7z";
  auto packed = sevenwell::pack_archive(pack_of(target, dir / "src", "src"), {});
  ASSERT_TRUE(std::holds_alternative<pp::reply::Ok>(packed)) << testkit::bytes_of(packed);
  EXPECT_EQ(refusal.refused, 1);
  EXPECT_TRUE(testkit::run({"7zz", "t", target}).ok());
  // An edit of the new archive replaces it, which needs no such rename.
  auto s = sevenwell::seven_open(target);
  pp::Op mkdir = pp::op::Mkdir{"/m"};
  auto edited = sevenwell::seven_handle(s, 1, mkdir, {});
  EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(edited)) << testkit::bytes_of(edited);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"new.7z", "src"}));
}

TEST(SevenCommit, KilledHalfWayLeavesNothingBehind) {
  testkit::TempDir dir("sevenwell"), source("sevenwell-src");
  const std::string big = source / "big.bin";
  testkit::write_noise_file(big, 48 << 20);
  testkit::write_file(source.path() / "small.txt", "small");
  const std::string archive = dir / "a.7z";
  ASSERT_TRUE(std::holds_alternative<pp::reply::Ok>(
      sevenwell::pack_archive(pack_of(archive, source / "small.txt", "small.txt"), {})));
  // Through a pack of a new archive beside it, and through an addition to it.
  EXPECT_TRUE(testkit::killed_midway_leaves_folder(
      SEVENWELL, dir / "b.7z", pack_of(dir / "b.7z", big, "big.bin"), dir.path()));
  EXPECT_TRUE(testkit::killed_midway_leaves_folder(
      SEVENWELL, archive, pp::op::AddLocal{false, {{big, "big.bin"}}}, dir.path()));
}

}  // namespace
