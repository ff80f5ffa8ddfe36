/*
 * Copies real files and trees in a temp folder, then checks three things: the report or error text
 * that comes back, the events sent on the way, and what is left on disk. Most tests build a source
 * and hand items to copy(), which runs the local copy with an event collector attached. Cancel
 * tests set their flags from the event hook while the copy is running. Files on either side of
 * CHUNKED_COPY_THRESHOLD take different branches, so several tests use one of each. A cancelled
 * copy still returns a value, so those tests judge it by the files it left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <plimbar/os_error.hpp>

#include "ops/local_copy.hpp"
#include "ops_test_support.hpp"
#include "vfs_test_support.hpp"

namespace fs = std::filesystem;
using namespace plimbar::fstest;

namespace {

// What one copy returned, together with the events it sent, so that a test can look at both after
// the copy has ended.
struct Run {
  std::expected<LocalCopyReport, std::string> result;
  std::vector<JobEvent> events;
};

// The flags are taken by value, yet the cancel tests set their own objects from the hook and
// expect the running copy to notice. Copies of a CancelFlag therefore have to share one state.
Run copy(std::vector<CopyItem> items, CancelFlag cancel = {}, CancelFlag quit = {},
         std::function<void(const JobEvent&)> hook = {}) {
  EventCollector c(std::move(hook));
  auto r = copy_tree_local(std::move(items), cancel, quit, c.sender());
  // The events are taken after copy_tree_local has returned, so the last progress event can be
  // read as the final total.
  return {std::move(r), c.finish()};
}

// The mask keeps the set-user-ID, set-group-ID and sticky bits, so that a stray one shows up in a
// comparison. A path that cannot be examined gives 0, the same as a file with no bits set; the
// folder test below relies on this while its target does not exist yet.
mode_t perms(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Nothing but the expected names: no temporary file was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before tests compare
  // them with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Both branches give the copy its source's nine permission bits, never set-user-ID or
// set-group-ID ones.
TEST(LocalCopy, BothBranchesKeepThePermissionBitsAndLargeFilesAreChunked) {
  TempDir t;
  // One file has exactly the threshold size and the other is one byte longer, which puts them on
  // the two sides of the branch.
  const std::uint64_t edge = CHUNKED_COPY_THRESHOLD;
  write_file(t.path() / "edge", pattern(edge));
  write_file(t.path() / "over", pattern(edge + 1));
  ::chmod(t.str("edge").c_str(), 04750);
  ::chmod(t.str("over").c_str(), 02640);
  // The out folder does not exist yet: the copy has to make missing parents of a target itself.
  auto r = copy({{t.str("edge"), t.str("out/edge")}, {t.str("over"), t.str("out/over")}});
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  // The sources have the modes 04750 and 02640; without the leading digit they become 0750 and
  // 0640.
  EXPECT_EQ(perms(t.path() / "out/edge"), 0750u);
  EXPECT_EQ(perms(t.path() / "out/over"), 0640u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of two large files.
  EXPECT_TRUE(read_file(t.path() / "out/over") == read_file(t.path() / "over"));
  EXPECT_EQ(names_in(t.path() / "out"), (std::vector<std::string>{"edge", "over"}));
  auto progress = only<event::Progress>(r.events);
  ASSERT_FALSE(progress.empty());
  // Bytes and files add up over the items of one copy: edge + (edge + 1) bytes in 2 files.
  EXPECT_EQ(progress.back(), (event::Progress{"over", 2 * edge + 1, 2}));
}

// A sparse source copies its data and steps over its holes: the copy has the same bytes, takes
// no more room than the source (a block or two of slack), and its progress counts the holes
// too. Both branches, holes at the start, in the middle and at the end, none, and nothing but
// one hole.
TEST(LocalCopy, SparseFilesKeepTheirHolesAndCountThemAsCopied) {
  TempDir t;
  constexpr std::uint64_t MIB = 1 << 20;
  // One run of written bytes, as offset and length. Whatever no stretch covers is left as a hole.
  struct Stretch {
    std::uint64_t at, size;
  };
  // The size is the whole length of the file, so a hole at the end needs no entry: with data up to
  // 3 MiB + 4096 in a file of 6 MiB, the rest is hole.
  struct Case {
    const char* name;
    std::uint64_t size;
    std::vector<Stretch> data;
  } cases[] = {
      {"small hole first", 6 * MIB, {{4 * MIB, 2 * MIB}}},
      {"small hole between", 6 * MIB, {{0, MIB}, {5 * MIB, MIB / 2}}},
      {"small hole last", 6 * MIB, {{0, 3 * MIB + 4096}}},
      {"small no hole", 6 * MIB, {{0, 6 * MIB}}},
      {"small only hole", 6 * MIB, {}},
      {"large hole first", 40 * MIB, {{33 * MIB, 7 * MIB}}},
      {"large hole between",
       40 * MIB,
       {{0, 3 * MIB + 65536}, {20 * MIB, 2 * MIB}, {39 * MIB, MIB}}},
      {"large hole last", 40 * MIB, {{0, 10 * MIB + 65536}}},
      {"large no hole", 12 * MIB, {{0, 12 * MIB}}},
      {"large only hole", 40 * MIB, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = t.path() / c.name;
    {
      const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      for (const auto& d : c.data) {
        const std::string bytes = pattern(d.size, static_cast<unsigned>(d.at));
        // Writing at an offset past the end leaves the gap before it unwritten, which is how the
        // holes at the start and in the middle come about.
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(d.at)),
                  static_cast<ssize_t>(bytes.size()));
      }
      // Extends the file to its full length without writing, which makes the hole at the end. With
      // no stretches at all the whole file is one hole.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
      ASSERT_EQ(::fsync(fd), 0);  // blocks allocated, so that the counts below are final
      ::close(fd);
    }
    const fs::path dst = t.path() / "out" / c.name;
    auto r = copy({{src.string(), dst.string()}});
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    // Holes read back as zeros, so cmp is content whether or not the copy kept them. The block
    // counts below are what tells the difference.
    EXPECT_TRUE(testkit::run({"cmp", src.string(), dst.string()}).ok());
    struct stat ss {
    }, ds{};
    ASSERT_EQ(::stat(src.c_str(), &ss), 0);
    ASSERT_EQ(::stat(dst.c_str(), &ds), 0);
    EXPECT_EQ(ds.st_size, ss.st_size);
    // st_blocks counts units of 512 bytes while st_blksize is in bytes. With blocks of 4096 bytes
    // the slack is 2 * 8 = 16 units, or two blocks.
    EXPECT_LE(ds.st_blocks, ss.st_blocks + 2 * (ss.st_blksize / 512));
    auto progress = only<event::Progress>(r.events);
    ASSERT_FALSE(progress.empty());
    // For a file that is one 40 MiB hole the last event still says 40 MiB, although there was no
    // data to copy.
    EXPECT_EQ(progress.back().bytes_done, c.size);
    fs::remove(dst);
    fs::remove(src);
  }
}

TEST(LocalCopy, TreesKeepLinksAsTextSkipSpecialFilesAndCountEveryFile) {
  TempDir t;
  write_file(t.path() / "src/one", "1");
  write_file(t.path() / "src/sub/two", "22");
  write_file(t.path() / "src/sub/deeper/three", "333");
  write_file(t.path() / "src/empty_file", "");
  fs::create_directories(t.path() / "src/empty_dir");
  // The link's target does not exist in the source tree, so a copy that followed the link would
  // have nothing to read.
  fs::create_symlink("../t", t.path() / "src/sub/rel_link");
  ASSERT_EQ(::mkfifo(t.str("src/fifo").c_str(), 0644), 0);

  auto measured = measure_copy_items({{t.str("src"), t.str("dst")}});
  ASSERT_TRUE(measured.has_value());
  // The bytes are 1 + 2 + 3 + 0 = 6 in four regular files. Folders, the FIFO and a link inside the
  // tree add nothing to either number.
  EXPECT_EQ(*measured, std::make_pair(std::uint64_t{6}, std::uint64_t{4}));

  auto r = copy({{t.str("src"), t.str("dst")}});
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_EQ(r.result->skipped_special, std::vector<std::string>{t.str("src/fifo")});
  EXPECT_EQ(read_file(t.path() / "dst/sub/deeper/three"), "333");
  EXPECT_TRUE(fs::is_directory(t.path() / "dst/empty_dir"));
  EXPECT_EQ(fs::file_size(t.path() / "dst/empty_file"), 0u);
  EXPECT_EQ(fs::read_symlink(t.path() / "dst/sub/rel_link"), "../t");
  // symlink_status looks at the name itself, so a link left there would be noticed even if it led
  // nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "dst/fifo")));
  auto progress = only<event::Progress>(r.events);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().bytes_done, 6u);
  EXPECT_EQ(progress.back().files_done, 4u);
  // Small files are copied by several threads, so the position of this file's event is not fixed
  // and all events are searched. The name is relative to the source folder, without the src part.
  bool saw_relative = false;
  for (const auto& p : progress)
    saw_relative = saw_relative || p.current == "sub/deeper/three";
  EXPECT_TRUE(saw_relative);
}

// A link given as an item of its own is followed, unlike one met inside a tree: a link to a file
// is copied as that file's contents, and one to a folder is refused.
TEST(LocalCopy, TopLevelSourcesThatAreNoRegularFiles) {
  TempDir t;
  write_file(t.path() / "file", "content");
  fs::create_directory(t.path() / "dir");
  fs::create_symlink("file", t.path() / "to_file");
  fs::create_symlink("dir", t.path() / "to_dir");
  fs::create_symlink("missing", t.path() / "dangling");
  ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0644), 0);
  auto measured = measure_copy_items({{t.str("to_file"), ""}});
  // The measurement does not follow the link: it counts the 4 bytes of the text "file", while the
  // copy below writes the 7 bytes of "content".
  EXPECT_EQ(measured->first, 4u);  // the link's own length

  EXPECT_TRUE(copy({{t.str("to_file"), t.str("out/copied")}}).result.has_value());
  EXPECT_EQ(read_file(t.path() / "out/copied"), "content");
  EXPECT_FALSE(fs::is_symlink(t.path() / "out/copied"));
  EXPECT_EQ(copy({{t.str("to_dir"), t.str("out/d")}}).result.error(), NOT_A_REGULAR_FILE);
  // Refusing a FIFO matters beyond the error text: an ordinary open for reading would wait until
  // some writer came along.
  EXPECT_EQ(copy({{t.str("fifo"), t.str("out/f")}}).result.error(), NOT_A_REGULAR_FILE);
  // A dangling link ends the copy with the text of opening its source; later items are not
  // touched.
  auto gone = copy({{t.str("dangling"), t.str("out/x")}, {t.str("file"), t.str("out/after")}});
  EXPECT_EQ(gone.result.error(), plimbar::os_error_with_code(ENOENT));
  EXPECT_FALSE(fs::exists(t.path() / "out/after"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "out/x")));
}

TEST(LocalCopy, ExistingTargetsNeedOverwriteAndAreReplacedWhole) {
  TempDir t;
  write_file(t.path() / "small", "new small");
  write_file(t.path() / "large", pattern(CHUNKED_COPY_THRESHOLD + 10));
  write_file(t.path() / "out/small", "old");
  write_file(t.path() / "out/large", "old");
  // The two branches word the same refusal differently. The small file's error names the target,
  // while the large file's is the plain text of EEXIST.
  EXPECT_EQ(copy({{t.str("small"), t.str("out/small")}}).result.error(),
            "target already exists: " + t.str("out/small"));
  EXPECT_EQ(copy({{t.str("large"), t.str("out/large")}}).result.error(),
            plimbar::os_error_with_code(EEXIST));
  EXPECT_EQ(read_file(t.path() / "out/small"), "old");
  EXPECT_EQ(read_file(t.path() / "out/large"), "old");

  ASSERT_TRUE(copy({{t.str("small"), t.str("out/small"), ReplaceMode::Replace},
                    {t.str("large"), t.str("out/large"), ReplaceMode::Replace}})
                  .result.has_value());
  EXPECT_EQ(read_file(t.path() / "out/small"), "new small");
  EXPECT_TRUE(read_file(t.path() / "out/large") == read_file(t.path() / "large"));
  // Two names and no more: the replacement left no temporary file next to its targets.
  EXPECT_EQ(names_in(t.path() / "out"), (std::vector<std::string>{"large", "small"}));
}

TEST(LocalCopy, NeverOntoItselfNorIntoItselfNorThroughADanglingLink) {
  TempDir t;
  write_file(t.path() / "f", "keep me");
  // A second name for the same file. Comparing path texts would not reveal it, so the copy has to
  // recognise the file itself.
  fs::create_hard_link(t.path() / "f", t.path() / "hard");
  write_file(t.path() / "dir/inner", "x");
  fs::create_symlink(t.path() / "nowhere/new", t.path() / "dangling");
  struct Case {
    CopyItem item;
    std::string error;
  } cases[] = {
      {{t.str("f"), t.str("f"), ReplaceMode::Replace},
       "cannot copy a file onto itself: " + t.str("f")},
      {{t.str("f"), t.str("hard"), ReplaceMode::Replace},
       "cannot copy a file onto itself: " + t.str("hard")},
      {{t.str("dir"), t.str("dir/sub/copy")},
       "cannot copy a folder into itself: " + t.str("dir") + " to " + t.str("dir/sub/copy")},
      {{t.str("dir"), t.str("dir")},
       "cannot copy a folder into itself: " + t.str("dir") + " to " + t.str("dir")},
      {{t.str("f"), t.str("dangling"), ReplaceMode::Replace},
       "not writing through dangling symlink: " + t.str("dangling")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copy({c.item}).result.error(), c.error) << c.item.dst;
  }
  // Both names, f and hard, lead to this content, so a copy that had emptied its target first
  // would have lost it.
  EXPECT_EQ(read_file(t.path() / "f"), "keep me");
  // The refusals come before any parent folder is made. Otherwise dir/sub, or nowhere behind the
  // dangling link, would be left behind.
  EXPECT_FALSE(fs::exists(t.path() / "dir/sub"));
  EXPECT_FALSE(fs::exists(t.path() / "nowhere"));
}

TEST(LocalCopy, CancelNeverLeavesAPartialFileAndKeepsOldOnes) {
  TempDir t;
  // Events reach the hook on another thread, so the copy must still be running when the cancel
  // lands: 256 MiB of data takes far longer than that. (A sparse source would not do: its holes
  // are stepped over, not copied.)
  {
    const std::string chunk = pattern(std::uint64_t{1} << 20);
    std::ofstream big(t.path() / "big", std::ios::binary);
    for (int i = 0; i < 256; ++i)
      big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  // Each way of stopping is tried with and without an old target, since keeping an old file and
  // leaving no new one are separate promises.
  struct Case {
    bool existed, quit;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.existed ? "existing" : "new") + (c.quit ? " quit" : " cancel"));
    const fs::path out = t.path() / "out";
    // Each round starts with an empty folder, so a name found afterwards comes from this round.
    fs::remove_all(out);
    fs::create_directory(out);
    if (c.existed) write_file(out / "big", "old");
    CancelFlag cancel, quit;
    auto r = copy({{t.str("big"), (out / "big").string(), ReplaceMode::Replace}}, cancel, quit,
                  [&](const JobEvent& e) {
                    if (std::holds_alternative<event::Progress>(e)) {
                      // The quit flag goes up first, so that a copy which notices the cancel can
                      // already see that it is a quit.
                      if (c.quit) quit.set();
                      cancel.set();
                    }
                  });
    // Stopping on request is no failure: the result holds a report, not an error text.
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    if (c.existed) {
      EXPECT_EQ(read_file(out / "big"), "old");
      // The old file is the one name left, so the unfinished data was not kept under a temporary
      // name either.
      EXPECT_EQ(names_in(out), std::vector<std::string>{"big"});
    } else {
      EXPECT_TRUE(names_in(out).empty());
    }
  }
}

// Small files go through several threads: a cancel part-way leaves only whole files, each
// under its own name, and the copy says it stopped rather than failed.
TEST(LocalCopy, ACancelAmongManySmallFilesLeavesOnlyWholeFiles) {
  TempDir t;
  constexpr int FILES = 10000;
  // There are 500 files to a folder, which gives d0 to d19, and sizes run from 1 to 3000 bytes, so
  // no file is empty. File 7499, for example, lands in d14 with 1500 bytes.
  for (int i = 0; i < FILES; ++i)
    write_file(t.path() / "src" / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i)),
               pattern(static_cast<std::uint64_t>(i % 3000 + 1)));
  CancelFlag cancel;
  auto r = copy({{t.str("src"), t.str("dst")}}, cancel, {}, [&](const JobEvent& e) {
    // The cancel comes once 3333 files are reported done, which leaves about two thirds of the
    // tree for it to land in. The test is >= because an event need not report exactly that number.
    if (const auto* p = std::get_if<event::Progress>(&e); p && p->files_done >= FILES / 3)
      cancel.set();
  });
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  int copied = 0;
  for (const auto& e : fs::recursive_directory_iterator(t.path() / "dst")) {
    if (e.is_directory()) continue;
    const fs::path rel = fs::relative(e.path(), t.path() / "dst");
    // A leftover temporary file would have no partner of the same name in the source and would
    // fail here, before the contents are compared.
    ASSERT_TRUE(fs::is_regular_file(t.path() / "src" / rel)) << rel;
    ASSERT_EQ(read_file(e.path()), read_file(t.path() / "src" / rel)) << rel;
    ++copied;
  }
  EXPECT_GT(copied, 0);
  // Fewer files than the source has means that the cancel really landed. Had the copy run to its
  // end, the checks above would prove nothing about stopping.
  EXPECT_LT(copied, FILES);
}

TEST(LocalCopy, AFullDiskEndsTheCopyWithoutAPartialFileAndKeepsTheOldOne) {
  TempDir t;
  SmallFs small(t.path() / "small", "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  write_file(t.path() / "small/out/kept", "old");
  // At 600 KiB this file would fit on the empty disk of 1 MiB, but not in the 324 KiB or less that
  // the filler leaves.
  write_file(t.path() / "src/a_small", pattern(600 << 10));
  write_file(t.path() / "src/b_large", pattern(CHUNKED_COPY_THRESHOLD + 1));
  const std::string full = plimbar::os_error_with_code(ENOSPC);
  struct Case {
    const char* src;
    const char* dst;
    ReplaceMode replace;
  } cases[] = {
      {"src/b_large", "small/out/new", ReplaceMode::Never},
      {"src/b_large", "small/out/kept", ReplaceMode::Replace},
      {"src/a_small", "small/out/kept", ReplaceMode::Replace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
    // Fill the disk up to about 700 KiB, so that neither file fits.
    write_file(t.path() / "small/filler", pattern(700 << 10));
    // The second item must not be started after the first has failed; its target would show up in
    // the list of names below.
    auto r = copy({{t.str(c.src), t.str(c.dst), c.replace},
                   {t.str("src/a_small"), t.str("small/out/never")}});
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), full);
    EXPECT_EQ(read_file(t.path() / "small/out/kept"), "old");
    // One check covers three mistakes: a partial new file, a temporary file left behind, and the
    // second item having been started.
    EXPECT_EQ(names_in(t.path() / "small/out"), std::vector<std::string>{"kept"});
    fs::remove(t.path() / "small/filler");
  }
}

TEST(LocalCopy, MergesIntoAnExistingFolderAndStopsAtTheFirstClash) {
  TempDir t;
  write_file(t.path() / "src/a", "a");
  write_file(t.path() / "src/sub/b", "b");
  write_file(t.path() / "dst/sub/b", "old b");
  auto r = copy({{t.str("src"), t.str("dst")}});
  // Folders that exist on both sides are merged, so dst/sub is no clash, but the file b inside it
  // is. Whether src/a had been copied by then is left open.
  EXPECT_EQ(r.result.error(), "target already exists: " + t.str("dst/sub/b"));
  EXPECT_EQ(read_file(t.path() / "dst/sub/b"), "old b");
  ASSERT_TRUE(copy({{t.str("src"), t.str("dst"), ReplaceMode::Replace}}).result.has_value());
  EXPECT_EQ(read_file(t.path() / "dst/sub/b"), "b");
  EXPECT_EQ(read_file(t.path() / "dst/a"), "a");
}

// The first entry that cannot be read ends the measurement or the copy with its text: a folder
// of the tree that cannot be walked with "IO error for operation on " and its path (the
// measurement too), a file with the text of opening it; what was copied before stays. Run as
// another user, since root reads whatever the bits say.
TEST(LocalCopy, TheFirstEntryThatCannotBeReadEndsTheMeasurementAndTheCopy) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir t;
  write_file(t.path() / "walk/open/f", "x");
  write_file(t.path() / "walk/closed/inner", "i");
  write_file(t.path() / "file/open", "o");
  write_file(t.path() / "file/secret", "s");
  write_file(t.path() / "lone_secret", "l");
  // chmod sets the bits exactly, whatever the umask made of the new folders. The other user has to
  // be able to walk these and to create targets.
  for (const char* p : {"", "walk", "walk/open", "file"})
    ::chmod(t.str(p).c_str(), 0777);
  for (const char* p : {"walk/open/f", "file/open"})
    ::chmod(t.str(p).c_str(), 0644);
  ::chmod(t.str("walk/closed").c_str(), 0700);
  for (const char* p : {"file/secret", "lone_secret"})
    ::chmod(t.str(p).c_str(), 0600);
  const std::string denied = plimbar::os_error_with_code(EACCES);
  const std::string walk_denied =
      "IO error for operation on " + t.str("walk/closed") + ": " + denied;
  // Measuring takes a file's size without opening it, so an unreadable file passes there and fails
  // once the copy opens it. A folder that cannot be listed stops both.
  struct Case {
    std::string src;
    std::string measured;  // the measurement's error; empty: it succeeds
    std::string copied;    // the copy's error
  } cases[] = {
      {t.str("walk"), walk_denied, walk_denied},
      {t.str("file"), "", denied},
      {t.str("lone_secret"), "", denied},
      {t.str("missing"), plimbar::os_error_with_code(ENOENT), plimbar::os_error_with_code(ENOENT)},
  };
  // Mismatches are counted and printed in the lambda, and the count comes back as the status, so 0
  // means that each case gave the expected texts.
  const int status = run_as_nobody([&] {
    int failed = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      // Each case gets a target of its own, so that nothing an earlier case copied can clash with
      // a later one.
      const std::string dst = t.str("out" + std::to_string(i));
      auto measured = measure_copy_items({{c.src, dst}});
      const std::string got_measured = measured ? std::string() : measured.error();
      // The item after the failing one is never started.
      auto r = copy({{c.src, dst}, {t.str("walk/open/f"), dst + "-after"}});
      // The marker equals none of the expected errors, so a copy that succeeds by mistake is
      // counted as a failure.
      const std::string got_copied = r.result ? std::string("<copied>") : r.result.error();
      if (got_measured != c.measured || got_copied != c.copied || fs::exists(dst + "-after")) {
        std::fprintf(stderr, "%s: measured \"%s\", copied \"%s\"\n", c.src.c_str(),
                     got_measured.c_str(), got_copied.c_str());
        ++failed;
      }
    }
    return failed;
  });
  EXPECT_EQ(status, 0);
}

// Folders a copy makes are never wider than their source, not even while they fill, and end
// with their source's exact bits and time however the copy ends: finished, cancelled half-way
// or stopped by a full disk. Entries the copy put there keep theirs; a folder that was there
// already keeps its own.
TEST(LocalCopy, FoldersEndWithTheirSourcesBitsAndTimesHoweverTheCopyEnds) {
  TempDir t;
  constexpr int FILES = 3000;
  // The files hold 3,748,500 bytes in all, well over the 1 MiB of the small disk, so the disk-full
  // round cannot finish.
  for (int i = 0; i < FILES; ++i)
    write_file(t.path() / "src" / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)),
               pattern(static_cast<std::uint64_t>(1000 + i % 500)));
  // This folder ends up with mode 0 and d2 with 0500. Giving a copied folder such bits before it
  // is filled would lock an ordinary user out of it, so they have to come last.
  fs::create_directories(t.path() / "src/d0/empty");
  ::chmod(t.str("src/d1").c_str(), 0750);
  ::chmod(t.str("src/d2").c_str(), 0500);
  ::chmod(t.str("src/d0/empty").c_str(), 0);
  // The times are set after all entries have been made, because adding an entry to a folder
  // changes that folder's time.
  set_mtime(t.path() / "src/d0/empty", 1'100'000'000, 1);
  for (int i = 0; i < 4; ++i)
    set_mtime(t.path() / "src" / ("d" + std::to_string(i)), 1'200'000'000 + i, 200'000'000 + i);
  ::chmod(t.str("src").c_str(), 0700);
  set_mtime(t.path() / "src", 1'300'000'000, 300'000'000);
  // The folders' lines of a description; files are checked one by one.
  const auto folders = [](const std::string& described) {
    std::string out;
    std::size_t at = 0;
    while (at < described.size()) {
      // The newline stays part of the line, so the search in the expected text further down
      // matches to the end of a line and not just its beginning.
      const std::size_t end = described.find('\n', at);
      const std::string line = described.substr(at, end - at + 1);
      if (line.find(" d ") != std::string::npos) out += line;
      at = end + 1;
    }
    return out;
  };
  const std::string expected = folders(describe_kept(t.path() / "src"));
  SmallFs small(t.path() / "small", "1m");

  enum class End { Done, Cancelled, DiskFull };
  for (End end : {End::Done, End::Cancelled, End::DiskFull}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Without the small disk the other two rounds still run, so the test is not skipped as a
    // whole.
    if (end == End::DiskFull && !small.mounted()) continue;
    const fs::path dst = end == End::DiskFull ? t.path() / "small/dst" : t.path() / "dst";
    fs::remove_all(dst);
    CancelFlag cancel;
    // Atomic because the hook runs on another thread. Bits are added and not replaced, so a folder
    // that was open for a moment is still noticed at the end.
    std::atomic<unsigned> widest{0};
    auto r = copy({{t.str("src"), dst.string()}}, cancel, {}, [&](const JobEvent& e) {
      if (!std::holds_alternative<event::Progress>(e)) return;
      // The source is 0700, so any bit for group or others is too wide: 0755 would leave 055 here.
      // While the folder does not exist yet, perms() gives 0 and adds nothing.
      widest.fetch_or(perms(dst) & 077u);
      if (end == End::Cancelled && std::get<event::Progress>(e).files_done >= FILES / 3)
        cancel.set();
    });
    if (end == End::DiskFull) {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error(), plimbar::os_error_with_code(ENOSPC));
    } else {
      ASSERT_TRUE(r.result.has_value()) << r.result.error();
    }
    EXPECT_EQ(widest.load(), 0u) << "the copy's folder was open to others while it filled";
    // A copy that stopped early made only some of the folders.
    const std::string made = folders(describe_kept(dst));
    if (end == End::Done) {
      EXPECT_EQ(made, expected);
    }
    // Each folder that was made has to appear in the source's description word for word. One left
    // with the bits or time it had while filling would not be found.
    for (std::size_t at = 0; at < made.size(); at = made.find('\n', at) + 1) {
      const std::string line = made.substr(at, made.find('\n', at) - at + 1);
      EXPECT_NE(expected.find(line), std::string::npos) << line;
    }
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dst)) {
      if (!e.is_regular_file()) continue;
      const fs::path rel = fs::relative(e.path(), dst);
      struct stat a, b;
      ASSERT_EQ(::stat(e.path().c_str(), &a), 0);
      // This also fails for a leftover temporary file, since the source has no file of that name.
      ASSERT_EQ(::stat((t.path() / "src" / rel).c_str(), &b), 0);
      EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
      EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << rel;
      ++files;
    }
    if (end == End::Done) {
      EXPECT_EQ(files, FILES);
    } else {
      // Shows that the copy did stop early, so the folder checks above were made on an unfinished
      // tree.
      EXPECT_LT(files, FILES);
    }
  }

  // Into a folder that is there already: it keeps its bits and is not given the source's time.
  fs::create_directory(t.path() / "into");
  ::chmod(t.str("into").c_str(), 0755);
  ASSERT_TRUE(copy({{t.str("src/d1"), t.str("into")}}).result.has_value());
  EXPECT_EQ(perms(t.path() / "into"), 0755u);
  struct stat into;
  ASSERT_EQ(::stat(t.str("into").c_str(), &into), 0);
  // This is the time given to src/d1 above, 1'200'000'000 + 1.
  EXPECT_NE(into.st_mtim.tv_sec, 1'200'000'001);
}
