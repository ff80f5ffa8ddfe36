// Drops from other programs, the clipboard's paths and rows dragged between the panels, driven
// message by message through the update step with the manual executor and clock over real
// folders; the copies run through the real job runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "app/app_state.hpp"
#include "app/app_subscription.hpp"
#include "app/jobs.hpp"
#include "app/paste_items.hpp"
#include "app_harness.hpp"
#include "i18n/localizer.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "runtime/executor.hpp"
#include "test_env.hpp"
#include "vfs/results_vfs.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace pm = panel::msg;
using namespace std::chrono_literals;

const std::string ZIPWELL = std::string(PLIMBAR_PLUGIN_DIR) + "/zipwell/zipwell";

using test::read;

// A window state over a left and a right folder 1000 px wide, split in the middle, and a folder
// `src` outside both that drops and pastes come from; its tasks run by hand.
class Drops : public test::AppHarness {
 public:
  fs::path src = dir.path() / "src";
  // How many pastes reached the job queue or the destination check.
  int pastes = 0;

  explicit Drops(float split_ratio = 0.5f, float drawer_height = 168.0f)
      : AppHarness(options(split_ratio, drawer_height)) {
    observe = [this](const AppMessage& m) {
      if (std::holds_alternative<msg::PasteReady>(m) && !std::get<msg::PasteReady>(m).items.empty())
        ++pastes;
    };
  }

  // A drop event of these items, checked on the pool.
  void drop(std::vector<std::string> items) {
    send(msg::FilesDropped{std::move(items)});
    settle();
  }
  std::string in_src(const char* name) const { return (src / name).string(); }
  std::vector<std::string> names(const fs::path& folder) const { return test::listing(folder); }

 private:
  static test::HarnessOptions options(float split_ratio, float drawer_height) {
    test::HarnessOptions o;
    o.folders = {"src"};
    o.window_width = 1000;
    o.split_ratio = split_ratio;
    o.config = [drawer_height](config::Config& c) {
      c.auto_close_progress = false;
      c.queue_panel_height = drawer_height;
    };
    o.prepare = [](test::AppHarness& h) {
      for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        std::ofstream(h.dir.path() / "src" / name) << name;
      std::ofstream(h.left / "l1.txt") << "l1";
      std::ofstream(h.left / "l2.txt") << "l2";
    };
    o.write_first_save = true;
    return o;
  }
};

using Names = std::vector<std::string>;

// Whether the window follows the pointer.
bool tracking(const App& app) {
  for (const auto& s : subscriptions(app, false))
    if (s.kind == Subscription::Kind::PointerTracking) return true;
  return false;
}

