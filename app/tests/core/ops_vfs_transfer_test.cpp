/*
 * Runs transfer jobs between local folders, in-memory stores and plugin stores, then checks the
 * outcome, the reported events and what is left on both sides. Tests build items that name a
 * source, a destination and a store handle for each, and pass them to transfer, which runs the job
 * to its end and returns the outcome with the collected events. The in-memory stores steer the
 * copy path through their capabilities, and their failure switches have to be set before the job
 * starts. Two rules recur: a job that fails or is cancelled keeps the sources of a move, and
 * nothing is copied onto or into itself.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <plimbar/os_error.hpp>

#include "compare/compare.hpp"
#include "ops/local_copy.hpp"
#include "ops/vfs_transfer.hpp"
#include "ops_test_support.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "testkit/mem_vfs.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs/results_vfs.hpp"
#include "vfs_test_support.hpp"

namespace fs = std::filesystem;
using namespace plimbar::fstest;
using plimbar::vfs::LocalVfs;

namespace {

// The events keep the order in which they were collected; EmptyListIsDone reads them by index.
struct Result {
  JobOutcome outcome;
  std::vector<JobEvent> events;
};

// The flag is taken by value, yet a test cancels from its hook through its own variable, so copies
// of a CancelFlag have to share one state. The hook sees events while the job is still running.
Result transfer(std::vector<VfsTransferItem> items, CancelFlag cancel = {},
                std::function<void(const JobEvent&)> hook = {}) {
  EventCollector c(std::move(hook));
  // No test can reach this flag, so a cancelled outcome comes from cancel alone.
  CancelFlag quit;
  auto out = run_vfs_transfer(std::move(items), c.sender(), cancel, quit);
  // Finishing the collector only after the run has returned puts events sent right up to the end
  // into the list.
  return {out, c.finish()};
}

// The plugin folders are fixed at build time, and both executables must exist there for the test
// with two handles on one store.
const std::string ZIPWELL = std::string(PLIMBAR_PLUGIN_DIR) + "/zipwell/zipwell";
const std::string TESTPLUG = std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug";

// add_local lets several local files go in as one request. The other capabilities still allow
// single copies, which the test with two destination stores depends on.
const Caps ARCHIVE = caps_with({&Caps::writable, &Caps::mkdir, &Caps::read_stream,
                                &Caps::local_transfer, &Caps::stat_tree, &Caps::add_local});

}  // namespace

// Even with nothing to do, a job announces itself and its zero totals, so a listener need not
// treat an empty list specially.
TEST(VfsTransfer, EmptyListIsDone) {
  auto r = transfer({});
  EXPECT_EQ(r.outcome, JobOutcome(outcome::Done{}));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(std::get<event::Preparing>(r.events[0]), (event::Preparing{0, 0}));
  EXPECT_EQ(std::get<event::Totals>(r.events[1]), (event::Totals{0, 0}));
}

TEST(VfsTransfer, LocalFilesGoIntoAnArchiveInOneRequest) {
  TempDir t;
  write_file(t.path() / "a.txt", "a");
  write_file(t.path() / "b.txt", "b");
  auto local = std::make_shared<LocalVfs>();
  auto archive = std::make_shared<MemVfs>(ARCHIVE);
  archive->add_file("/old1", "1");
  archive->add_file("/old2", "2");
  // After the two paths and two handles come the move flag and the replace mode. The doubled slash
  // in the second destination is deliberate: the member name must still come out as b.txt.
  auto r = transfer({{t.str("a.txt"), "/docs/a.txt", local, archive, false, ReplaceMode::Never},
                     {t.str("b.txt"), "//b.txt", local, archive, false, ReplaceMode::Never}});
  EXPECT_EQ(r.outcome, JobOutcome(outcome::Done{}));
  // The 4 matches the two members already in the archive plus the two being added.
  EXPECT_EQ(only<event::Totals>(r.events).front(), (event::Totals{0, 4}));
  auto requests = archive->add_local_requests();
  ASSERT_EQ(requests.size(), 1u);
  // Member names are relative to the archive root, so /docs/a.txt is sent as docs/a.txt, while the
  // source side keeps its full local path.
  EXPECT_EQ(requests[0],
            (std::vector<PackEntry>{{t.str("a.txt"), "docs/a.txt"}, {t.str("b.txt"), "b.txt"}}));
  EXPECT_EQ(archive->content("/docs/a.txt"), "a");
  EXPECT_FALSE(only<event::Progress>(r.events).empty());  // the plugin's reports

  // An existing member stops the job before anything is sent, unless overwriting.
  r = transfer({{t.str("a.txt"), "/docs/a.txt", local, archive, true, ReplaceMode::Never}});
  EXPECT_EQ(error_text(r.outcome), "target already exists: /docs/a.txt");
  // Still the one request from the first job: the refusal came before the archive was asked to
  // change, and the source of the refused move is kept.
  EXPECT_EQ(archive->add_local_requests().size(), 1u);
  EXPECT_TRUE(fs::exists(t.path() / "a.txt"));
  r = transfer({{t.str("a.txt"), "/docs/a.txt", local, archive, true, ReplaceMode::Replace}});
  EXPECT_EQ(r.outcome, JobOutcome(outcome::Done{}));
  EXPECT_FALSE(fs::exists(t.path() / "a.txt"));  // moved

  // A destination that cannot be checked is not taken for a free one.
  archive->stat_refused.insert("/c.txt");
  // The refused stat must end the job even though /c.txt does not exist; reading the failure as
  // "not there" could overwrite a member unasked.
  r = transfer({{t.str("b.txt"), "/c.txt", local, archive, false, ReplaceMode::Never}});
  EXPECT_EQ(error_text(r.outcome), "/c.txt: destination check failed: permission denied: /c.txt");
}

TEST(VfsTransfer, TwoDestinationStoresGoItemByItem) {
  TempDir t;
  write_file(t.path() / "a.txt", "a");
  auto local = std::make_shared<LocalVfs>();
  auto one = std::make_shared<MemVfs>(ARCHIVE);
  auto two = std::make_shared<MemVfs>(ARCHIVE);
  // Both items read the same source, which works because neither is a move. One batch request can
  // serve only one archive, so mixed destinations fall back to single copies.
  auto r = transfer({{t.str("a.txt"), "/a.txt", local, one, false, ReplaceMode::Never},
                     {t.str("a.txt"), "/a.txt", local, two, false, ReplaceMode::Never}});
  EXPECT_EQ(r.outcome, JobOutcome(outcome::Done{}));
  // Both stores offer add_local, so the zero shows that the job chose not to batch.
  EXPECT_EQ(one->calls("add_local") + two->calls("add_local"), 0);
  EXPECT_EQ(one->content("/a.txt"), "a");
  EXPECT_EQ(two->content("/a.txt"), "a");
}

TEST(VfsTransfer, FoldersAreWalkedTopDownAndMovesRemoveSourcesLast) {
  // The source can only be read by range and the destination only written in chunks, so the data
  // has to pass through the job piece by piece.
  auto src = std::make_shared<MemVfs>(caps_with({&Caps::random_read}));
  auto dst = std::make_shared<MemVfs>(caps_with({&Caps::write_chunk}));
  src->add_file("/tree/a", "a");
  src->add_file("/tree/sub/b", "bb");
  // No file would bring this folder into being at the destination, so it shows that folders are
  // created in their own right.
  src->add_dir("/tree/empty");
  src->stat_unsupported = true;  // a folder is then told by listing it
  auto r = transfer({{"/tree", "/copy", src, dst, true, ReplaceMode::Never}});
  EXPECT_EQ(r.outcome, JobOutcome(outcome::Done{}));
  EXPECT_EQ(dst->content("/copy/sub/b"), "bb");
  EXPECT_TRUE(dst->exists("/copy/empty"));
  // The root can go only once its contents are gone, so this also covers the removal of the files
  // and subfolders beneath it.
  EXPECT_FALSE(src->exists("/tree"));
  // Measured by listing, as the store cannot sum a tree.
  EXPECT_EQ(only<event::Totals>(r.events).front(), (event::Totals{3, 2}));
}

TEST(VfsTransfer, AFolderThatCannotBeListedFailsTheJobAndTheMoveKeepsItsSources) {
  auto src = std::make_shared<MemVfs>(caps_with({&Caps::random_read}));
  auto dst = std::make_shared<MemVfs>(caps_with({&Caps::write_chunk}));
  src->add_file("/tree/a", "a");
  src->add_file("/tree/locked/secret", "s");
  src->add_file("/tree/z", "z");
  // Only the listing of this folder fails. Its siblings are still copied, unlike after a failed
  // file, which ends the job on the spot.
  src->unlistable.insert("/tree/locked");
  auto r = transfer({{"/tree", "/copy", src, dst, true, ReplaceMode::Never}});
  EXPECT_EQ(error_text(r.outcome), "cannot list /tree/locked: plugin: listing refused");
  EXPECT_EQ(dst->content("/copy/a"), "a");
  EXPECT_EQ(dst->content("/copy/z"), "z");
  EXPECT_TRUE(src->exists("/tree/locked/secret"));
  // Not even a and z, which were copied in full, are removed: a move deletes nothing unless the
  // whole tree went through.
  EXPECT_EQ(src->calls("remove"), 0);
}

TEST(VfsTransfer, CancelDuringALargeFileKeepsEverySource) {
  auto src = std::make_shared<MemVfs>(caps_with({&Caps::random_read}));
  auto dst = std::make_shared<MemVfs>(caps_with({&Caps::write_chunk}));
  // 16 MiB from a slowed source keeps the job busy long enough to report progress in mid-file.
  // With a small, fast file the cancel could arrive after the copy was done.
  src->add_file("/big", pattern(16 << 20));
  src->delay = std::chrono::milliseconds(20);
  CancelFlag cancel;
  auto r = transfer({{"/big", "/big", src, dst, true, ReplaceMode::Never}}, cancel,
                    [&](const JobEvent& e) {
                      if (std::holds_alternative<event::Progress>(e)) cancel.set();
                    });
  EXPECT_EQ(r.outcome, JobOutcome(outcome::Cancelled{}));
  EXPECT_TRUE(src->exists("/big"));
}

TEST(VfsTransfer, MovedLocalSourcesLoseTheirTrashRecords) {
  TempDir t;
  ::setenv("XDG_DATA_HOME", t.str("data").c_str(), 1);
  // A trashed file and its record share a name, the record with .trashinfo added. XDG_DATA_HOME
  // points into the temporary folder, so the user's real trash is not involved.
  write_file(t.path() / "data/Trash/files/doc.txt", "doc");
  write_file(t.path() / "data/Trash/info/doc.txt.trashinfo", "[Trash Info]\n");
  auto local = std::make_shared<LocalVfs>();
  auto dst = std::make_shared<MemVfs>(caps_with({&Caps::write_chunk}));
  auto r = transfer(
      {{t.str("data/Trash/files/doc.txt"), "/doc.txt", local, dst, true, ReplaceMode::Never}});
  // The checks from here on are EXPECTs, which do not leave the test on failure, so the variable
  // is unset again for later tests.
  EXPECT_EQ(r.outcome, JobOutcome(outcome::Done{}));
  EXPECT_EQ(dst->content("/doc.txt"), "doc");
  EXPECT_FALSE(fs::exists(t.path() / "data/Trash/files/doc.txt"));
  EXPECT_FALSE(fs::exists(t.path() / "data/Trash/info/doc.txt.trashinfo"));
  ::unsetenv("XDG_DATA_HOME");
}

TEST(VfsTransfer, AFolderIsNeverCopiedIntoItself) {
  TempDir t;
  write_file(t.path() / "dir/f", "f");
  auto local = std::make_shared<LocalVfs>();
  auto r = transfer({{t.str("dir"), t.str("dir/inner"), local, local, false, ReplaceMode::Never}});
  EXPECT_TRUE(error_text(r.outcome).starts_with("cannot copy a folder into itself"));
  EXPECT_FALSE(fs::exists(t.path() / "dir/inner"));
  auto mem = std::make_shared<MemVfs>(caps_with({&Caps::random_read, &Caps::write_chunk}));
  mem->add_file("/a/b", "b");
  // /a/c lies below /a, so the walk would meet its own output. The refusal has to come before the
  // first folder is made.
  r = transfer({{"/a", "/a/c", mem, mem, false, ReplaceMode::Never}});
  EXPECT_TRUE(error_text(r.outcome).starts_with("cannot copy a folder into itself"));
  // A folder found by a search is a local folder as well.
  auto found =
      std::make_shared<plimbar::vfs::ResultsVfs>(std::vector<std::string>{t.str("dir")}, "search");
  // Source and destination are different kinds of handle here, so comparing handles is not enough:
  // both have to be traced back to the local file system.
  r = transfer({{t.str("dir"), t.str("dir/inner"), found, local, false, ReplaceMode::Never}});
  EXPECT_TRUE(error_text(r.outcome).starts_with("cannot copy a folder into itself"));
  EXPECT_FALSE(fs::exists(t.path() / "dir/inner"));
}

// The same archive or saved connection open in both panels gives two handles on one store, and a
// job works on a forked session of a connection: a member moved onto its own path, or a folder
// copied into its own subfolder, is refused as within one handle, and the archive stays byte
// for byte. Another archive with the same content is another store.
TEST(VfsTransfer, TwoHandlesOnOneArchiveOrConnectionAreOneStore) {
  TempDir t;
  write_file(t.path() / "src/m.txt", pattern(70000));
  write_file(t.path() / "src/dir/sub/inner.txt", "inner");
  // Changing into src first makes the members m.txt and dir/..., without the temporary path in
  // front. The zip command must be installed, or the test stops at the next line.
  const std::string zip = "cd " + t.str("src") + " && zip -qr " + t.str("pack.zip") + " m.txt dir";
  ASSERT_EQ(std::system(zip.c_str()), 0);
  // Same bytes in a separate file: a store must be told by which file it is, not by its content.
  fs::copy_file(t.path() / "pack.zip", t.path() / "other.zip");
  fs::create_symlink("pack.zip", t.path() / "link.zip");
  const std::string archive = read_file(t.path() / "pack.zip");
  fs::create_directories(t.path() / "share");
  write_file(t.path() / "share/m.txt", "on the share");
  write_file(t.path() / "share/dir/sub/inner.txt", "inner");

  plugin_host::PluginHosts hosts;
  auto left = plugin_host::open_plugin_vfs(hosts, ZIPWELL, t.str("pack.zip"));
  auto right = plugin_host::open_plugin_vfs(hosts, ZIPWELL, t.str("pack.zip"));
  auto linked = plugin_host::open_plugin_vfs(hosts, ZIPWELL, t.str("link.zip"));
  // Each call opens a connection of its own with the same settings, so the two shares are equal
  // only in what they point to.
  const auto connect = [&] {
    return plugin_host::RemoteVfs::create(hosts, TESTPLUG, {t.str("share")}, {}, "tp://share");
  };
  VfsHandle share = connect(), again = connect();
  VfsHandle forked = share->fork_session(), forked_again = again->fork_session();
  // The forked handles go straight into the items below, so the test stops here if either is
  // empty.
  ASSERT_TRUE(forked && forked_again);
  // The cases pair two handles on one archive, a handle opened through a symlink, a connection
  // with its own fork, and forks of two separate connections.
  struct Case {
    VfsTransferItem item;
    std::string error;
  } cases[] = {
      {{"/m.txt", "/m.txt", left, right, true, ReplaceMode::Replace},
       "cannot copy a file onto itself: /m.txt"},
      {{"/m.txt", "/m.txt", left, linked, true, ReplaceMode::Replace},
       "cannot copy a file onto itself: /m.txt"},
      {{"/dir", "/dir/sub/dir", left, right, false, ReplaceMode::Never},
       "cannot copy a folder into itself: /dir to /dir/sub/dir"},
      {{"/m.txt", "/m.txt", share, forked, true, ReplaceMode::Replace},
       "cannot copy a file onto itself: /m.txt"},
      {{"/dir", "/dir/sub/dir", forked, forked_again, true, ReplaceMode::Never},
       "cannot copy a folder into itself: /dir to /dir/sub/dir"},
  };
  for (const auto& c : cases) {
    auto r = transfer({c.item});
    EXPECT_EQ(error_text(r.outcome), c.error) << c.item.dst;
  }
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
  // archives.
  EXPECT_TRUE(read_file(t.path() / "pack.zip") == archive) << "the archive changed";
  EXPECT_EQ(read_file(t.path() / "share/m.txt"), "on the share");
  EXPECT_FALSE(fs::exists(t.path() / "share/dir/sub/dir"));

  auto other = plugin_host::open_plugin_vfs(hosts, ZIPWELL, t.str("other.zip"));
  // The same paths as the refused third case, now between two stores. /dir/sub/inner.txt lands
  // below the new folder as /dir/sub/dir/sub/inner.txt.
  auto r = transfer({{"/dir", "/dir/sub/dir", left, other, false, ReplaceMode::Never}});
  EXPECT_EQ(r.outcome, JobOutcome(outcome::Done{})) << error_text(r.outcome);
  auto copied = other->read("/dir/sub/dir/sub/inner.txt", 100);
  ASSERT_TRUE(copied.has_value()) << copied.error().display();
  EXPECT_EQ(std::string(copied->begin(), copied->end()), "inner");
  EXPECT_TRUE(read_file(t.path() / "pack.zip") == archive);
}

TEST(VfsTransfer, AFileIsNeverCopiedNorMovedOntoItself) {
  TempDir t;
  write_file(t.path() / "f", "keep");
  auto local = std::make_shared<LocalVfs>();
  auto mem = std::make_shared<MemVfs>(caps_with({&Caps::random_read, &Caps::write_chunk}));
  mem->add_file("/a/f", "keep");
  // A second name for the same file: the paths differ, so only the file's identity can reveal that
  // replacing hard would act on f itself.
  fs::create_hard_link(t.path() / "f", t.path() / "hard");
  auto found =
      std::make_shared<plimbar::vfs::ResultsVfs>(std::vector<std::string>{t.str("f")}, "search");
  // Replace does not lift the refusal. The last case uses Never on an existing target and still
  // expects the "onto itself" text, so this check comes before the one for an existing target.
  // /a//f is matched as /a/f, but the message repeats it as given.
  struct Case {
    VfsTransferItem item;
    std::string error;
  } cases[] = {
      {{t.str("f"), t.str("f"), local, local, true, ReplaceMode::Replace},
       "cannot copy a file onto itself: " + t.str("f")},
      {{t.str("f"), t.str("f"), local, local, false, ReplaceMode::Replace},
       "cannot copy a file onto itself: " + t.str("f")},
      {{"/a/f", "/a//f", mem, mem, true, ReplaceMode::Replace},
       "cannot copy a file onto itself: /a//f"},
      {{t.str("f"), t.str("f"), found, local, true, ReplaceMode::Replace},
       "cannot copy a file onto itself: " + t.str("f")},
      {{t.str("f"), t.str("hard"), local, local, true, ReplaceMode::Replace},
       "cannot copy a file onto itself: " + t.str("hard")},
      {{"/a/f", "/a/f", mem, mem, false, ReplaceMode::Never},
       "cannot copy a file onto itself: /a/f"},
  };
  for (const auto& c : cases) {
    auto r = transfer({c.item});
    EXPECT_EQ(error_text(r.outcome), c.error) << c.item.dst;
  }
  EXPECT_EQ(read_file(t.path() / "f"), "keep");
  EXPECT_EQ(mem->content("/a/f"), "keep");
}

// The first file that cannot be copied, whatever the reason, ends the job with its text: later
// entries and items are not touched and a move keeps every source.
TEST(VfsTransfer, TheFirstFileThatFailsEndsTheJobAndAMoveKeepsItsSources) {
  const Caps ranged = caps_with({&Caps::random_read, &Caps::write_chunk});
  struct Case {
    const char* what;
    bool move;
    bool refuse_read;  // else the destination is full
    std::string error;
  } cases[] = {
      {"refused", false, true, "permission denied: /src/m"},
      {"refused", true, true, "permission denied: /src/m"},
      {"full", true, false, "io: " + plimbar::os_error_with_code(ENOSPC)},
  };
  for (const auto& c : cases) {
    // Two cases share the name "refused", so the trace adds whether it was the move or the copy.
    SCOPED_TRACE(std::string(c.what) + (c.move ? " move" : " copy"));
    auto src = std::make_shared<MemVfs>(ranged);
    auto dst = std::make_shared<MemVfs>(ranged);
    src->add_file("/src/a", "a");
    src->add_file("/src/m", "m");
    src->add_file("/src/z", "z");
    if (c.refuse_read)
      src->read_refused.insert("/src/m");
    else
      dst->fail_writes_from = 0;
    auto r = transfer({{"/src", "/out", src, dst, c.move, ReplaceMode::Never}});
    EXPECT_EQ(error_text(r.outcome), c.error);
    // Only m and z are checked at the destination; a precedes the refused file and may already
    // have been copied.
    EXPECT_FALSE(dst->exists("/out/m"));
    EXPECT_FALSE(dst->exists("/out/z"));
    for (const char* p : {"/src/a", "/src/m", "/src/z"})
      EXPECT_TRUE(src->exists(p)) << p;
  }
}

TEST(VfsTransfer, ALocalFolderWithoutWriteAccessEndsTheJob) {
  // Root ignores permission bits, so the refusal can only be seen as another user, and only root
  // can switch to one.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir t;
  // The modes are set by chmod afterwards, since the umask would otherwise have a say. Others may
  // enter the top folder and closed, but can create files only in open.
  fs::create_directories(t.path() / "closed");
  fs::create_directories(t.path() / "open");
  ::chmod(t.str().c_str(), 0755);
  ::chmod(t.str("closed").c_str(), 0555);
  ::chmod(t.str("open").c_str(), 0777);
  auto src = std::make_shared<MemVfs>(caps_with({&Caps::random_read}));
  src->add_file("/a", "a");
  src->add_file("/b", "b");
  auto local = std::make_shared<LocalVfs>();
  const std::string closed = t.str("closed/a"), open = t.str("open/b");
  // The result travels back as a number: 10 for a wrong error text, 11 if the second item was
  // still copied. As open is writable, a missing file there means the job stopped, not that access
  // was denied.
  const int status = run_as_nobody([&] {
    auto r = transfer({{"/a", closed, src, local, false, ReplaceMode::Never},
                       {"/b", open, src, local, false, ReplaceMode::Never}});
    if (error_text(r.outcome) != closed + ": " + plimbar::os_error_with_code(EACCES)) return 10;
    return fs::exists(open) ? 11 : 0;
  });
  EXPECT_EQ(status, 0);
}

// A transfer between local folders keeps what makes a file the same file: folders are made no
// wider than their source and end with its bits and time, files keep bits and times, so that
// synchronize, which copies this way and compares times to the nanosecond, finds nothing more
// to copy after one run. Run as another user than root where the tests run as root, since
// root fills a 0500 folder whatever its bits.
TEST(VfsTransfer, LocalTransfersKeepBitsAndTimesSoSynchronizeSettles) {
  TempDir t;
  ::chmod(t.str().c_str(), 0755);
  // Only a file's owner or root may set its bits and times, so under root the trees are given to
  // the user the job will run as.
  const uid_t owner = ::getuid() == 0 ? 65534 : ::getuid();
  make_keeper_tree(t.path() / "left/tree", 5 << 20, true, owner);
  fs::remove(t.path() / "left/tree/link");  // a transfer copies the file a link names
  write_file(t.path() / "left/only-left", "l");
  write_file(t.path() / "left/both", "left's, newer");
  write_file(t.path() / "right/both", "right's");
  write_file(t.path() / "right/only-right", "r");
  // The two times differ by a single nanosecond, which decides that left is copied over right. A
  // copy that kept whole seconds only would leave the sides unequal and the last check would fail.
  set_mtime(t.path() / "left/both", 1'700'000'000, 2);
  set_mtime(t.path() / "right/both", 1'700'000'000, 1);
  set_mtime(t.path() / "right/only-right", 1'650'000'000, 77);
  for (const char* d :
       {"left", "left/only-left", "left/both", "right", "right/both", "right/only-right"})
    (void)::chown(t.str(d).c_str(), owner, owner);
  // Taken before the job, so the copy is measured against the tree as it was set up.
  const std::string tree = describe_kept(t.path() / "left/tree", PERMISSION_BITS);

  auto local = std::make_shared<LocalVfs>();
  // The items synchronize queues for the rows of the two top folders that differ.
  const auto out_of_sync = [&] {
    auto l = local->list_dir(t.str("left"));
    auto r = local->list_dir(t.str("right"));
    std::vector<VfsTransferItem> items;
    if (!l || !r) return items;
    // The callback gets positions in the two listings, not entries. An index is looked up only in
    // the listing the copy starts from, since a file on one side alone has no partner.
    plimbar::compare::match_listings<plugin_host::VfsEntry>(
        *l, *r, plimbar::compare::SyncMode::NameSizeTime,
        [&](const plimbar::compare::SyncMatch& m) {
          if (m.direction == plimbar::compare::SyncDirection::LeftToRight) {
            const std::string name = (*l)[m.left].name;
            items.push_back({t.str("left/" + name), t.str("right/" + name), local, local, false,
                             ReplaceMode::Replace});
          } else if (m.direction == plimbar::compare::SyncDirection::RightToLeft) {
            const std::string name = (*r)[m.right].name;
            items.push_back({t.str("right/" + name), t.str("left/" + name), local, local, false,
                             ReplaceMode::Replace});
          }
        });
    return items;
  };
  auto first = out_of_sync();
  ASSERT_EQ(first.size(), 3u);  // both, only-left, only-right
  first.push_back({t.str("left/tree"), t.str("right/tree"), local, local, false,
                   ReplaceMode::Never});  // folders are no rows: copied as an item of their own
  const int status = run_as_nobody([&] {
    // The reason for a failure is printed in here, as only the number gets back to the test.
    auto r = transfer(first);
    if (r.outcome == JobOutcome(outcome::Done{})) return 0;
    std::fprintf(stderr, "the transfer ended with: %s\n", error_text(r.outcome).c_str());
    return 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(describe_kept(t.path() / "right/tree"), tree);
  EXPECT_EQ(read_file(t.path() / "right/both"), "left's, newer");
  // The listings are read afresh, so this sees the files as they now are on disk: both, only-left
  // and only-right must match in name, size and time.
  EXPECT_TRUE(out_of_sync().empty());
}
