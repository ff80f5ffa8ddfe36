/*
 * Tests the path rules of member_path and the bytes TarWriter puts out. Members go through append
 * and finish into a file, which GNU tar, bsdtar and this project's reader then read back. Raw
 * offsets are checked as well, because a tolerant reader could hide a wrong header.
 */
#include "tar_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.hpp"

namespace tarwell {
namespace {

using test::q;
using test::sh_out;

TEST(MemberPath, FollowsTheArchiveNameRules) {
  struct Case {
    const char* name;
    bool dir;
    const char* want;  // or the error text
  };
  const Case cases[] = {
      {"a/b.txt", false, "a/b.txt"},
      {"./a//./b", false, "a/b"},
      {"d", true, "d/"},
      {"d/", true, "d/"},
      {"/docs", false, "paths in archives must be relative"},
      {"a/../b", false, "paths in archives must not have `..`"},
      {"..", true, "paths in archives must not have `..`"},
      {"./.", false, "paths in archives must have at least one component"},
      {"", false, "paths in archives must have at least one component"},
  };
  for (const Case& c : cases) {
    auto got = member_path(c.name, c.dir);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.name;
  }
  // The explicit length keeps the NUL byte in the string; built from the literal alone it would be
  // just "a", a valid name.
  EXPECT_EQ(member_path(std::string("a\0b", 3), false).error(),
            "provided value contains a nul byte");
}

TEST(TarWriter, WritesGnuArchivesThatBothToolsRead) {
  test::TempDir dir;
  const std::string path = dir / "out.tar";
  const std::string long_name = "deep/" + std::string(140, 'n') + ".txt";
  // 99 ASCII bytes then a two-byte character: the header keeps 99 bytes, not half of it.
  const std::string utf8_name = std::string(99, 'u') + "\xc5\x82" + std::string(20, 'v');
  const std::string data = test::pattern(70000, 4);
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    FdSink sink(fd);
    TarWriter w(sink);
    ASSERT_TRUE(w.append({"deep/", 0, 0755, 0, 0, 1700000000, '5'}, nullptr));
    test::write_file(dir / "src", data);
    auto src = FileSource::open(dir / "src");
    // An id of 3000000 exceeds 2097151, the most that seven octal digits hold, and -100 has no
    // octal form, so both need base-256.
    ASSERT_TRUE(w.append({"deep/x.bin", data.size(), 0100644, 3000000, 42, -100, '0'}, &*src));
    // The previous append read its source to the end, so the next member needs a freshly opened
    // one.
    auto again = FileSource::open(dir / "src");
    ASSERT_TRUE(w.append({long_name, data.size(), 0100600, 0, 0, 5, '0'}, &*again));
    ASSERT_TRUE(w.append({utf8_name, 0, 0100644, 0, 0, 5, '0'}, nullptr));
    auto short_src = FileSource::open(dir / "src");
    // The header promises ten bytes more than the source has. After this failure the archive holds
    // an incomplete member, so it is not finished but written anew below.
    auto too_long = w.append({"short", data.size() + 10, 0644, 0, 0, 0, '0'}, &*short_src);
    EXPECT_FALSE(too_long.has_value());
    ::close(fd);
  }
  // Rewrite without the failed member for the listing checks.
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FdSink sink(fd);
    TarWriter w(sink);
    ASSERT_TRUE(w.append({"deep/", 0, 0755, 0, 0, 1700000000, '5'}, nullptr));
    auto src = FileSource::open(dir / "src");
    ASSERT_TRUE(w.append({"deep/x.bin", data.size(), 0100644, 3000000, 42, -100, '0'}, &*src));
    auto again = FileSource::open(dir / "src");
    ASSERT_TRUE(w.append({long_name, data.size(), 0100600, 0, 0, 5, '0'}, &*again));
    ASSERT_TRUE(w.append({utf8_name, 0, 0100644, 0, 0, 5, '0'}, nullptr));
    // The writer collects output in a large buffer, so these members may reach the file only here.
    ASSERT_TRUE(w.finish());
    ::close(fd);
  }
  const std::string bytes = test::read_file(path);
  EXPECT_EQ(bytes.size() % 512, 0u);
  // The magic and version fields of a GNU header: "ustar", two spaces and a NUL, which the
  // explicit length of 8 keeps.
  EXPECT_EQ(bytes.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_NE(bytes.find("././@LongLink"), std::string::npos);

  const std::string gnu = sh_out("tar -tvf " + q(path));
  const std::string bsd = sh_out("bsdtar -tvf " + q(path));
  for (const std::string& listing : {gnu, bsd}) {
    EXPECT_NE(listing.find("deep/x.bin"), std::string::npos) << listing;
    EXPECT_NE(listing.find(long_name), std::string::npos) << listing;
    EXPECT_NE(listing.find("drwxr-xr-x"), std::string::npos) << listing;
    EXPECT_NE(listing.find("3000000"), std::string::npos) << listing;  // base-256 owner id
  }
  EXPECT_EQ(sh_out("tar -xOf " + q(path) + " deep/x.bin"), data);
  EXPECT_EQ(sh_out("bsdtar -xOf " + q(path) + " " + q(long_name)), data);

  // Our own reader sees the same members, the cut name ending before the character.
  auto members = test::read_archive(path, Compression::None);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[1].member.mtime, -100);
  EXPECT_EQ(members[2].member.path, long_name);
  EXPECT_EQ(members[3].member.path, utf8_name);
  const std::size_t last_link = bytes.rfind("././@LongLink");
  // The long-name record takes one header block and one data block, since 121 bytes and a NUL fit
  // into 512. The member's own header therefore starts 1024 bytes on, with its name field first.
  EXPECT_EQ(bytes.substr(last_link + 1024, 100), std::string(99, 'u') + std::string(1, '\0'));
}

}  // namespace
}  // namespace tarwell
