/*
 * Checks vfs_copy_file, which copies one file between two stores, for each way the bytes can
 * travel and for what remains when a copy fails or is cancelled. A test pairs in-memory stores
 * with chosen capabilities, the local file system, search results or a real plugin process, and
 * starts the copy through Copier, which holds the flags, byte counter and event collector of a
 * job. Settings on the in-memory store bring about trouble such as wrong sizes, slow calls or
 * failing writes. Afterwards the tests compare contents, error texts and call counts, and often
 * the full list of names in the target, where a leftover temporary would show up.
 */
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <plimbar/os_error.hpp>
#include <plimbar_posix/os.hpp>

#include "ops/vfs_copy.hpp"
#include "ops_test_support.hpp"
#include "plugin_host/plugin_host.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "testkit/mem_vfs.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs/results_vfs.hpp"
#include "vfs_test_support.hpp"

namespace fs = std::filesystem;
using namespace plimbar::fstest;
using plimbar::vfs::LocalVfs;
using plimbar::vfs::ResultsVfs;

namespace {

// Everything a copy job is given from outside, kept together so that it lives as long as the copy.
// A test may set the flags from another thread while copy() runs. A flag stays set, so cancelled
// copies use a Copier of their own. Tests that ignore the events need not call finish(): the
// collector's destructor does it.
struct Copier {
  CancelFlag cancel, quit;
  std::atomic<std::uint64_t> bytes{0};
  EventCollector events;

  // Returns an error text when the copy fails. A cancelled copy returns a value like a complete
  // one, so success alone does not prove that the file has arrived; callers that cancel have to
  // look at the target.
  std::expected<void, std::string> copy(const VfsHandle& s, const std::string& src,
                                        const VfsHandle& d, const std::string& dst,
                                        bool replace = false) {
    const CopyJobContext job{cancel, quit, events.sender(), bytes};
    return vfs_copy_file(s, src, d, dst, replace ? ReplaceMode::Replace : ReplaceMode::Never, job);
  }
};

constexpr std::uint64_t MiB = 1 << 20;

}  // namespace

TEST(VfsCopy, EveryWayMovesTheSameBytes) {
  TempDir t;
  // The odd last byte makes the final piece uneven: 20971521 bytes split into a window of 16 MiB
  // and a rest of 4 MiB + 1, so an error in the length of the last window would show.
  const std::string big = pattern(20 * MiB + 1);
  write_file(t.path() / "big.bin", big);
  auto local = std::make_shared<LocalVfs>();
  const Caps none{};
  // The capabilities of the two stores choose the way. local_transfer lets a store take or give a
  // file by its local path when the other side is local; together with write_chunk (upload) or
  // random_read (download) this happens in windows, and without them in one call.
  const Caps upload_windowed = caps_with({&Caps::local_transfer, &Caps::write_chunk});
  const Caps upload_whole = caps_with({&Caps::local_transfer});
  const Caps download_windowed = caps_with({&Caps::local_transfer, &Caps::random_read});
  const Caps ranged_src = caps_with({&Caps::random_read});
  const Caps stream_src = caps_with({&Caps::read_stream});
  const Caps chunk_dst = caps_with({&Caps::write_chunk});

  // One row for each way. max_read limits what a single read hands out, and `windows` lists the
  // expected length of each transfer call in order; it stays empty where the lengths are not
  // checked.
  struct Case {
    const char* name;
    Caps src_caps, dst_caps;
    bool src_local, dst_local;
    std::uint64_t max_read;
    const char* busy_op;  // the call that carried the bytes
    std::vector<std::uint64_t> windows;
  } cases[] = {
      {"upload in windows",
       none,
       upload_windowed,
       true,
       false,
       UINT64_MAX,
       "upload",
       {16 * MiB, 4 * MiB + 1}},
      {"upload in one call", none, upload_whole, true, false, UINT64_MAX, "upload", {20 * MiB + 1}},
      {"download in windows",
       download_windowed,
       none,
       false,
       true,
       UINT64_MAX,
       "download",
       {16 * MiB, 4 * MiB + 1}},
      {"ranged reads", ranged_src, chunk_dst, false, false, UINT64_MAX, "read_range", {}},
      {"short ranged reads", ranged_src, chunk_dst, false, false, MiB, "read_range", {}},
      {"read stream", stream_src, chunk_dst, false, false, UINT64_MAX, "read_stream_chunk", {}},
      {"whole read", none, none, false, false, UINT64_MAX, "read", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src_mem = std::make_shared<MemVfs>(c.src_caps);
    auto dst_mem = std::make_shared<MemVfs>(c.dst_caps);
    src_mem->add_file("/in/big.bin", big);
    src_mem->max_read = c.max_read;
    VfsHandle src = c.src_local ? VfsHandle(local) : VfsHandle(src_mem);
    VfsHandle dst = c.dst_local ? VfsHandle(local) : VfsHandle(dst_mem);
    const std::string src_path = c.src_local ? t.str("big.bin") : "/in/big.bin";
    const std::string dst_path = c.dst_local ? t.str(std::string("out-") + c.name) : "/out/big.bin";
    Copier copier;
    auto r = copier.copy(src, src_path, dst, dst_path);
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string got = c.dst_local ? read_file(dst_path) : dst_mem->content(dst_path);
    EXPECT_TRUE(got == big);
    EXPECT_EQ(copier.bytes.load(), big.size());
    // The store whose calls are counted: the destination for an upload, otherwise the source,
    // since the download and read calls are made on it.
    const MemVfs& busy = c.src_local ? *dst_mem : (c.dst_local ? *src_mem : *src_mem);
    EXPECT_GT(busy.calls(c.busy_op), 0);
    if (!c.windows.empty()) {
      EXPECT_EQ(busy.windows(), c.windows);
    }
    if (std::string(c.name) == "short ranged reads") {
      // A read may return less than asked for, and the copy has to go on from where it ended. At 1
      // MiB a call, 20 MiB + 1 byte needs at least 21 reads (20 full ones and one of a single
      // byte); the expected count allows just one more.
      EXPECT_EQ(src_mem->calls("read_range"), 22);
    }
    // finish() comes before the check because events arrive on another thread. The copy is called
    // directly and not as a whole job, so the last event is a progress record, which must show the
    // full size.
    auto events = copier.events.finish();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<event::Progress>(events.back()).bytes_done, big.size());
  }
}

