/*
 * Tests of the POSIX helpers against the real system: umask, error texts, whole writes, descriptor
 * ownership and percent-encoding. Files are made only in a temporary folder, and the umask test
 * puts the old mask back before it ends.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <plimbar/os_error.hpp>
#include <plimbar/unique_fd.hpp>
#include "plimbar_posix/os.hpp"
#include "testkit/testkit.hpp"

namespace px = plimbar::posix;

namespace {

TEST(Os, UmaskIsReadWithoutChangingIt) {
  // The value the kernel reports matches what umask(2) says (read here in the test only).
  const mode_t before = ::umask(027);
  // 027 differs from the 022 that process_umask() falls back to, so a failed read cannot pass
  // here.
  EXPECT_EQ(px::process_umask(), 027u);
  EXPECT_EQ(::umask(before), 027u);  // still what was set
  EXPECT_EQ(px::process_umask(), before);
}

TEST(Os, ErrorTextNamesTheError) {
  EXPECT_EQ(plimbar::os_error_text(ENOENT), "No such file or directory");
  EXPECT_FALSE(plimbar::os_error_text(99999).empty());
}

TEST(Os, WriteAllWritesEverythingOrReportsTheError) {
  testkit::TempDir dir;
  // 3 << 20 is 3 MiB.
  const std::string data = testkit::random_bytes(3 << 20, 3);
  {
    px::UniqueFd fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    EXPECT_EQ(px::write_all(fd.get(), data), 0);
  }
  EXPECT_EQ(testkit::read_file(dir / "f"), data);
  px::UniqueFd ro(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  // Writing through a read-only descriptor fails with EBADF, which must come back as the return
  // value.
  EXPECT_EQ(px::write_all(ro.get(), "x"), EBADF);
}

TEST(Os, UniqueFdClosesAndHandsOver) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    px::UniqueFd a(raw);
    px::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
  }
  // With `b` gone the descriptor is closed, so asking for its flags fails.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(Os, PercentEncoding) {
  struct Case {
    std::string raw;
    bool keep_slash;
    std::string encoded;
  };
  // The nul row gives its length, 5, because a plain literal would end at the zero byte.
  const Case cases[] = {
      {"plain-name_1.txt~", true, "plain-name_1.txt~"},
      {"/a b/c", true, "/a%20b/c"},
      {"/a b/c", false, "%2Fa%20b%2Fc"},
      {"100%", true, "100%25"},
      {std::string("nul\0\xff", 5), true, "nul%00%FF"},
      {"\xc3\xa9t\xc3\xa9", true, "%C3%A9t%C3%A9"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(px::percent_encode(c.raw, c.keep_slash), c.encoded) << c.encoded;
    EXPECT_EQ(px::percent_decode(c.encoded), c.raw) << c.encoded;
  }
  // Lower-case digits decode too, though the encoder writes only upper case.
  EXPECT_EQ(px::percent_decode("%c3%a9"), "\xc3\xa9");
  // "%", "%4" and "%%" are too short for an escape; "%zz" and "a%g0" hold characters that are no
  // hex digits.
  for (const char* bad : {"%", "%4", "%zz", "a%g0", "%%"})
    EXPECT_EQ(px::percent_decode(bad), std::nullopt) << bad;
}

}  // namespace