TEST(Drop, ABurstOfDropEventsIsOnePasteAndTheNextDropStartsANewList) {
  Drops h;
  h.app.active_side = RIGHT;  // the pointer never moved: drops go to the active side
  h.send(msg::FileHovered{});
  EXPECT_TRUE(tracking(h.app));
  h.drop({h.in_src("a.txt")});
  h.advance(30ms);
  h.drop({h.in_src("b.txt"), h.in_src("missing.txt")});
  h.advance(30ms);
  // The third event's check is slow: the second event's timer falls due while it runs.
  h.send(msg::FilesDropped{{h.in_src("c.txt")}});
  h.advance(79ms);
  EXPECT_EQ(h.pastes, 0);
  EXPECT_EQ(h.app.drop.paths, (Names{h.in_src("a.txt"), h.in_src("b.txt")}));
  h.settle();  // the check is back: its 80 ms start now
  h.advance(79ms);
  EXPECT_EQ(h.pastes, 0);
  EXPECT_TRUE(h.app.drop.file_hover);
  h.advance(1ms);
  h.settle();
  EXPECT_EQ(h.pastes, 1);
  EXPECT_TRUE(h.app.drop.paths.empty());
  EXPECT_FALSE(h.app.drop.file_hover);
  EXPECT_EQ(h.names(h.right), (Names{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(read(h.right / "c.txt"), "c.txt");

  // A fourth event after the paste (and its job's outcome) starts a list of its own.
  h.advance(JOB_OUTCOME_SHOWN);
  h.drop({h.in_src("d.txt")});
  EXPECT_EQ(h.app.drop.paths, Names{h.in_src("d.txt")});
  h.advance(80ms);
  h.settle();
  EXPECT_EQ(h.pastes, 2);
  EXPECT_EQ(h.names(h.right), (Names{"a.txt", "b.txt", "c.txt", "d.txt"}));
}

// "nan" as the split and the drawer height in config.toml counts as absent: the defaults hold,
// and a file dropped under the pointer on the left half lands on the left (a NaN split passed
// the clamp and sent every drop to the right).
TEST(Drop, ANanSplitInTheFileCountsAsAbsentAndDropsFollowThePointer) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Drops h(nan, nan);
  EXPECT_EQ(h.app.split_ratio, 0.5f);
  EXPECT_EQ(h.app.config.split_ratio, 0.5f);
  EXPECT_EQ(h.app.config.queue_panel_height, 168.0f);
  h.app.active_side = RIGHT;
  h.send(msg::FileHovered{});
  h.send(msg::PointerMoved{100, 300});
  h.drop({h.in_src("a.txt")});
  h.advance(80ms);
  h.settle();
  EXPECT_EQ(h.pastes, 1);
  EXPECT_EQ(h.names(h.left), (Names{"a.txt", "l1.txt", "l2.txt"}));
  EXPECT_EQ(h.names(h.right), Names{});
}

TEST(Drop, ADropOfNothingThatExistsChangesNothing) {
  Drops h;
  h.send(msg::FileHovered{});
  h.drop({h.in_src("missing.txt"), std::string("/tmp/\xff\xfe"), "", "relative.txt"});
  h.advance(80ms);
  h.settle();
  EXPECT_EQ(h.pastes, 0);
  EXPECT_TRUE(h.app.drop.file_hover);
  EXPECT_TRUE(h.app.drop.paths.empty());
  EXPECT_FALSE(h.app.jobs.running);
  EXPECT_EQ(h.names(h.right), Names{});
}

// Rows of the left panel (l1.txt and l2.txt marked) dragged: the origin is the first move after
// the click, and the release's place decides.
TEST(Drop, RowDragsCopyOnlyPastTheThresholdAndOntoTheOtherPanel) {
  struct Case {
    const char* what;
    std::pair<float, float> origin, release;
    bool copies;
  };
  const std::vector<Case> cases = {
      {"a move of 6 px", {800, 100}, {806, 100}, false},
      {"a move of 7 px", {800, 100}, {807, 100}, true},
      {"a diagonal move of 5 and 4 px", {800, 100}, {805, 104}, true},
      {"released over its own panel", {100, 100}, {400, 300}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drops h;
    h.app.panel_mut(LEFT).selection.marked = {"l1.txt", "l2.txt"};
    h.send(msg::Panel{LEFT, pm::RowClicked{1}});
    EXPECT_EQ(h.app.drop.row_drag.phase, RowDragPhase::Armed);
    EXPECT_TRUE(tracking(h.app));
    h.send(msg::PointerMoved{c.origin.first, c.origin.second});
    h.send(msg::PointerMoved{c.release.first, c.release.second});
    h.send(msg::PointerReleased{});
    EXPECT_EQ(h.app.drop.row_drag.phase, RowDragPhase::Idle);
    EXPECT_FALSE(tracking(h.app));
    h.settle();
    EXPECT_EQ(h.pastes, c.copies ? 1 : 0);
    EXPECT_EQ(h.names(h.right), c.copies ? (Names{"l1.txt", "l2.txt"}) : Names{});
    // The marks go with the copy only.
    EXPECT_EQ(h.app.panel(LEFT).selection.marked.size(), c.copies ? 0u : 2u);
  }
}

// A click with Shift held marks a range and starts no drag; a release without a move copies
// nothing.
TEST(Drop, ShiftClicksAndClicksWithoutAMoveDragNothing) {
  Drops h;
  h.send(msg::ModifiersChanged{cmd::Modifiers{true, false, false, false}});
  h.send(msg::Panel{LEFT, pm::RowClicked{1}});
  EXPECT_EQ(h.app.drop.row_drag.phase, RowDragPhase::Idle);
  h.send(msg::ModifiersChanged{cmd::Modifiers{}});
  h.send(msg::Panel{LEFT, pm::RowClicked{1}});
  h.send(msg::PointerReleased{});
  h.settle();
  EXPECT_EQ(h.pastes, 0);
  EXPECT_EQ(h.app.drop.row_drag.phase, RowDragPhase::Idle);
}

TEST(Drop, CopyNamesAreFreeNamesBesideTheOriginal) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "report.txt") << "r";
  // A dangling link holds its name as much as a file does.
  ASSERT_EQ(::symlink("nowhere", (d / "report Copy.txt").c_str()), 0);
  std::ofstream(d / "report Copy 2.txt") << "2";

  i18n::Localizer polish{i18n::build_bundle("en", i18n::english_catalogue()),
                         i18n::build_bundle("pl", i18n::polish_catalogue()), true};
  const std::string kopia = polish.lookup("copy-suffix", {});
  polish.use_polish = false;
  const std::string english = polish.lookup("copy-suffix", {});
  ASSERT_EQ(english, "Copy");
  ASSERT_EQ(kopia, "kopia");
  struct Case {
    const char* name;
    std::string suffix;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"report.txt", english, "report Copy 3.txt"}, {"notes.txt", english, "notes Copy.txt"},
      {".profile", english, ".profile Copy"},       {"a.tar.gz", english, "a.tar Copy.gz"},
      {"Makefile", english, "Makefile Copy"},       {"report.txt", kopia, "report kopia.txt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(copy_name(d.string(), c.name, c.suffix), c.expected) << c.name;
}

// Ctrl+V asks the window for the clipboard; its text's existing absolute paths are pasted into
// the active folder. A file from that folder gets a "Copy" name, a name already there is asked
// about and not overwritten.
TEST(Drop, ClipboardPathsArePastedIntoTheActiveFolder) {
  Drops h;
  std::ofstream(h.src / "l2.txt") << "from src";
  h.send(msg::KeyPressed{char32_t{U'v'}, cmd::Modifiers{false, true, false, false}, false});
  ASSERT_EQ(h.app.window_requests.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<request::ReadClipboard>(h.app.window_requests[0]));
  h.app.window_requests.clear();

  h.send(msg::ClipboardText{std::nullopt});
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  const std::string text = "  " + (h.left / "l1.txt").string() + "\r\n\nrelative.txt\n" +
                           h.in_src("missing.txt") + "\n" + h.in_src("a.txt") + "\t\n" +
                           h.in_src("l2.txt");
  h.send(msg::ClipboardText{text});
  h.settle();
  EXPECT_EQ(h.pastes, 1);
  // The name already there is asked about first; skipping it copies the others.
  ASSERT_TRUE(h.app.dialogs.current);
  const auto* conflict = std::get_if<ConflictDialog>(&*h.app.dialogs.current);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->target, (h.left / "l2.txt").string());
  h.send(msg::Dialog{dmsg::ConflictChoice{conflict_choice::SKIP}});
  h.settle();
  EXPECT_EQ(h.names(h.left), (Names{"a.txt", "l1 Copy.txt", "l1.txt", "l2.txt"}));
  EXPECT_EQ(read(h.left / "l1 Copy.txt"), "l1");
  EXPECT_EQ(read(h.left / "l2.txt"), "l2");
}

// A local paste's destinations are looked at on the pool with its items; the update step only
// reads the flags. Items without flags are looked at on the spot.
TEST(Drop, LocalPastesLookAtTheirDestinationsOnThePool) {
  Drops h;
  std::ofstream(h.right / "b.txt") << "old b";
  AppTask paste = h.app.paste_paths(h.app.local_vfs, {h.in_src("a.txt"), h.in_src("b.txt")}, RIGHT);
  ASSERT_EQ(paste.kind(), AppTask::Kind::Blocking);
  AppMessage ready = paste.job()();
  ASSERT_TRUE(std::holds_alternative<msg::PasteReady>(ready));
  msg::PasteReady unflagged = std::get<msg::PasteReady>(ready);
  EXPECT_EQ(unflagged.exists, (std::vector<bool>{false, true}));
  unflagged.exists.clear();
  // The existing destination is asked about; the free one waits for the answer.
  h.send(std::move(ready));
  const auto* conflict = h.dialog_as<ConflictDialog>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->target, (h.right / "b.txt").string());
  EXPECT_FALSE(h.app.jobs.running);
  h.send(msg::Dialog{dmsg::ConflictChoice{conflict_choice::CANCEL}});
  h.send(std::move(unflagged));
  conflict = h.dialog_as<ConflictDialog>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->target, (h.right / "b.txt").string());
  h.send(msg::Dialog{dmsg::ConflictChoice{conflict_choice::SKIP}});
  h.settle();
  EXPECT_EQ(read(h.right / "a.txt"), "a.txt");
  EXPECT_EQ(read(h.right / "b.txt"), "old b");
}