TEST(VfsCopy, LocalFoldersTakeTheRangedWayAndSearchResultsTheWholeWay) {
  TempDir t;
  write_file(t.path() / "a.txt", "local bytes");
  write_file(t.path() / "empty", "");
  auto local = std::make_shared<LocalVfs>();
  Copier copier;
  // The folder "out" does not exist yet, so it has to be made along the way.
  ASSERT_TRUE(copier.copy(local, t.str("a.txt"), local, t.str("out/a.txt")).has_value());
  EXPECT_EQ(read_file(t.path() / "out/a.txt"), "local bytes");
  // An empty file has no bytes to write, yet the target must be created.
  ASSERT_TRUE(copier.copy(local, t.str("empty"), local, t.str("out/empty")).has_value());
  EXPECT_TRUE(fs::exists(t.path() / "out/empty"));

  // A search results store holds paths of local files. The destination could take chunks, but the
  // counts below show that the content came over as one whole write.
  auto results = std::make_shared<ResultsVfs>(std::vector<std::string>{t.str("a.txt")}, "search");
  auto archive = std::make_shared<MemVfs>(caps_with({&Caps::write_chunk}));
  ASSERT_TRUE(copier.copy(results, t.str("a.txt"), archive, "/a.txt").has_value());
  EXPECT_EQ(archive->content("/a.txt"), "local bytes");
  EXPECT_EQ(archive->calls("write"), 1);
  EXPECT_EQ(archive->calls("write_chunk"), 0);
}

