/*
 * Runs table-driven checks on the two FTP listing parsers, one for LIST text and one for MLSx
 * facts. Rows pair a raw server line with the entry it must give, or with nothing when the parser
 * must skip it. LIST rows are parsed against a fixed clock, because such lines may leave out the
 * year, while MLSx rows carry full timestamps and need none.
 */
#include <gtest/gtest.h>

#include "listing.hpp"

using ftpbridge::ListingEntry;
using T = ListingEntry::Type;

namespace {
// 2026-12-16 21:55:00 UTC
constexpr std::time_t NOW = 1797458100;
// Fills the tm the way C counts, years from 1900 and months from 0, so December 2026 becomes 126
// and 11. timegm reads the fields as UTC, which keeps the expected times independent of the
// machine's time zone.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

// One listing line and the entry it gives (none: the line is skipped).
struct Case {
  // Raw text as the server sends it, without a line ending.
  const char* line;
  std::optional<ListingEntry> want;
};
}  // namespace

TEST(FtpListing, UnixAndDosLines) {
  // With the clock at 16 December 2026, "Dec 16 21:51" stays in 2026, but "Dec 31 10:00" would lie
  // 15 days ahead and so falls in 2025.
  const Case cases[] = {
      // As pure-ftpd prints them.
      {"-rw-r--r--    1 plimbartes plimbartes          3 Dec 16 21:51 hi.txt",
       ListingEntry{"hi.txt", T::File, 3, utc(2026, 12, 16, 21, 51), ""}},
      {"drwxr-xr-x    2 user     group        4096 Jan  3  2019 old dir",
       ListingEntry{"old dir", T::Directory, 4096, utc(2019, 1, 3, 0, 0), ""}},
      // A time without a year more than a day ahead belongs to last year.
      {"-rw-r--r-- 1 u g 10 Dec 31 10:00 future.txt",
       ListingEntry{"future.txt", T::File, 10, utc(2025, 12, 31, 10, 0), ""}},
      {"lrwxrwxrwx 1 u g 7 Mar  5 09:30 link -> target/dir",
       ListingEntry{"link", T::Symlink, 7, utc(2026, 3, 5, 9, 30), "target/dir"}},
      // No group column; a name with leading and inner spaces keeps them.
      {"-rw-r--r-- 1 owner 123 Feb 28 2020  two  spaces",
       ListingEntry{" two  spaces", T::File, 123, utc(2020, 2, 28, 0, 0), ""}},
      {"-rw-r--r-- 1 u g 5 Jun 1 12:00 550 in name.txt",
       ListingEntry{"550 in name.txt", T::File, 5, utc(2026, 6, 1, 12, 0), ""}},
      {"12-16-26  09:51PM       <DIR>          Program Files",
       ListingEntry{"Program Files", T::Directory, 0, utc(2026, 12, 16, 21, 51), ""}},
      {"01-02-1999  12:05AM             1234 readme.txt",
       ListingEntry{"readme.txt", T::File, 1234, utc(1999, 1, 2, 0, 5), ""}},
      {"total 12", std::nullopt},
      {"", std::nullopt},
      {"drwxr-xr-x 2 u g", std::nullopt},
      {"hello world this is not a listing", std::nullopt},
  };
  for (auto& c : cases)
    EXPECT_EQ(ftpbridge::parse_list_line(c.line, NOW), c.want) << c.line;
}

TEST(FtpListing, MlsxFacts) {
  // The first space after the facts ends them and the rest is the name. A line without a type or
  // without a name gives no entry, nor do the cdir and pdir rows; a missing modify fact just
  // leaves the time empty.
  const Case cases[] = {
      {"type=file;size=3;modify=20261216215100;UNIX.mode=0644;UNIX.uid=1000; hi.txt",
       ListingEntry{"hi.txt", T::File, 3, utc(2026, 12, 16, 21, 51), ""}},
      {"type=dir;sizd=4096;modify=19991231235959;perm=flcdmpe; sub folder",
       ListingEntry{"sub folder", T::Directory, 4096, utc(1999, 12, 31, 23, 59, 59), ""}},
      {"type=OS.unix=symlink;size=7;modify=20200101000000; ln",
       ListingEntry{"ln", T::Symlink, 7, utc(2020, 1, 1, 0, 0), ""}},
      {" type=file;size=1; leading-space-from-MLST",
       ListingEntry{"leading-space-from-MLST", T::File, 1, std::nullopt, ""}},
      {"type=cdir;modify=20200101000000; .", std::nullopt},
      {"type=pdir;modify=20200101000000; ..", std::nullopt},
      {"size=5; no-type", std::nullopt},
      {"type=file;size=5;", std::nullopt},
  };
  for (auto& c : cases)
    EXPECT_EQ(ftpbridge::parse_mlsx_line(c.line), c.want) << c.line;
}