plugin_host::PluginTimeouts timeouts() {
  plugin_host::PluginTimeouts t;
  t.spawn = t.hello = t.quick = t.slow = 30s;
  t.close_grace = 300ms;
  return t;
}

// Copies whose two ends both hold local paths go to the queue at once; any other pair goes
// through the destination check first.
TEST(Drop, LocalPairsQueueAtOnceAndArchivesAreCheckedFirst) {
  Drops h;
  const fs::path zip_src = h.dir.path() / "zip";
  fs::create_directories(zip_src);
  std::ofstream(zip_src / "m.txt") << "m";
  const fs::path archive = h.dir.path() / "store.zip";
  ASSERT_EQ(
      std::system(
          ("cd '" + zip_src.string() + "' && zip -q '" + archive.string() + "' m.txt").c_str()),
      0);
  plugin_host::PluginHosts hosts(timeouts());
  auto zip = plugin_host::open_plugin_vfs(hosts, ZIPWELL, archive.string());
  const auto search = std::make_shared<vfs::ResultsVfs>(Names{h.in_src("a.txt")}, "search");
  const auto trash = std::make_shared<vfs::ResultsVfs>(Names{h.in_src("b.txt")}, "trash");
  struct Case {
    const char* what;
    plugin_host::VfsHandle from;
    std::string path;
    bool into_archive;
    bool local;
  };
  const std::vector<Case> cases = {
      {"search results to a folder", search, h.in_src("a.txt"), false, true},
      {"trash to a folder", trash, h.in_src("b.txt"), false, true},
      {"a folder to an archive", h.app.local_vfs, h.in_src("c.txt"), true, false},
      {"an archive to a folder", zip, "/m.txt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& right = h.app.panel_mut(RIGHT);
    right.vfs = c.into_archive ? zip : h.app.local_vfs;
    right.path = c.into_archive ? "/" : h.right.string();
    AppTask paste = h.app.paste_paths(c.from, {c.path}, RIGHT);
    ASSERT_EQ(paste.kind(), AppTask::Kind::Blocking);
    AppMessage ready = paste.job()();
    ASSERT_TRUE(std::holds_alternative<msg::PasteReady>(ready));
    EXPECT_EQ(std::get<msg::PasteReady>(ready).local, c.local);
    AppTask next = h.update(std::move(ready));
    EXPECT_EQ(next.kind(), c.local ? AppTask::Kind::Stream : AppTask::Kind::Blocking);
    h.exec.run(std::move(next));
    h.settle();
    h.advance(JOB_OUTCOME_SHOWN);  // the slot is free for the next case's job
  }
  EXPECT_EQ(h.names(h.right), (Names{"a.txt", "b.txt", "m.txt"}));
  EXPECT_EQ(read(h.right / "m.txt"), "m");
  auto members = zip->list_dir("/");
  ASSERT_TRUE(members);
  Names inside;
  for (const auto& e : *members)
    inside.push_back(e.name);
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (Names{"c.txt", "m.txt"}));
  h.app.panel_mut(RIGHT).vfs = h.app.local_vfs;
  zip.reset();
  hosts.shutdown_all_plugins();
}

}  // namespace
}  // namespace plimbar::app