TEST(VfsCopy, SizesAreCheckedAgainstTheSourceAndTheDestination) {
  const Caps ranged_src = caps_with({&Caps::random_read});
  const Caps chunk_dst = caps_with({&Caps::write_chunk});
  {
    auto src = std::make_shared<MemVfs>(ranged_src);
    auto dst = std::make_shared<MemVfs>(chunk_dst);
    src->add_file("/f", "twelve bytes");
    // The destination reports two bytes fewer than it holds: 12 are written, 10 are reported, and
    // the size check after the copy has to notice.
    dst->size_skew = -2;
    Copier c;
    EXPECT_EQ(c.copy(src, "/f", dst, "/g").error(),
              "/g: destination holds 10 bytes after copy, expected 12");
  }
  {
    // The source claims more than it delivers: a short copy is an error.
    auto src = std::make_shared<MemVfs>(ranged_src);
    auto dst = std::make_shared<MemVfs>(chunk_dst);
    src->add_file("/f", "twelve bytes");
    // The source reports 12 + 5 = 17 bytes but ends after 12. Reaching the end of the data is
    // therefore no proof of a complete copy; the count has to match the reported size.
    src->size_skew = 5;
    Copier c;
    EXPECT_EQ(c.copy(src, "/f", dst, "/g").error(), "/f: source ended after 12 bytes, expected 17");
  }
  {
    auto src = std::make_shared<MemVfs>(ranged_src);
    auto dst = std::make_shared<MemVfs>(chunk_dst);
    src->add_file("/empty", "");
    Copier c;
    ASSERT_TRUE(c.copy(src, "/empty", dst, "/e").has_value());
    EXPECT_TRUE(dst->exists("/e"));
    // With nothing to read, no chunk would ever be written and no file would appear, so an empty
    // file goes over as one plain write even to a store that takes chunks.
    EXPECT_EQ(dst->calls("write"), 1);
  }
}

TEST(VfsCopy, ExistingOrUncheckableDestinationsStopTheCopyBeforeAnyByteMoves) {
  auto src = std::make_shared<MemVfs>(caps_with({&Caps::random_read}));
  auto dst = std::make_shared<MemVfs>(caps_with({&Caps::write_chunk}));
  src->add_file("/f", "new");
  dst->add_file("/exists", "old");
  // The store refuses to say whether this path exists. That must not be taken for "does not
  // exist", or a copy without leave to replace could overwrite a file.
  dst->stat_refused.insert("/refused");
  Copier c;
  EXPECT_EQ(c.copy(src, "/f", dst, "/exists").error(), "target already exists: /exists");
  EXPECT_EQ(c.copy(src, "/f", dst, "/refused").error(),
            "/refused: destination check failed: permission denied: /refused");
  EXPECT_EQ(dst->calls("write_chunk"), 0);
  EXPECT_EQ(dst->content("/exists"), "old");
  // The same target is accepted once replacing is asked for, so the refusal above was about the
  // mode and not the path.
  ASSERT_TRUE(c.copy(src, "/f", dst, "/exists", true).has_value());
  EXPECT_EQ(dst->content("/exists"), "new");
}

TEST(VfsCopy, RunawaySourceIsStoppedPastItsReportedSize) {
  auto src = std::make_shared<MemVfs>(caps_with({&Caps::random_read}));
  auto dst = std::make_shared<MemVfs>(caps_with({&Caps::write_chunk}));
  src->add_file("/endless", "ten bytes.");
  // The source reports ten bytes but never stops delivering. The destination throws the data away,
  // so the test does not fill the memory before the copy gives up.
  src->endless = true;
  dst->discard_writes = true;
  Copier c;
  auto r = c.copy(src, "/endless", dst, "/sink");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "/endless: source delivered more data than its reported size");
  // Checks that the stop does not come too early: a file that grows while it is copied is allowed
  // some excess. Counting each chunk as a full window, nearly the whole allowance must have been
  // written; one window is taken off because the chunk that passes the limit need not be written.
  EXPECT_GT(static_cast<std::uint64_t>(dst->calls("write_chunk")) * RANGED_WINDOW,
            RUNAWAY_CHECK_FROM + RUNAWAY_MARGIN - RANGED_WINDOW);
  EXPECT_FALSE(dst->exists("/sink"));  // what it wrote is no file the user asked for
}

