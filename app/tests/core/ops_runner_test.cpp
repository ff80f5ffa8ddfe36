/*
 * Runs file jobs through run_operation and checks both the events they send and what is left
 * afterwards on disk or in an in-memory store. The tests mostly go through the helper `run`, which
 * receives events on a collector thread while the request is worked off and hands back the full
 * list; final_outcome and error_text then reduce that list to one outcome or text. final_outcome
 * also insists on exactly one Finished event, so each test using it checks that rule too. Tests
 * that need a second file system, a tmpfs mount or root skip themselves where the machine does not
 * offer it.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <plimbar/os_error.hpp>

#include "ops/local_copy.hpp"
#include "ops/runner.hpp"
#include "ops_test_support.hpp"
#include "testkit/mem_vfs.hpp"
#include "vfs_test_support.hpp"

namespace fs = std::filesystem;
using namespace plimbar::fstest;

namespace {

// Runs one request to its end and returns its events in the order of arrival. The hook runs on the
// collector's thread, before the event is recorded, so a test can set a flag or change the disk
// while the job is under way. finish() gives up the collector's own sender and joins that thread,
// so what the hook wrote can be read without a lock once this returns.
std::vector<JobEvent> run(OpRequest request, CancelFlag cancel = {}, CancelFlag quit = {},
                          std::function<void(const JobEvent&)> hook = {}) {
  EventCollector c(std::move(hook));
  run_operation(std::move(request), c.sender(), cancel, quit);
  return c.finish();
}

// A folder on another file system than the temporary folder, when there is one.
std::optional<fs::path> other_file_system(const fs::path& here) {
  // The device numbers decide: with equal ones a move would be a plain rename, and the
  // copy-then-remove way these tests want would not be taken.
  struct stat a, b;
  if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    return std::nullopt;
  }
  // mkdtemp writes the final name over the X's, so this has to be a writable array. The folder
  // lies outside any TempDir, so the caller has to remove it.
  char templ[] = "/dev/shm/plimbar-ops-XXXXXX";
  if (!::mkdtemp(templ)) return std::nullopt;
  return fs::path(templ);
}

}  // namespace

TEST(Runner, OperationNames) {
  auto mem = std::make_shared<MemVfs>();
  // The name depends on the contents as well as on the type: a transfer without items counts as a
  // copy, one whose item carries `true` before its replace mode is a move, and the flag of Delete
  // separates "delete" from "trash".
  const std::pair<OpRequest, const char*> cases[] = {
      {request::Copy{}, "copy"},
      {request::Move{}, "move"},
      {request::VfsTransfer{}, "vfs_copy"},
      {request::VfsTransfer{{{"/a", "/b", mem, mem, true, ReplaceMode::Never}}}, "vfs_move"},
      {request::Delete{{}, true}, "delete"},
      {request::Delete{{}, false}, "trash"},
      {request::VfsDelete{{}, mem}, "vfs_delete"},
      {request::Pack{}, "pack"},
  };
  for (const auto& [req, name] : cases)
    EXPECT_EQ(operation_name(req), name);
}

TEST(Runner, MoveByRenameSendsTotalsAndDoneOnly) {
  TempDir t;
  write_file(t.path() / "a", "A");
  write_file(t.path() / "b", "B");
  auto events = run(request::Move{{{t.str("a"), t.str("a2")}, {t.str("b"), t.str("b2")}}});
  // A rename moves no bytes, so the totals are 0 bytes and 2 items, and no progress record comes
  // between them and the end.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::Totals>(events[0]), (event::Totals{0, 2}));
  EXPECT_EQ(std::get<event::Finished>(events[1]).outcome, JobOutcome(outcome::Done{}));
  EXPECT_EQ(read_file(t.path() / "a2"), "A");
  EXPECT_FALSE(fs::exists(t.path() / "a"));
}

TEST(Runner, MoveNeverReplacesAnExistingTargetUnlessAsked) {
  TempDir t;
  write_file(t.path() / "a", "new");
  write_file(t.path() / "target", "old");
  // The item leaves out the replace mode, so this also pins down the default: an existing target
  // is refused, and both files keep their content.
  auto events = run(request::Move{{{t.str("a"), t.str("target")}}});
  EXPECT_EQ(error_text(final_outcome(events)), "target already exists: " + t.str("target"));
  EXPECT_EQ(read_file(t.path() / "target"), "old");
  EXPECT_EQ(read_file(t.path() / "a"), "new");
  events = run(request::Move{{{t.str("a"), t.str("target"), ReplaceMode::Replace}}});
  EXPECT_EQ(final_outcome(events), JobOutcome(outcome::Done{}));
  EXPECT_EQ(read_file(t.path() / "target"), "new");
  // Moving a file onto itself leaves it whole.
  events = run(request::Move{{{t.str("target"), t.str("target")}}});
  // The mode is again the default and the target exists, being the source itself, so any refusal
  // will do here. The exact text under ReplaceMode::Replace is checked in
  // MoveRefusesAFileOntoItselfAndAFolderIntoItself.
  EXPECT_NE(final_outcome(events), JobOutcome(outcome::Done{}));
  EXPECT_EQ(read_file(t.path() / "target"), "new");
}

TEST(Runner, MoveAcrossFileSystemsCopiesThenRemovesButKeepsSpecialFiles) {
  TempDir t;
  auto other = other_file_system(t.path());
  if (!other) GTEST_SKIP() << "no second file system (/dev/shm) to move across";
  write_file(t.path() / "tree/a.txt", "a");
  write_file(t.path() / "tree/sub/b.txt", "bb");
  write_file(t.path() / "plain.txt", "plain");
  // A pipe has no content to copy. It sits two levels down, so the folders above it have to
  // survive the removal of the sources as well.
  ASSERT_EQ(::mkfifo(t.str("tree/sub/pipe").c_str(), 0644), 0);
  auto events = run(request::Move{{{t.str("plain.txt"), (*other / "plain.txt").string()},
                                   {t.str("tree"), (*other / "tree").string()}}});
  // The job ends with an error although every regular file has moved: the text is how the user
  // learns what stayed behind.
  const std::string text = error_text(final_outcome(events));
  EXPECT_EQ(text, "special files were not moved and stay in place: " + t.str("tree/sub/pipe"));
  EXPECT_FALSE(only<event::Totals>(events).empty());
  EXPECT_EQ(read_file(*other / "tree/sub/b.txt"), "bb");
  EXPECT_EQ(read_file(*other / "plain.txt"), "plain");
  EXPECT_FALSE(fs::exists(t.path() / "plain.txt"));
  EXPECT_FALSE(fs::exists(t.path() / "tree/a.txt"));
  EXPECT_FALSE(fs::exists(t.path() / "tree/sub/b.txt"));
  EXPECT_TRUE(fs::is_fifo(t.path() / "tree/sub/pipe"));
  fs::remove_all(*other);
}

TEST(Runner, MoveRefusesAFileOntoItselfAndAFolderIntoItself) {
  TempDir t;
  write_file(t.path() / "f", "keep me");
  // A second name for the same inode. rename() between two such names reports success and does
  // nothing, so comparing paths is not enough to catch this case; the files' identity has to be
  // compared.
  fs::create_hard_link(t.path() / "f", t.path() / "hard");
  write_file(t.path() / "dir/inner", "x");
  // The two file cases ask for Replace, so the refusal cannot come from the target merely
  // existing. The folder case uses Never with a target that does not exist, so there the refusal
  // can only be about the nesting. The message for a file names the destination, as the "hard"
  // case shows.
  struct Case {
    CopyItem item;
    std::string error;
  } cases[] = {
      {{t.str("f"), t.str("f"), ReplaceMode::Replace},
       "cannot move a file onto itself: " + t.str("f")},
      {{t.str("f"), t.str("hard"), ReplaceMode::Replace},
       "cannot move a file onto itself: " + t.str("hard")},
      {{t.str("dir"), t.str("dir/sub"), ReplaceMode::Never},
       "cannot move a folder into itself: " + t.str("dir") + " to " + t.str("dir/sub")},
  };
  for (const auto& c : cases) {
    auto events = run(request::Move{{c.item}});
    EXPECT_EQ(error_text(final_outcome(events)), c.error) << c.item.dst;
  }
  EXPECT_EQ(read_file(t.path() / "f"), "keep me");
  EXPECT_EQ(read_file(t.path() / "hard"), "keep me");
  EXPECT_EQ(read_file(t.path() / "dir/inner"), "x");
  EXPECT_FALSE(fs::exists(t.path() / "dir/sub"));
}

TEST(Runner, MoveOntoAFullFileSystemKeepsEverySource) {
  TempDir t;
  // Declared after `t`, so it is destroyed, and with that unmounted, before the temporary folder
  // it is mounted in.
  SmallFs small(t.path() / "small", "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  write_file(t.path() / "tree/a.txt", "a");
  // 2 << 20 is 2097152 bytes, twice what the 1 MiB file system can hold, so the copy of this file
  // has to fail partway. The small a.txt would fit, yet its source must stay too: sources may go
  // only after the whole tree has arrived.
  write_file(t.path() / "tree/big", pattern(2 << 20));
  auto events = run(request::Move{{{t.str("tree"), t.str("small/tree")}}});
  EXPECT_EQ(error_text(final_outcome(events)), plimbar::os_error_with_code(ENOSPC));
  EXPECT_EQ(read_file(t.path() / "tree/a.txt"), "a");
  EXPECT_EQ(fs::file_size(t.path() / "tree/big"), 2u << 20);
  // The part of the file that did fit must not stay behind under its final name.
  EXPECT_FALSE(fs::exists(t.path() / "small/tree/big"));
}

// A folder that vanishes while the walk is in its sibling ends the job with the walk's text and
// its path, and a move then keeps every source. Each of the two folders holds more files than
// the event queues hold progress records, so the walk is still in the first folder (it has
// listed the other already) when the first record arrives and the other folder goes.
TEST(Runner, AFolderThatVanishesDuringTheWalkEndsTheJobAndAMoveKeepsItsSources) {
  TempDir t;
  SmallFs other(t.path() / "other", "16m");
  if (!other.mounted()) GTEST_SKIP() << "cannot mount a second file system here";
  constexpr int FILES = 400;
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    const fs::path tree = t.path() / "tree";
    // The round before has lost one of the two folders, so the tree is built anew for each round.
    fs::remove_all(tree);
    for (const char* folder : {"a", "b"})
      for (int i = 0; i < FILES; ++i)
        write_file(tree / folder / ("f" + std::to_string(i)), "x");
    std::string walked, gone;
    // Acts on the first progress record only; from then on `gone` is set and later records pass
    // through. The order in which a directory lists its entries is not fixed, so the hook finds
    // out which folder the walk took first and removes the other.
    auto hook = [&](const JobEvent& e) {
      const auto* p = std::get_if<event::Progress>(&e);
      if (p == nullptr || !gone.empty()) return;
      // The first letter of the record's path is the folder's whole name: for "a/f17" the walk is
      // in "a", and "b" is removed.
      walked = p->current.substr(0, 1);
      gone = (tree / (walked == "a" ? "b" : "a")).string();
      fs::remove_all(gone);
    };
    const CopyItem item{tree.string(), t.str(move ? "other/moved" : "other/copied")};
    auto events = run(move ? OpRequest(request::Move{{item}}) : OpRequest(request::Copy{{item}}),
                      {}, {}, hook);
    EXPECT_EQ(error_text(final_outcome(events)),
              "IO error for operation on " + gone + ": " + plimbar::os_error_with_code(ENOENT));
    // Looks only at the folder that was walked. All 400 files must still be there, so a move must
    // not remove sources while the walk can still fail.
    int kept = 0;
    for (int i = 0; i < FILES; ++i)
      kept += fs::exists(tree / walked / ("f" + std::to_string(i))) ? 1 : 0;
    EXPECT_EQ(kept, FILES);
  }
}

// The first file that cannot be read ends a copy and a move across file systems, and the move
// keeps every source. Run as another user, since root reads whatever the bits say.
TEST(Runner, AFileWithoutAccessEndsTheJobAndAMoveKeepsItsSources) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir t;
  SmallFs other(t.path() / "other", "16m");
  if (!other.mounted()) GTEST_SKIP() << "cannot mount a second file system here";
  write_file(t.path() / "tree/open.txt", "o");
  write_file(t.path() / "tree/secret.txt", "s");
  // The first entry is the temporary folder itself, which the other user has to pass through. The
  // tree is writable for that user on purpose: the move would be able to remove its files, so
  // finding them afterwards shows that the job left them alone.
  for (const char* p : {"", "tree", "other"})
    ::chmod(t.str(p).c_str(), 0777);
  ::chmod(t.str("tree/open.txt").c_str(), 0666);
  ::chmod(t.str("tree/secret.txt").c_str(), 0600);
  const std::string denied = plimbar::os_error_with_code(EACCES);
  // Each check returns its own number, so the status tells which one failed: 10 and 11 for the
  // outcome of the copy and the move, 12 and 13 for a lost source. The private file is only looked
  // up, since this user cannot read it.
  const int status = run_as_nobody([&] {
    auto copied = run(request::Copy{{{t.str("tree"), t.str("other/copy")}}});
    if (error_text(final_outcome(copied)) != denied) return 10;
    auto moved = run(request::Move{{{t.str("tree"), t.str("other/moved")}}});
    if (error_text(final_outcome(moved)) != denied) return 11;
    if (read_file(t.path() / "tree/open.txt") != "o") return 12;
    if (!fs::exists(t.path() / "tree/secret.txt")) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(Runner, DeleteStopsAtTheFirstFailureAndReportsEachPathBeforeItsWork) {
  TempDir t;
  write_file(t.path() / "one", "1");
  write_file(t.path() / "three", "3");
  auto events = run(request::Delete{{t.str("one"), t.str("missing"), t.str("three")}, true});
  auto progress = only<event::Progress>(events);
  // The failing path has its record as well, because the record goes out before the work. "three"
  // has none: the job ended before reaching it. The last number counts the items finished so far,
  // 0 and then 1.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], (event::Progress{"one", 0, 0}));
  EXPECT_EQ(progress[1], (event::Progress{"missing", 0, 1}));
  EXPECT_EQ(error_text(final_outcome(events)), plimbar::os_error_with_code(ENOENT));
  EXPECT_FALSE(fs::exists(t.path() / "one"));
  EXPECT_TRUE(fs::exists(t.path() / "three"));
}

TEST(Runner, PermanentDeleteRemovesLinksNotTargetsAndTrashRecords) {
  // The variable set below makes the home trash a folder inside the temporary one, so the user's
  // real trash is not touched. It belongs to the whole process and is unset at the end.
  TempDir t;
  ::setenv("XDG_DATA_HOME", t.str("data").c_str(), 1);
  write_file(t.path() / "dir/keep", "k");
  fs::create_directory_symlink(t.path() / "dir", t.path() / "link");
  write_file(t.path() / "data/Trash/files/old.txt", "o");
  // A trashed file is a pair: the data under files and its record under info with ".trashinfo"
  // added to the name. Deleting the data for good must take the record along, or the trash would
  // list a file that is gone.
  write_file(t.path() / "data/Trash/info/old.txt.trashinfo", "[Trash Info]\n");
  write_file(t.path() / "to_trash", "t");
  auto events = run(request::Delete{{t.str("link"), t.str("data/Trash/files/old.txt")}, true});
  EXPECT_EQ(final_outcome(events), JobOutcome(outcome::Done{}));
  EXPECT_TRUE(fs::exists(t.path() / "dir/keep"));
  // symlink_status looks at the link itself, so a link left dangling would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "link")));
  EXPECT_FALSE(fs::exists(t.path() / "data/Trash/info/old.txt.trashinfo"));

  // With `false` the same request moves the file into the trash, where it keeps its name and
  // content.
  events = run(request::Delete{{t.str("to_trash")}, false});
  EXPECT_EQ(final_outcome(events), JobOutcome(outcome::Done{}));
  EXPECT_EQ(read_file(t.path() / "data/Trash/files/to_trash"), "t");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(Runner, StoreDeletesAndPacks) {
  auto store = std::make_shared<MemVfs>();
  store->add_file("/x", "x");
  store->add_file("/dir/y", "y");
  // The flag is set before the job starts, so the outcome has to be Cancelled without a single
  // progress record.
  CancelFlag cancelled;
  cancelled.set();
  auto events = run(request::VfsDelete{{"/x"}, store}, cancelled);
  EXPECT_EQ(final_outcome(events), JobOutcome(outcome::Cancelled{}));
  EXPECT_TRUE(only<event::Progress>(events).empty());
  events = run(request::VfsDelete{{"/x", "/dir", "/gone"}, store});
  // Deleting stops at the first path that fails. That the error names /gone and not /x also shows
  // that the cancelled job before it had left /x in the store.
  EXPECT_EQ(error_text(final_outcome(events)), "not found: /gone");
  EXPECT_FALSE(store->exists("/dir/y"));

  auto packer = std::make_shared<MemVfs>();
  request::Pack pack;
  pack.archive = "/out/a.zip";
  pack.packer = packer;
  for (const char* n : {"a", "b", "c", "d"})
    pack.entries.push_back({std::string("/src/") + n, n});
  events = run(pack);
  // Packing counts entries and not bytes, hence 0 and 4. The progress record names the archive by
  // its last path component.
  EXPECT_EQ(only<event::Totals>(events).front(), (event::Totals{0, 4}));
  EXPECT_EQ(only<event::Progress>(events).front(), (event::Progress{"a.zip", 0, 0}));
  EXPECT_EQ(final_outcome(events), JobOutcome(outcome::Done{}));

  // The packer's request runs to its end: a cancel meanwhile does not change the outcome.
  packer->delay = std::chrono::milliseconds(50);
  CancelFlag cancel;
  // The packer's delay keeps its call open for 50 ms, which gives the hook time to set the flag
  // while the packer is at work.
  events = run(pack, cancel, {}, [&](const JobEvent& e) {
    if (std::holds_alternative<event::Progress>(e)) cancel.set();
  });
  EXPECT_TRUE(cancel.is_set());
  EXPECT_EQ(final_outcome(events), JobOutcome(outcome::Done{}));
  // One call for each of the two jobs: the cancelled one was neither skipped nor repeated.
  EXPECT_EQ(packer->calls("pack"), 2);
}

TEST(Runner, CopyEndsWithOneFinishedEvenWithoutAReceiver) {
  TempDir t;
  for (int i = 0; i < 200; ++i)
    write_file(t.path() / "src" / std::to_string(i), "x");
  auto [tx, rx] = make_event_channel();
  // The receiving end is closed before the job starts, so no event can be delivered. The 200 files
  // must arrive all the same: a job may neither block nor stop because nobody listens.
  rx.close();
  run_operation(request::Copy{{{t.str("src"), t.str("dst")}}}, tx, {}, {});
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "dst"), fs::directory_iterator()), 200);

  // The target would lie inside the source, where a walk could meet its own output. The refusal
  // has to come before the folder is made.
  auto events = run(request::Copy{{{t.str("src"), t.str("src/inside")}}});
  EXPECT_TRUE(error_text(final_outcome(events)).starts_with("cannot copy a folder into itself"));
  EXPECT_FALSE(fs::exists(t.path() / "src/inside"));
}

namespace {

// Copies (F5) or moves (F6) a tree and two lone files, one each side of the chunked-copy size,
// from `src_root` into `dst_root` as another user than root where the tests run as root: root
// writes into any folder whatever its bits, which would hide a folder made too narrow to fill.
// Every file, folder and link must arrive with its source's permission bits, less set-user-ID
// and set-group-ID (`mask`), and its time to the nanosecond.
void expect_copies_keep_bits_and_times(bool move, const fs::path& src_root,
                                       const fs::path& dst_root, mode_t mask) {
  // The files have to belong to the user the job runs as, since only the owner (or root) may set a
  // file's bits and times. That is 65534 when the tests run as root and the current user
  // otherwise.
  const uid_t owner = ::getuid() == 0 ? 65534 : ::getuid();
  // A moved 0500 folder could not be emptied by its owner: only copies take one.
  make_keeper_tree(src_root / "tree", CHUNKED_COPY_THRESHOLD + 1, !move, owner);
  write_file(src_root / "lone-small", pattern(1000));
  write_file(src_root / "lone-large", pattern(CHUNKED_COPY_THRESHOLD + 1));
  for (const char* name : {"lone-small", "lone-large"}) {
    (void)::chown((src_root / name).c_str(), owner, owner);
    ::chmod((src_root / name).c_str(), 0604);
    // Set after the content is written, which would move the time on.
    set_mtime(src_root / name, 1'234'567'890, 987'654'321);
  }
  // Creating entries needs write access to the target folder, and a move's removal needs it on the
  // source folder.
  for (const auto& d : {src_root, dst_root})
    (void)::chown(d.c_str(), owner, owner);
  std::vector<CopyItem> items;
  std::vector<std::string> expected;
  for (const char* name : {"tree", "lone-small", "lone-large"}) {
    items.push_back({(src_root / name).string(), (dst_root / name).string()});
    // Described before the job runs, because a move takes the sources away.
    expected.push_back(describe_kept(src_root / name, mask));
  }
  const int status = run_as_nobody([&] {
    // Only a number comes back from the other user's run, so the reason for a failure is printed
    // there.
    auto events = run(move ? OpRequest(request::Move{items}) : OpRequest(request::Copy{items}));
    const std::string text = error_text(final_outcome(events));
    if (text == "<done>") return 0;
    std::fprintf(stderr, "the job ended with: %s\n", text.c_str());
    return 1;
  });
  EXPECT_EQ(status, 0);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(describe_kept(items[i].dst), expected[i]) << items[i].dst;
    // A copy leaves each source in place and a move leaves none; the link itself is checked, not
    // what it points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(items[i].src)), !move) << items[i].src;
  }
}

}  // namespace

TEST(Runner, CopiesAndMovesKeepPermissionBitsAndTimes) {
  // The mask differs between the rounds: a program with bits 04755 arrives as 0755 when copied,
  // but is the same inode with 04755 after a rename. The temporary folder is set to 0755 so that
  // the job's user can pass through it.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "F6" : "F5");
    TempDir t;
    ::chmod(t.str().c_str(), 0755);
    fs::create_directory(t.path() / "src");
    fs::create_directory(t.path() / "dst");
    // A move within one file system renames: the very same files, all their bits included.
    expect_copies_keep_bits_and_times(move, t.path() / "src", t.path() / "dst",
                                      move ? 07777 : PERMISSION_BITS);
  }
}

TEST(Runner, CopiesAndMovesAcrossFileSystemsKeepPermissionBitsAndTimes) {
  TempDir t;
  auto other = other_file_system(t.path());
  if (!other) GTEST_SKIP() << "no second file system (/dev/shm) to copy across";
  ::chmod(t.str().c_str(), 0755);
  ::chmod(other->c_str(), 0755);
  // Here a move is a copy followed by removal, so both rounds expect the set-ID bits to be
  // dropped.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "F6" : "F5");
    // The rounds share the two temporary folders, and the copy leaves its sources behind, so each
    // round has folders of its own.
    const fs::path src = t.path() / (move ? "src-move" : "src-copy");
    const fs::path dst = *other / (move ? "moved" : "copied");
    fs::create_directory(src);
    fs::create_directory(dst);
    expect_copies_keep_bits_and_times(move, src, dst, PERMISSION_BITS);
  }
  fs::remove_all(*other);
}