TEST(VfsCopy, CancelAbandonsASlowCallAndLeavesNoPartialFileNorTouchesTheOldOne) {
  for (bool existed : {false, true}) {
    for (bool quit : {false, true}) {
      SCOPED_TRACE(std::string(existed ? "overwrite" : "new file") + (quit ? " quit" : ""));
      auto src = std::make_shared<MemVfs>(caps_with({&Caps::random_read}));
      auto dst = std::make_shared<MemVfs>(caps_with({&Caps::write_chunk}));
      // Three windows, so that work is still left when the cancel arrives during the first write.
      src->add_file("/f", pattern(3 * RANGED_WINDOW));
      if (existed) dst->add_file("/g", "precious");
      dst->delay = std::chrono::milliseconds(300);
      Copier c;
      // Waits until the first chunk is being written, so the cancel always meets a copy that has
      // begun. `quit` is set before `cancel`, so a job that reacts to the cancel already finds it
      // set.
      std::thread stopper([&] {
        while (dst->calls("write_chunk") == 0)
          std::this_thread::yield();
        if (quit) c.quit.set();
        c.cancel.set();
      });
      auto r = c.copy(src, "/f", dst, "/g", true);
      stopper.join();
      EXPECT_TRUE(r.has_value());
      // The file needs three chunks; fewer calls show that the copy stopped instead of finishing
      // its work.
      EXPECT_LT(dst->calls("write_chunk"), 3);
      EXPECT_EQ(dst->content("/g"), existed ? "precious" : "<missing>");
      // The full list of paths would show a temporary left under another name. Replacing is
      // allowed in all rounds, yet the old file must keep its content, because a cancelled copy
      // never gets to take its name.
      EXPECT_EQ(dst->paths(),
                (existed ? std::vector<std::string>{"/", "/g"} : std::vector<std::string>{"/"}));
    }
  }
}

TEST(VfsCopy, AFailedCopyLeavesNoPartialFileAndKeepsTheOldOne) {
  TempDir t;
  auto local = std::make_shared<LocalVfs>();
  const std::string data = pattern(3 * RANGED_WINDOW);
  write_file(t.path() / "src.bin", data);
  const std::string full = "io: " + plimbar::os_error_with_code(ENOSPC);
  // Two ways to fail, each with and without an old file: towards the local side the source ends
  // too soon, towards the store the destination runs out of room.
  struct Case {
    const char* name;
    bool existed;
    bool to_local;
  } cases[] = {{"new file on a store", false, false},
               {"replaced file on a store", true, false},
               {"new local file", false, true},
               {"replaced local file", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Copier copier;
    if (c.to_local) {
      // The source store stops delivering midway: its size says more than it gives.
      auto src = std::make_shared<MemVfs>(caps_with({&Caps::random_read}));
      src->add_file("/f", data);
      src->size_skew = 5;
      // Each local case has a folder of its own, named after the case, so the listing below holds
      // nothing from another case.
      const fs::path out = t.path() / c.name;
      fs::create_directories(out);
      if (c.existed) write_file(out / "g", "precious");
      auto r = copier.copy(src, "/f", local, (out / "g").string(), true);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "/f: source ended after " + std::to_string(data.size()) +
                               " bytes, expected " + std::to_string(data.size() + 5));
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(out))
        left.push_back(e.path().filename().string());
      EXPECT_EQ(left, (c.existed ? std::vector<std::string>{"g"} : std::vector<std::string>{}));
      if (c.existed) {
        EXPECT_EQ(read_file(out / "g"), "precious");
      }
    } else {
      auto dst = std::make_shared<MemVfs>(caps_with({&Caps::write_chunk}));
      if (c.existed) dst->add_file("/out/g", "precious");
      // Writes are refused from the third of three windows on, so two windows of data are already
      // in the store when the error comes and have to be cleared away.
      dst->fail_writes_from = 2 * RANGED_WINDOW;
      auto r = copier.copy(local, t.str("src.bin"), dst, "/out/g", true);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), full);
      EXPECT_EQ(dst->content("/out/g"), c.existed ? "precious" : "<missing>");
      // Only the file is undone: the folder /out stays even where it was not there before the
      // copy.
      EXPECT_EQ(dst->paths(), (c.existed ? std::vector<std::string>{"/", "/out", "/out/g"}
                                         : std::vector<std::string>{"/", "/out"}));
    }
  }
}

TEST(VfsCopy, ReplacingAFileWritesTheNewOneAsideFirst) {
  TempDir t;
  auto local = std::make_shared<LocalVfs>();
  write_file(t.path() / "new.txt", "new content");
  {
    // On a store: written under a temporary name, then the old file makes room.
    auto dst = std::make_shared<MemVfs>(caps_with({&Caps::write_chunk}));
    dst->add_file("/docs/g.txt", "old");
    Copier c;
    ASSERT_TRUE(c.copy(local, t.str("new.txt"), dst, "/docs/g.txt", true).has_value());
    EXPECT_EQ(dst->content("/docs/g.txt"), "new content");
    // The single rename brings the finished file from its temporary name to the final one. The
    // list of paths then shows that the temporary name is gone.
    EXPECT_EQ(dst->calls("rename"), 1);
    EXPECT_EQ(dst->paths(), (std::vector<std::string>{"/", "/docs", "/docs/g.txt"}));
  }
  {
    // Locally: renamed into place with the source's permission bits (a private file stays
    // private over a shared one), and a link to a file is written through.
    ::chmod(t.str("new.txt").c_str(), 0600);
    write_file(t.path() / "out/old.txt", "old");
    ::chmod(t.str("out/old.txt").c_str(), 0644);
    // A relative link to the file beside it. The copy is aimed at the link: the file behind it
    // must change, and the link must stay a link.
    fs::create_symlink("old.txt", t.path() / "out/link");
    Copier c;
    ASSERT_TRUE(c.copy(local, t.str("new.txt"), local, t.str("out/link"), true).has_value());
    EXPECT_EQ(read_file(t.path() / "out/old.txt"), "new content");
    EXPECT_TRUE(fs::is_symlink(t.path() / "out/link"));
    struct stat st;
    ASSERT_EQ(::stat(t.str("out/old.txt").c_str(), &st), 0);
    // The bits come from the source (0600) and not from the file it replaces (0644).
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(t.path() / "out"))
      left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"link", "old.txt"}));
  }
}

namespace {

// The plugin's path; the folder comes from a macro that the build has to define.
const std::string TESTPLUG = std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug";

// Sorted, because a directory lists its entries in no fixed order.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The permission bits of the file, following links, or 0 when it cannot be looked up. The tables
// below use that 0 for a file that must be absent.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A store whose download lets another writer create the target before the copy is done.
class RacedDownloadVfs : public MemVfs {
 public:
  using MemVfs::MemVfs;
  // The path that comes into being during the download. It has to be set before the copy starts.
  std::string appears;
  VfsResult<void> download(std::string_view p, std::string_view local_path, std::uint64_t offset,
                           std::uint64_t len) const override {
    // The other writer comes after the bytes have arrived and before the copy gives them their
    // final name. This is the moment at which a check made before the download is no longer true.
    auto r = MemVfs::download(p, local_path, offset, len);
    write_file(appears, "someone else's");
    return r;
  }
};

}  // namespace

// The plugin writes the file by path into a locked temporary beside the target (and here even
// replaces that temporary with a file of its own); only a complete copy takes the name, an
// existing file is replaced only when asked, and a failed or cancelled download leaves the
// folder as it was.
TEST(VfsCopy, DownloadsFromAPluginLandThroughALockedTemporary) {
  TempDir t;
  fs::create_directories(t.path() / "store");
  fs::create_directories(t.path() / "out");
  // The plugin reads this file in its store to learn how to behave. It has to be there before the
  // first request, since the capabilities are asked for right after it.
  write_file(t.path() / "store/.testplug-mode", "local-transfer\n");
  write_file(t.path() / "store/f.txt", "from the plugin");
  write_file(t.path() / "store/broken-f.bin", pattern(4096));
  plugin_host::PluginHosts hosts;
  auto remote = plugin_host::open_plugin_vfs(hosts, TESTPLUG, t.str("store"));
  ASSERT_TRUE(remote->stat("/f.txt").has_value());  // starts the plugin, which tells its caps
  ASSERT_TRUE(remote->caps().local_transfer);
  auto local = std::make_shared<LocalVfs>();
  const fs::path out = t.path() / "out";
  write_file(out / "kept.txt", "old");
  ASSERT_EQ(::chmod((out / "kept.txt").c_str(), 0640), 0);
  // What open() gives a new file: with a umask of 022, 0666 becomes 0644. A new download must have
  // this mode and not the narrower one of a private temporary file.
  const mode_t new_mode = 0666 & ~plimbar::posix::process_umask();

  // The rows share one folder and build on each other. kept.txt has to hold "old" with bits 0640
  // through all refused, failed and cancelled rows, so the row that really replaces it comes last;
  // even then it keeps 0640.
  struct Case {
    const char* name;
    const char* src;
    const char* dst;
    bool replace;
    bool cancel;
    const char* error;    // empty: succeeds
    const char* content;  // of dst afterwards, "<missing>" when absent
    mode_t mode;          // of dst afterwards, 0 when absent
  } cases[] = {
      {"new file", "/f.txt", "new.txt", false, false, "", "from the plugin", new_mode},
      {"existing file kept", "/f.txt", "kept.txt", false, false, "target already exists: ", "old",
       0640},
      {"failed download over an existing file", "/broken-f.bin", "kept.txt", true, false,
       "plugin: download broke off", "old", 0640},
      {"failed download of a new file", "/broken-f.bin", "broken.bin", false, false,
       "plugin: download broke off", "<missing>", 0},
      {"cancelled replacement", "/f.txt", "kept.txt", true, true, "", "old", 0640},
      {"cancelled new file", "/f.txt", "cancelled.txt", false, true, "", "<missing>", 0},
      {"existing file replaced", "/f.txt", "kept.txt", true, false, "", "from the plugin", 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Copier copier;
    // Set before the copy starts, so the cancelled rows do not depend on timing.
    if (c.cancel) copier.cancel.set();
    const fs::path dst = out / c.dst;
    auto r = copier.copy(remote, c.src, local, dst.string(), c.replace);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      // Only the beginning is compared, since a path follows it in some of the messages.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    EXPECT_EQ(fs::exists(dst) ? read_file(dst) : "<missing>", c.content);
    EXPECT_EQ(mode_of(dst), c.mode);
  }
  // Nothing but the copies: no temporary of the copy nor of the plugin stays.
  EXPECT_EQ(sorted_names(out), (std::vector<std::string>{"kept.txt", "new.txt"}));
}

TEST(VfsCopy, ALocalTargetAppearingDuringTheDownloadIsReplacedOnlyWhenAsked) {
  TempDir t;
  auto local = std::make_shared<LocalVfs>();
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "keep");
    const fs::path out = t.path() / (replace ? "replace" : "keep");
    fs::create_directories(out);
    // No target exists when the copy begins, so the first check passes in both rounds. Only the
    // last step, when the file takes its name, can notice the newcomer.
    auto src = std::make_shared<RacedDownloadVfs>(caps_with({&Caps::local_transfer}));
    src->add_file("/f", "copied");
    src->appears = (out / "g").string();
    Copier c;
    auto r = c.copy(src, "/f", local, (out / "g").string(), replace);
    // Finding the name taken must not lead to a second download.
    EXPECT_EQ(src->calls("download"), 1);
    if (replace) {
      EXPECT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(read_file(out / "g"), "copied");
    } else {
      ASSERT_FALSE(r.has_value());
      // The same text as when the target was there from the start, and the other writer's content
      // stays whole.
      EXPECT_EQ(r.error(), "target already exists: " + (out / "g").string());
      EXPECT_EQ(read_file(out / "g"), "someone else's");
    }
    EXPECT_EQ(sorted_names(out), std::vector<std::string>{"g"});
  }
}

// Between two local folders (the way synchronize copies) a file keeps its source's permission
// bits, less set-user-ID, and its time to the nanosecond, a replacement too; from a plugin store
// it takes the time the store lists (whole seconds), and a new file the mode a file made here
// gets while a replaced one keeps its own.
TEST(VfsCopy, LocalCopiesKeepBitsAndTimesAndDownloadsTakeTheListedTime) {
  TempDir t;
  fs::create_directories(t.path() / "store");
  fs::create_directories(t.path() / "out");
  write_file(t.path() / "store/.testplug-mode", "local-transfer\n");
  for (const char* name : {"private", "suid", "newer"})
    write_file(t.path() / "store" / name, name);
  ::chmod(t.str("store/private").c_str(), 0600);
  ::chmod(t.str("store/suid").c_str(), 04755);
  ::chmod(t.str("store/newer").c_str(), 0644);
  // Each file has its own time with its own fraction, so a time from the wrong file, or one cut to
  // whole seconds, would show in the comparison.
  set_mtime(t.path() / "store/private", 1'600'000'000, 111'111'111);
  set_mtime(t.path() / "store/suid", 1'600'000'100, 222'222'222);
  set_mtime(t.path() / "store/newer", 1'600'000'200, 333'333'333);
  write_file(t.path() / "out/replaced", "old");
  ::chmod(t.str("out/replaced").c_str(), 0600);
  write_file(t.path() / "out/downloaded-over", "old");
  ::chmod(t.str("out/downloaded-over").c_str(), 0640);
  auto local = std::make_shared<LocalVfs>();
  plugin_host::PluginHosts hosts;
  auto remote = plugin_host::open_plugin_vfs(hosts, TESTPLUG, t.str("store"));
  ASSERT_TRUE(remote->stat("/private").has_value());
  ASSERT_TRUE(remote->caps().local_transfer);
  // The mode of a new file in the form describe_kept prints, for example "0644" under a umask of
  // 022, so the expected lines hold whatever umask the tests run with.
  char made_here[16];
  std::snprintf(made_here, sizeof made_here, "%04o", 0666 & ~plimbar::posix::process_umask());

  // The two kinds of source treat a replaced file differently: a local copy over a 0600 file
  // brings the source's 0644, while a download over a 0640 file leaves 0640. A time of
  // 1600000000.111111111 survives locally and becomes 1600000000.000000000 from the store.
  struct Case {
    bool from_store;
    const char* src;
    const char* dst;
    bool replace;
    std::string kept;  // describe_kept of the destination
  } cases[] = {
      {false, "private", "private", false, ". f 0600 1600000000.111111111\n"},
      {false, "suid", "suid", false, ". f 0755 1600000100.222222222\n"},
      {false, "newer", "replaced", true, ". f 0644 1600000200.333333333\n"},
      {true, "/private", "downloaded", false,
       std::string(". f ") + made_here + " 1600000000.000000000\n"},
      {true, "/newer", "downloaded-over", true, ". f 0640 1600000200.000000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    Copier copier;
    // Paths in the plugin's store start at its root, so the same file is "/private" there and
    // "store/private" below the temporary folder.
    const std::string src = c.from_store ? std::string(c.src) : t.str("store/") + c.src;
    auto r = copier.copy(c.from_store ? VfsHandle(remote) : VfsHandle(local), src, local,
                         t.str("out/") + c.dst, c.replace);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(describe_kept(t.path() / "out" / c.dst), c.kept);
  }
}

// A download the job gave up on leaves nothing in the target folder, not even later: the
// plugin hangs in it, the job is cancelled (and removes its temporary file), then the hung
// plugin is killed. The host does not run the abandoned download again in a new plugin, which
// would write the whole file anew beside the target.
TEST(VfsCopy, ACancelledDownloadIsNotRedoneWhenItsPluginIsLost) {
  TempDir t;
  fs::create_directories(t.path() / "store");
  fs::create_directories(t.path() / "out");
  write_file(t.path() / "store/.testplug-mode", "download\n");
  write_file(t.path() / "store/data.bin", pattern(MiB));
  plugin_host::PluginHosts hosts;
  auto remote = plugin_host::open_plugin_vfs(hosts, TESTPLUG, t.str("store"));
  ASSERT_TRUE(remote->stat("/data.bin").has_value());
  ASSERT_TRUE(remote->caps().local_transfer);
  auto local = std::make_shared<LocalVfs>();
  // Appears once the plugin hangs and holds its process number, which the test later uses to kill
  // it.
  const fs::path marker = t.path() / "store/.testplug-hung";
  Copier copier;
  // Waiting for the marker makes sure that the download has really begun; an earlier cancel would
  // end the copy without reaching the case under test.
  std::thread stopper([&] {
    while (!fs::exists(marker))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    copier.cancel.set();
  });
  auto r = copier.copy(remote, "/.hang-once/data.bin", local, t.str("out/data.bin"));
  stopper.join();
  // The copy has returned while the plugin still hangs, since it is killed only further down: a
  // cancel does not wait for the call to end.
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(sorted_names(t.path() / "out"), std::vector<std::string>{});
  ::kill(std::stoi(read_file(marker)), SIGKILL);
  // The host serves one request at a time: this one starts when the abandoned one has ended.
  ASSERT_TRUE(remote->stat("/data.bin").has_value());
  // The second look is the one that matters: by now the killed plugin's request has ended and a
  // new one has been answered, so a repeated download would have left its file here.
  EXPECT_EQ(sorted_names(t.path() / "out"), std::vector<std::string>{});
}
