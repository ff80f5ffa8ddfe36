// Folder-change throttling, the drive list, mount and eject, the trash, the watchers and the
// drive bar's entries, over real folders and real inotify.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/app_subscription.hpp"
#include "app/drive_bar.hpp"
#include "app/watch.hpp"
#include "app_harness.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "runtime/executor.hpp"
#include "test_env.hpp"
#include "util/child_process.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs/trash.hpp"

// Declared at global scope, since inside the namespaces below it would name another variable.
// UdisksFixture::start passes it to posix_spawnp, so a started service inherits what ScopedEnv has
// set by then.
extern char** environ;

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::touch;

const std::string ZIPWELL = std::string(PLIMBAR_PLUGIN_DIR) + "/zipwell/zipwell";

// The application on a clock that moves only when a test advances it. `debounce` is the throttle
// window in seconds; 0 makes each change reload at once.
class Harness : public test::AppHarness {
 public:
  explicit Harness(std::uint64_t debounce = 10) : AppHarness(options(debounce)) {}

 private:
  // Static because it runs to build the base class's argument, before this object exists.
  // `debounce` is captured by value since the callback is called after this function has returned.
  static test::HarnessOptions options(std::uint64_t debounce) {
    test::HarnessOptions o;
    o.prepare = [](test::AppHarness& h) {
      // With this variable unset the home trash falls back to .local/share/Trash under the home
      // folder, which is the path the trash tests check.
      h.env.set("XDG_DATA_HOME", std::nullopt);
      fs::create_directories(h.left / "alpha");
    };
    o.config = [debounce](config::Config& c) { c.watch_debounce_secs = debounce; };
    o.before_start = [](test::AppHarness& h) {
      // The throttle reads this clock, so its windows open and close with exec.advance() and not
      // with the real time that the tests spend sleeping.
      h.app.now = [&h] { return std::chrono::steady_clock::time_point(h.clock.now()); };
      h.app.saver.reset();  // no configuration saves among the jobs counted here
    };
    return o;
  }
};

// Reload times (in whole seconds) of a side fed FsChanged at `events` (seconds), over 30 s.
std::vector<int> reload_times(std::uint64_t debounce, const std::vector<int>& events) {
  // Steps through 30 s in 301 ticks of a tenth of a second. In each tick due timers run first,
  // then the events of that whole second, then started reloads are noted. With a window of 10 and
  // events {0, 2, 5}, the event at 0 starts a job at once, the one at 2 arms a timer, the one at 5
  // adds nothing, and the timer fires at tick 100, which gives {0, 10}.
  Harness h(debounce);
  std::vector<int> reloads;
  for (int tenth = 0; tenth <= 300; ++tenth) {
    if (tenth > 0)
      for (auto& m : h.exec.advance(100ms))
        h.exec.run(h.app.update(std::move(m)));
    if (tenth % 10 == 0)
      for (int e : events)
        if (e == tenth / 10) h.send(msg::FsChanged{LEFT});
    // A job left pending here is a reload begun in this tick. It is finished at once, otherwise
    // the next tick would find it still pending and note it a second time.
    if (h.exec.pending_jobs() > 0) {
      reloads.push_back(tenth / 10);
      h.settle();
    }
  }
  return reloads;
}

TEST(Throttle, FirstChangeAtOnceThenOneTrailingReloadPerWindow) {
  struct Case {
    std::uint64_t debounce;
    std::vector<int> events;
    std::vector<int> reloads;
  };
  // In the second case the change at 12 falls into the window opened by the trailing reload at 10,
  // so it waits until 20. In the fourth, the change at 10 comes just as the window ends with
  // nothing waiting, so it reloads immediately. In the last, three changes in one tick give one
  // reload at once and one trailing.
  for (const Case& c : std::vector<Case>{
           {10, {0, 2, 5}, {0, 10}},
           {10, {0, 2, 5, 12}, {0, 10, 20}},
           {10, {0, 1, 2}, {0, 10}},
           {10, {0, 10, 25}, {0, 10, 25}},
           {0, {0, 3, 4}, {0, 3, 4}},
           {1, {0, 0, 0}, {0, 1}},
       }) {
    EXPECT_EQ(reload_times(c.debounce, c.events), c.reloads) << c.debounce;
  }
}

TEST(Throttle, LateTimerOfAnOldGenerationIsIgnored) {
  // The first change reloads without a timer; the second, inside the window, arms the timer of
  // generation 1. Generation 0 is therefore stale for the left side, and the right side has no
  // timer waiting. Only the exact match starts a reload, and it clears the pending state, so the
  // same message sent again does nothing.
  Harness h;
  h.send(msg::FsChanged{LEFT});
  h.settle();
  h.send(msg::FsChanged{LEFT});
  ASSERT_EQ(h.exec.pending_timers(), 1u);
  EXPECT_TRUE(h.app.update(msg::FsRefreshDue{LEFT, 0}).is_none());
  EXPECT_TRUE(h.app.update(msg::FsRefreshDue{RIGHT, 1}).is_none());
  EXPECT_FALSE(h.app.update(msg::FsRefreshDue{LEFT, 1}).is_none());
  EXPECT_TRUE(h.app.update(msg::FsRefreshDue{LEFT, 1}).is_none());  // no longer pending
}

// Takes the name, the device and the mount point in that order; a missing mount point means the
// drive is not mounted. The last argument defaults to true, and false gives a drive whose bar
// entry has no action half.
drives::Drive drive(std::string name, std::optional<std::string> dev, std::optional<std::string> at,
                    bool rm = true) {
  return drives::Drive{std::move(name), std::move(dev), std::move(at), rm};
}

TEST(Drives, OlderListsAreDropped) {
  Harness h;
  h.send(msg::DrivesChanged{});
  h.send(msg::DrivesChanged{});
  ASSERT_EQ(h.exec.pending_jobs(), 2u);
  // Each DrivesChanged takes the next sequence number, so the two queued refreshes hold the last
  // two. The list of the second is delivered first, and the first one's two entries must then not
  // replace it.
  const std::uint64_t first = h.app.drives.sequence - 1, second = h.app.drives.sequence;
  h.send(msg::DrivesListed{{drive("/", std::nullopt, "/", false)}, second});
  // The slower, older refresh still shows a drive that has gone since.
  h.send(msg::DrivesListed{{drive("/", std::nullopt, "/", false), drive("OLD", "/dev/sdz1", "/x")},
                           first});
  EXPECT_EQ(h.app.drives.list.size(), 1u);
  // A real refresh delivers a list whose first entry is the root.
  auto out = h.exec.run_job(0);
  ASSERT_EQ(out.size(), 1u);
  const auto& listed = std::get<msg::DrivesListed>(out[0]);
  EXPECT_EQ(listed.sequence, first);
  ASSERT_FALSE(listed.drives.empty());
  EXPECT_EQ(listed.drives.front().mount_point, "/");
}

TEST(Drives, MountNavigatesAndOneActionAtATime) {
  Harness h;
  const fs::path stick = h.dir.path() / "media" / "STICK";
  fs::create_directories(stick);
  // The action's own job (the real udisksctl) is not run here.
  runtime::ManualExecutor<AppMessage> actions{h.clock};
  // The task goes to its own executor, where its job stays queued. The harness's executor is left
  // with just the jobs that the finished action starts below.
  actions.run(h.app.update(msg::MountDrive{"/dev/sdb1", RIGHT}));
  EXPECT_EQ(h.app.drives.action_device, "/dev/sdb1");
  EXPECT_EQ(actions.pending_jobs(), 1u);
  // Further requests while it runs are dropped without a word.
  EXPECT_TRUE(h.app.update(msg::MountDrive{"/dev/sdc1", LEFT}).is_none());
  EXPECT_TRUE(h.app.update(msg::EjectDrive{"/dev/sdb1"}).is_none());
  EXPECT_FALSE(h.app.dialogs.current);
  // The outcome holds the mount path, so the panel can navigate without waiting for a drive list.
  // Finishing also clears the action's device, which is what lets the next request in.
  h.send(msg::DriveActionDone{std::string(stick.string()), "/dev/sdb1", RIGHT, false});
  EXPECT_FALSE(h.app.drives.action_device);
  // The messages this job returns are discarded, so the drives of the machine running the test
  // never reach the application. settle() then completes the navigation.
  h.exec.run_job(0);  // the drive refresh
  h.settle();
  EXPECT_EQ(h.app.panel(RIGHT).path, stick.string());
  // The next request is accepted again.
  EXPECT_FALSE(h.app.update(msg::EjectDrive{"/dev/sdb1"}).is_none());
}

TEST(Drives, PendingMountIsConsumedOnlyByALaterList) {
  Harness h;
  const fs::path stick = h.dir.path() / "media" / "CAM";
  fs::create_directories(stick);
  // Holds the refresh jobs without running them. The test delivers hand-made lists with the
  // matching sequence numbers instead, which fixes the order of arrival.
  runtime::ManualExecutor<AppMessage> refreshes{h.clock};
  refreshes.run(h.app.update(msg::DrivesChanged{}));  // started before the mount ended
  const std::uint64_t before = h.app.drives.sequence;
  h.app.drives.action_device = "/dev/sdc1";
  // The mount succeeded but gave no path, so the mount is remembered and a new refresh is started.
  // Only a list numbered from that refresh on can be relied on to show where the drive was
  // mounted.
  refreshes.run(h.app.update(msg::DriveActionDone{std::nullopt, "/dev/sdc1", LEFT, false}));
  ASSERT_TRUE(h.app.drives.pending_mount);
  const std::uint64_t after = h.app.drives.sequence;
  ASSERT_GT(after, before);
  const std::vector<drives::Drive> shown{drive("/", std::nullopt, "/", false),
                                         drive("CAM", "/dev/sdc1", stick.string())};
  // This refresh began before the mount ended and shows the device without a mount point. Taking
  // it as the answer would lose the navigation, so the pending mount has to survive it.
  h.send(msg::DrivesListed{{drive("/", std::nullopt, "/", false), drive("CAM", "/dev/sdc1", {})},
                           before});
  EXPECT_TRUE(h.app.drives.pending_mount);
  h.send(msg::DrivesListed{shown, after});
  EXPECT_FALSE(h.app.drives.pending_mount);
  h.settle();
  EXPECT_EQ(h.app.panel(LEFT).path, stick.string());
  // The panel is moved away first, so that a second navigation caused by the repeated list would
  // show as a pending job.
  h.send(msg::Panel{LEFT, panel::msg::NavigateLocal{h.left.string()}});
  h.settle();
  h.send(msg::DrivesListed{shown, after});
  EXPECT_EQ(h.exec.pending_jobs(), 0u);  // consumed once, never later
}

TEST(Drives, FailuresShowTheToolsMessage) {
  for (bool eject : {false, true}) {
    Harness h;
    // The message below names this same device, as it would after a running action. Both kinds of
    // failure must clear it, or later mount and eject requests would go on being refused.
    h.app.drives.action_device = "/dev/sdb1";
    h.send(msg::DriveActionDone{plimbar::unexpected(std::string("busy\n(exit status: 1)")),
                                "/dev/sdb1", LEFT, eject});
    ASSERT_TRUE(h.app.dialogs.current);
    const auto& alert = std::get<AlertDialog>(*h.app.dialogs.current);
    EXPECT_EQ(alert.title, eject ? "Eject failed" : "Mount failed");
    EXPECT_EQ(alert.body, "busy\n(exit status: 1)");
    EXPECT_FALSE(h.app.drives.action_device);
    EXPECT_FALSE(h.app.drives.pending_mount);
    EXPECT_EQ(h.exec.pending_jobs(), 1u);  // the list is re-read whatever happened
  }
}

TEST(Drives, AListReloadsOnlyPanelsWhoseFolderIsGone) {
  Harness h;
  fs::remove_all(h.left);
  h.send(msg::DrivesListed{{drive("/", std::nullopt, "/", false)}, 1});
  // One job and not two: the right folder still exists, so only the left panel reloads. That job
  // has not run yet, which is why the left side is still reported as missing its folder.
  EXPECT_EQ(h.exec.pending_jobs(), 1u);
  EXPECT_EQ(h.app.sides_with_missing_folder(), std::vector<Side>{LEFT});
}

TEST(Trash, OpenTrashCreatesPrivateFoldersAndLists) {
  Harness h;
  const fs::path trash = h.dir.path() / ".local" / "share" / "Trash";
  h.send(msg::OpenTrash{RIGHT});
  // Checked before settle(), so the folders have to be created by the update step itself and not
  // by the listing job. The mask strips the file type from st_mode and leaves the permission bits.
  for (const auto* sub : {"files", "info"}) {
    struct stat st {};
    ASSERT_EQ(::stat((trash / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  h.settle();
  EXPECT_EQ(h.app.panel(RIGHT).vfs->scheme(), "trash");
}

// A home trash the user cannot read gives the alert; the trash folders of mounted drives are
// not looked into, so a readable one on a drive does not open a listing either. Run as an
// unprivileged user in a child.
TEST(Trash, UnreadableTrashAlertsOnlyWhenNothingWasFound) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  constexpr uid_t NOBODY = 65534;
  Harness h;
  const fs::path home = h.dir.path();
  const fs::path trash = home / ".local" / "share" / "Trash";
  fs::create_directories(trash / "files");
  fs::create_directories(trash / "info");
  ::chmod(trash.c_str(), 0755);
  ::chmod((trash / "files").c_str(), 0700);  // root's: unreadable for the user below
  // Opens the way from .local/share up to and including the home folder, so that the other user
  // gets as far as the trash and is refused at its `files` folder, not earlier on the path.
  for (fs::path p = trash.parent_path(); p != home.parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  const fs::path mnt = home / "mnt", other = mnt / (".Trash-" + std::to_string(NOBODY));
  fs::create_directories(other / "files");
  fs::create_directories(other / "info");
  touch(other / "files" / "kept.txt");
  // The per-mount trash folders are those of the home folder's owner.
  for (const fs::path& p :
       {home, mnt, other, other / "files", other / "info", other / "files" / "kept.txt"})
    ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
  // Giving up root cannot be undone, so it happens in a child. A failed assertion there would not
  // reach the parent's test result; each step has its own exit code instead, and _exit keeps the
  // child from running destructors that would delete the parent's folders.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to be changed first: once the user is no longer root, the process may not
    // change its group.
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(10);
    h.app.drives.list = {drives::Drive{"/", std::nullopt, "/", false}};
    h.send(msg::OpenTrash{LEFT});
    h.settle();
    const auto* alert =
        h.app.dialogs.current ? std::get_if<AlertDialog>(&*h.app.dialogs.current) : nullptr;
    if (!alert || alert->title != "Trash is not accessible") _exit(11);
    if (alert->body != "Reading the trash directories was not permitted.") _exit(12);
    // The first alert is removed so that the check below can succeed only with an alert raised by
    // the second request.
    h.app.dialogs.current.reset();
    // Now a drive with a readable trash holding kept.txt is in the list. The same alert must
    // appear and the panel must stay on local files, since that folder is not consulted.
    h.app.drives.list.push_back(drives::Drive{"mnt", std::nullopt, mnt.string(), false});
    h.send(msg::OpenTrash{LEFT});
    h.settle();
    alert = h.app.dialogs.current ? std::get_if<AlertDialog>(&*h.app.dialogs.current) : nullptr;
    if (!alert || alert->title != "Trash is not accessible") _exit(13);
    if (h.app.panel(LEFT).vfs->scheme() != "file") _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status);
}

// The trash opened from a panel inside a ZIP is listed off the GUI thread; an answer that
// comes after the user moved on is dropped; Enter on an item goes to the trash folder on the
// local disk with the cursor on the item (not to that path inside the archive).
TEST(Trash, ListedInTheBackgroundAndEnterFromAnArchiveGoesToTheLocalFolder) {
  Harness h;
  const fs::path files = vfs::home_trash_files_dir();
  fs::create_directories(files);
  touch(files / "old.txt", "old");
  const fs::path zip = h.left / "a.zip";
  ASSERT_TRUE(test::capture("python3 -c \"import zipfile,sys; "
                            "zipfile.ZipFile(sys.argv[1],'w').writestr('inner.txt','x')\" '" +
                            zip.string() + "'")
                  .second);
  auto inner = plugin_host::open_plugin_vfs(*h.app.plugins.hosts, ZIPWELL, zip.string());
  // Puts the panel inside the archive through the plugin's file system. The later checks compare
  // the object's address with `inner`, which shows whether the panel still uses this very
  // instance.
  h.run(panel_task(h.app.panel_mut(LEFT).begin_vfs_listing(inner, "a.zip"), LEFT));
  h.settle();
  ASSERT_EQ(h.app.panel(LEFT).vfs.get(), inner.get());

  // Overtaken: the listing answers after a move inside the archive and is dropped.
  h.send(msg::OpenTrash{LEFT});
  EXPECT_EQ(h.app.panel(LEFT).vfs.get(), inner.get());
  // Starts a newer listing before the trash listing has run. settle() then completes both, and the
  // trash answer must neither replace the archive nor raise an alert.
  h.send(msg::Panel{LEFT, panel::msg::NavigateTo{"/"}});
  h.settle();
  EXPECT_EQ(h.app.panel(LEFT).vfs.get(), inner.get());
  EXPECT_FALSE(h.app.dialogs.current);

  // Read when the job runs, not by the update step: an item trashed in between is listed.
  h.send(msg::OpenTrash{LEFT});
  touch(files / "new.txt", "new");
  h.settle();
  ASSERT_EQ(h.app.panel(LEFT).vfs->scheme(), "trash");
  std::vector<std::string> listed;
  for (const auto& e : h.app.panel(LEFT).entries)
    listed.push_back(e.name);
  // Entries in the trash listing are named by their full path, which is also what the cursor is
  // placed on below. After Activate the panel shows the plain file name.
  EXPECT_EQ(listed,
            (std::vector<std::string>{(files / "new.txt").string(), (files / "old.txt").string()}));
  h.cursor_to(LEFT, (files / "old.txt").string());
  h.send(msg::Panel{LEFT, panel::msg::Activate{}});
  h.settle();
  const auto& p = h.app.panel(LEFT);
  EXPECT_EQ(p.vfs->scheme(), "file");
  EXPECT_EQ(p.path, files.string());
  // No enclosing archive is left on the panel, so the path was opened on the local disk and not
  // looked up inside the ZIP.
  EXPECT_TRUE(p.stores.nested.empty());
  EXPECT_FALSE(p.error) << *p.error;
  EXPECT_EQ(p.cursor_entry_name(), "old.txt");
  h.app.plugins.hosts->shutdown_all_plugins();
}

TEST(Subscriptions, DriveWatcherAlwaysFolderWatcherPerLocalSide) {
  Harness h;
  // A folder watcher's identity holds the side's number and the path, so both sides get their own
  // and a panel that changes folder gets a different one.
  std::vector<std::string> ids;
  for (const auto& s : subscriptions(h.app, false))
    ids.push_back(s.identity());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "drives"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "watch:0:" + h.left.string()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "watch:1:" + h.right.string()), ids.end());
}

// Watchers ---------------------------------------------------------------------------------

// Waits until `count` stops changing for `quiet`, at most `limit`.
int settled(const std::atomic<int>& count, std::chrono::milliseconds quiet = 400ms) {
  int last = count.load();
  auto still_since = std::chrono::steady_clock::now();
  const auto end = still_since + 5s;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    const int now = count.load();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since >= quiet) {
      break;
    }
  }
  return last;
}

// The samples fix where a name must end: a whole disk needs a letter after `sd`, an optical drive
// a digit after `sr`, and a partition suffix `p` needs digits. So mmcblk0p1 is accepted while
// mmcblk0p and mmcblk0boot0 are not.
TEST(Watch, BlockDeviceNames) {
  for (const char* yes :
       {"sda", "vdb", "sdaa", "sdb1", "sdab12", "sdz9", "vdaa", "sr0", "sr10", "mmcblk0",
        "mmcblk0p1", "mmcblk1p12", "nvme0n1", "nvme0n1p2", "nvme10n2p3"})
    EXPECT_TRUE(watch::is_block_device_name(yes)) << yes;
  for (const char* no :
       {"sdA", "sd", "sda1x", "sr", "mmcblk0boot0", "mmcblk0rpmb", "nvme0", "nvme-fabrics", "loop0",
        "dm-0", "ttyS0", "mmcblkp1", "nvmen1", "mmcblk0p"})
    EXPECT_FALSE(watch::is_block_device_name(no)) << no;
}

TEST(Watch, FolderWatcherCountsContentChangesOnly) {
  testing::TempDir dir;
  const fs::path f = dir.path() / "a.txt";
  touch(f);
  std::atomic<int> count{0};
  // The callback runs while the test thread sleeps in settled(), so the counter has to be atomic,
  // and it is declared before the watcher in order to outlive it.
  watch::FolderWatcher w(dir.path().string(), [&] { ++count; });
  ASSERT_TRUE(w.watching());
  struct Step {
    const char* name;
    std::function<void()> act;
    bool counts;
  };
  const std::vector<Step> steps{
      {"chmod", [&] { fs::permissions(f, fs::perms::owner_read); }, false},
      // As `touch` does: both times set to now.
      {"touch", [&] { ::utimensat(AT_FDCWD, f.c_str(), nullptr, 0); }, false},
      {"read",
       [&] {
         std::ifstream in(f);
         std::string s;
         in >> s;
       },
       false},
      {"write", [&] { std::ofstream(f, std::ios::app) << "more"; }, true},
      {"create", [&] { touch(dir.path() / "b.txt"); }, true},
      {"rename", [&] { fs::rename(dir.path() / "b.txt", dir.path() / "c.txt"); }, true},
      {"delete", [&] { fs::remove(dir.path() / "c.txt"); }, true},
      {"sub-folder content", [&] {}, false},
  };
  // Creating the folder is itself a change of the watched one. Its report is waited for here so
  // that it is not counted against the first step.
  fs::create_directory(dir.path() / "sub");
  settled(count);
  for (const auto& step : steps) {
    const int before = count.load();
    step.act();
    // Waiting for quiet after each step keeps its late events out of the next step's result. The
    // check asks only whether the count grew, because one step can cause several events.
    const int after = settled(count);
    EXPECT_EQ(after > before, step.counts) << step.name;
  }
  const int before = count.load();
  touch(dir.path() / "sub" / "deep.txt");  // not recursive
  EXPECT_EQ(settled(count), before);
}

// Files made in a burst are read in a few batches, one call each, not in a call per file: the
// events gather between reads.
TEST(Watch, ABurstOfFilesGivesFewCalls) {
  testing::TempDir dir;
  std::atomic<int> count{0};
  watch::FolderWatcher w(dir.path().string(), [&] { ++count; });
  ASSERT_TRUE(w.watching());
  constexpr int N = 3000;
  for (int i = 0; i < N; ++i)
    std::ofstream(dir.path() / ("f" + std::to_string(i))) << i;
  // The upper limit is 300 calls for 3000 files. The exact number depends on timing, so only a
  // large reduction is required, while at least one call proves that the burst was noticed.
  const int calls = settled(count);
  EXPECT_GE(calls, 1);
  EXPECT_LT(calls, N / 10);
}

// The names of a listing's entries, sorted.
std::vector<std::string> sorted_names(const auto& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The names a panel shows, sorted.
std::vector<std::string> shown(const panel::PanelState& p) {
  return sorted_names(p.entries);
}

// A watcher that pauses after a report stays silent until its own folder is listed; that
// listing holds what changed meanwhile, and from then on changes are reported again.
TEST(Watch, PausedWatcherWatchesAgainOnceItsFolderIsListed) {
  testing::TempDir dir, other;
  std::atomic<int> count{0};
  watch::FolderWatcher w(
      dir.path().string(), [&] { ++count; }, watch::AfterReport::PauseUntilListed);
  ASSERT_TRUE(w.watching());
  touch(dir.path() / "a");
  EXPECT_EQ(settled(count), 1);
  touch(dir.path() / "b");
  // Listing an unrelated folder must not wake the watcher. The test never tells the watcher about
  // a listing; LocalVfs::list_dir on the watched path is what ends the pause.
  ASSERT_TRUE(vfs::LocalVfs().list_dir(other.path().string()).has_value());
  EXPECT_EQ(settled(count), 1) << "paused until its own folder is listed";
  // This listing holds `b`, created during the pause and never reported. That is why a pause loses
  // nothing: whatever went unreported is in the listing that ends it.
  auto listed = vfs::LocalVfs().list_dir(dir.path().string());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(sorted_names(*listed), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(settled(count), 1) << "watching again is no change";
  std::ofstream(dir.path() / "a", std::ios::app) << "more";
  EXPECT_EQ(settled(count), 2);
}

// The program's road with real parts: the watcher pausing after each report, each report
// handed over as FsChanged, the throttle, and the panel's listings of the real folder. A file
// made while the watch is paused before a reload, and one made between two reloads, both show.
TEST(Watch, NoChangeIsLostWhileTheWatchIsPaused) {
  Harness h;  // a window of 10 s
  h.settle();
  std::atomic<int> reports{0};
  watch::FolderWatcher w(
      h.left.string(), [&] { ++reports; }, watch::AfterReport::PauseUntilListed);
  ASSERT_TRUE(w.watching());
  int handed = 0;
  // Sends one FsChanged for each report not yet passed on, from the test's thread and not from the
  // watcher's callback. The waiting takes real time, but the application's clock stands still, so
  // the throttle window does not run out meanwhile.
  auto hand_over = [&] {
    for (const int now = settled(reports); handed < now; ++handed)
      h.send(msg::FsChanged{LEFT});
  };
  touch(h.left / "one.txt");
  hand_over();
  ASSERT_EQ(h.exec.pending_jobs(), 1u) << "the first change lists at once";
  // The reload is queued but has not read the folder yet, and the watch is paused. No report comes
  // for this file; it shows because the job lists the folder only in settle().
  touch(h.left / "two.txt");
  h.settle();
  EXPECT_EQ(shown(h.app.panel(LEFT)), (std::vector<std::string>{"alpha", "one.txt", "two.txt"}));

  touch(h.left / "three.txt");
  hand_over();
  ASSERT_EQ(h.exec.pending_jobs(), 0u) << "a trailing reload at the end of the window";
  // The report for three.txt has paused the watch, so this call of hand_over finds nothing new to
  // send. The trailing reload, started by the timer when the clock moves 10 s, picks up both
  // files.
  touch(h.left / "four.txt");
  hand_over();
  for (auto& m : h.exec.advance(10s))
    h.exec.run(h.app.update(std::move(m)));
  h.settle();
  EXPECT_EQ(shown(h.app.panel(LEFT)),
            (std::vector<std::string>{"alpha", "four.txt", "one.txt", "three.txt", "two.txt"}));
  EXPECT_EQ(reports.load(), 2) << "one report per reload";

  touch(h.left / "five.txt");
  EXPECT_EQ(settled(reports), 3) << "the trailing reload watches again";
}

TEST(Watch, MissingFolderStaysSilent) {
  testing::TempDir dir;
  std::atomic<int> count{0};
  watch::FolderWatcher w((dir.path() / "gone").string(), [&] { ++count; });
  EXPECT_FALSE(w.watching());
  // The watcher does not try again: one built on a missing path stays without a watch even when
  // that folder appears later.
  fs::create_directory(dir.path() / "gone");
  touch(dir.path() / "gone" / "x");
  EXPECT_EQ(settled(count), 0);
}

TEST(Watch, DeviceBurstGivesOneMessage) {
  testing::TempDir dir;
  const fs::path dev = dir.path() / "dev";
  fs::create_directory(dev);
  touch(dir.path() / "mounts");  // a plain file: never signals a mount change
  std::atomic<int> count{0};
  {
    watch::DriveWatcher w([&] { ++count; }, dev.string(), (dir.path() / "mounts").string());
    for (const char* name : {"loop0", "sdA", "dm-0"})
      touch(dev / name);
    // These names are not block devices, so neither creating nor removing them may notify. The
    // quiet time is longer here than the default because the drive watcher gathers a burst before
    // it reports.
    EXPECT_EQ(settled(count, 600ms), 0);
    fs::remove(dev / "loop0");
    EXPECT_EQ(settled(count, 600ms), 0);
    for (const char* name : {"sdb", "sdb1", "sdb2"})
      touch(dev / name);
    // Three block devices appear together, as when a partitioned disk is plugged in, and have to
    // give one call. The removal of a single partition below gives the next.
    EXPECT_EQ(settled(count, 600ms), 1);
    fs::permissions(dev / "sdb", fs::perms::owner_read);  // attributes do not count
    EXPECT_EQ(settled(count, 600ms), 1);
    fs::remove(dev / "sdb1");
    EXPECT_EQ(settled(count, 600ms), 2);
  }
  // Dropped: silent.
  touch(dev / "sdc");
  EXPECT_EQ(settled(count, 400ms), 2);
}

// A tmpfs mount and unmount in a mount namespace of a child's own, so that other tests' mounts
// are not seen, each give one notification.
TEST(Watch, MountTableChangesInAPrivateNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  testing::TempDir dir;
  const fs::path dev = dir.path() / "dev", target = dir.path() / "mnt";
  fs::create_directory(dev);
  fs::create_directory(target);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    // Makes all mounts private, so that the tmpfs mounted below does not propagate to the
    // namespace the parent runs in.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    std::atomic<int> count{0};
    int code = 0;
    {
      // The inner block destroys the watcher before _exit, which would skip its destructor. `code`
      // keeps the first failure, since each later step runs only while it is 0. The first wait
      // requires that starting the watcher gives no notification by itself.
      watch::DriveWatcher w([&] { ++count; }, dev.string(), "/proc/self/mounts");
      if (settled(count, 400ms) != 0) code = 12;
      if (!code && mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) != 0) code = 13;
      if (!code && settled(count, 600ms) != 1) code = 14;
      if (!code && umount(target.c_str()) != 0) code = 15;
      if (!code && settled(count, 600ms) != 2) code = 16;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The first two codes mean that the machine does not allow a private namespace, which is no
  // fault of the watcher. Codes from 12 on fail the test.
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11)
    GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status);
}

// The real udisksctl against a udisks service of the test's own: a private system bus, the
// device manager with the block devices announced, and udisksd. Each is stopped by its PID.
class UdisksFixture {
  // Reads the process names from /proc. Entries that are not processes have no `comm` to read and
  // are passed over, and if /proc cannot be opened the answer is false.
  static bool udevd_running() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && (name == "systemd-udevd" || name == "udevd")) return true;
    }
    return false;
  }

 public:
  // Empty when the set-up was carried through, otherwise the reason why it was not. A constructor
  // cannot skip the test that uses it, so the test has to check this first.
  std::string skip;
  testing::TempDir dir;
  // Members are destroyed after the destructor's body, so the services have stopped before the bus
  // address is restored and the folder with the socket and the logs is removed.
  testing::ScopedEnv env;

  UdisksFixture() {
    if (geteuid() != 0) {
      skip = "needs root to run a udisks service";
      return;
    }
    for (const char* p : {"/usr/bin/dbus-daemon", "/lib/systemd/systemd-udevd",
                          "/usr/libexec/udisks2/udisksd", "/usr/bin/udisksctl"})
      if (!fs::exists(p)) {
        skip = std::string(p) + " is missing (package udisks2)";
        return;
      }
    if (udevd_running()) {
      skip = "a device manager already runs on this machine";
      return;
    }
    const fs::path conf = dir.path() / "bus.conf", bus = dir.path() / "bus";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>system</type><listen>unix:path="
                        << bus.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow user=\"*\"/><allow own=\"*\"/>"
                           "<allow send_type=\"method_call\"/>"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/></policy></busconfig>\n";
    // Set before anything is started: the services, and later udevadm and udisksctl, are children
    // that inherit this address and so use the private bus instead of the machine's.
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bus.string());
    start({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--nopidfile"});
    // Waits up to 2 s for the socket, because the bus is ready only some time after it was spawned
    // and udisksd needs it on starting.
    for (int i = 0; i < 100 && !fs::exists(bus); ++i)
      std::this_thread::sleep_for(20ms);
    // Noted before the device manager starts, since that creates the folder. The destructor
    // removes it only if it was absent here.
    run_dir_made_ = !fs::exists("/run/udev");
    start({"/lib/systemd/systemd-udevd"});
    for (int i = 0; i < 100 && !fs::exists("/run/udev/control"); ++i)
      std::this_thread::sleep_for(20ms);
    (void)util::run_child("udevadm", {"trigger", "--subsystem-match=block"});
    (void)util::run_child("udevadm", {"settle", "-t", "10"});
    // Started last: by now the bus listens and the block devices have been announced and
    // processed.
    start({"/usr/libexec/udisks2/udisksd", "--no-sigint"});
  }
  ~UdisksFixture() {
    // Stops the services in reverse order, so that udisksd goes before the bus it is connected to.
    // waitpid blocks until each has ended and leaves no zombie behind.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      int status = 0;
      ::waitpid(*it, &status, 0);
    }
    if (run_dir_made_) {
      std::error_code ec;
      fs::remove_all("/run/udev", ec);
    }
  }

 private:
  // The arguments are taken by value because argv needs pointers to writable strings that stay
  // alive until the spawn returns.
  void start(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Each service logs into the fixture's folder under its program's file name:
    // /lib/systemd/systemd-udevd writes to systemd-udevd.log.
    const std::string log =
        (dir.path() / (fs::path(args[0]).filename().string() + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so standard error is duplicated from 1 only
    // after 1 has become the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // A program that could not be spawned is not recorded, so the destructor signals and waits
    // only for processes started here.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
      pids_.push_back(pid);
    posix_spawn_file_actions_destroy(&actions);
  }
  std::vector<pid_t> pids_;
  bool run_dir_made_ = false;
};

TEST(RealUdisks, MountOpensTheDriveAndUnmountReloadsThePanel) {
  UdisksFixture udisks;
  if (!udisks.skip.empty()) GTEST_SKIP() << udisks.skip;
  const fs::path image = udisks.dir.path() / "disk.img";
  std::ofstream(image).close();
  fs::resize_file(image, 16 << 20);
  // At most nine characters, which fits the 16 an ext4 label may have. The process ID makes it
  // unlikely that another mounted volume has the same name, and the mount point must end in it.
  const std::string label = "PLB" + std::to_string(::getpid() % 1000000);
  auto mkfs = util::run_child("mkfs.ext4", {"-q", "-L", label, image.string()});
  if (!mkfs || !mkfs->success()) GTEST_SKIP() << "mkfs.ext4 is not available";
  auto attach = util::run_child("losetup", {"-f", "--show", image.string()});
  if (!attach || !attach->success()) GTEST_SKIP() << "no loop device here";
  std::string loop = attach->out;
  while (!loop.empty() && loop.back() == '\n')
    loop.pop_back();
  // Detaches the loop device on each way out, including a failed assertion or a skip. Being
  // declared after the fixture, it runs before the services stop and the image is deleted.
  struct Detach {
    std::string loop;
    ~Detach() { (void)util::run_child("losetup", {"-d", loop}); }
  } detach{loop};
  (void)util::run_child("udevadm", {"settle", "-t", "10"});
  // The service learns of the new device from the device manager a moment later.
  for (int i = 0; i < 100; ++i) {
    auto info = util::run_child("udisksctl", {"info", "-b", loop});
    if (info && info->success()) break;
    std::this_thread::sleep_for(100ms);
  }

  Harness h;
  h.send(msg::MountDrive{loop, RIGHT});
  ASSERT_EQ(h.exec.pending_jobs(), 1u);
  auto done = h.exec.run_job(0);  // the real udisksctl mount
  ASSERT_EQ(done.size(), 1u);
  const auto& outcome = std::get<msg::DriveActionDone>(done[0]).outcome;
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(*outcome);
  // Copied out now, because `outcome` refers into the message that is moved into update() below.
  const std::string mounted_at = **outcome;
  EXPECT_TRUE(mounted_at.ends_with("/" + label)) << mounted_at;
  h.exec.run(h.app.update(std::move(done[0])));
  h.settle();
  EXPECT_EQ(h.app.panel(RIGHT).path, mounted_at);
  auto shown = std::find_if(h.app.drives.list.begin(), h.app.drives.list.end(),
                            [&](const drives::Drive& d) { return d.device == loop; });
  ASSERT_NE(shown, h.app.drives.list.end());
  EXPECT_EQ(shown->mount_point, mounted_at);

  // Unmounted outside the application, so no DriveActionDone arrives. The service removes the
  // mount folder as well, and the refresh sent below is how the application finds out.
  auto unmount = util::run_child("udisksctl", {"unmount", "-b", loop});
  ASSERT_TRUE(unmount && unmount->success()) << (unmount ? unmount->err : unmount.error());
  EXPECT_FALSE(fs::exists(mounted_at));
  h.send(msg::DrivesChanged{});
  auto listed = h.exec.run_job(0);
  ASSERT_EQ(listed.size(), 1u);
  h.exec.run(h.app.update(std::move(listed[0])));
  EXPECT_EQ(h.exec.pending_jobs(), 1u);  // the right panel's folder is gone: it lists again
  EXPECT_EQ(h.app.sides_with_missing_folder(), std::vector<Side>{RIGHT});
}

// Drive bar entries ------------------------------------------------------------------------

TEST(DriveBar, PrefixesByWholeComponents) {
  EXPECT_TRUE(path_has_prefix("/home/u/docs", "/home/u"));
  EXPECT_TRUE(path_has_prefix("/home/u", "/home/u/"));
  EXPECT_TRUE(path_has_prefix("/anything", "/"));
  // As plain text "/home/user2" does start with "/home/u", but its second component differs. A
  // trailing slash on the prefix, as above, makes no difference.
  EXPECT_FALSE(path_has_prefix("/home/user2", "/home/u"));
  EXPECT_FALSE(path_has_prefix("/home", "/home/u"));
}

TEST(DriveBar, EntriesSelectionAndMessages) {
  Harness h;
  const std::string home = h.dir.path().string();
  const std::vector<drives::Drive> list{
      drive("/", std::nullopt, "/", false),       drive("STICK", "/dev/sdb1", "/run/media/u/STICK"),
      drive("DATA", "/dev/sda3", "/data", false), drive("sdc1", "/dev/sdc1", std::nullopt),
      drive("ghost", std::nullopt, std::nullopt),
  };
  auto bar = drive_bar(LEFT, h.app.panel(LEFT), list, std::nullopt, home);
  // The last drive has neither a device to mount nor a mount point to open, so it gets no entry.
  // The indices used below are 0 home, 1 root, 2 STICK, 3 DATA, 4 sdc1 and 5 trash.
  ASSERT_EQ(bar.size(), 6u);     // home, four drives shown, trash
  EXPECT_TRUE(bar[0].selected);  // the panel is under home
  EXPECT_TRUE(bar[1].selected);  // "/" is a prefix of every path
  EXPECT_FALSE(bar[2].selected);
  EXPECT_TRUE(bar[2].split);
  EXPECT_EQ(std::get<msg::EjectDrive>(*bar[2].action_press).device, "/dev/sdb1");
  EXPECT_FALSE(bar[3].split);  // a fixed disk is one button
  // An unmounted drive has nowhere to navigate to, so both halves of its entry ask for a mount, on
  // the side whose bar was pressed.
  EXPECT_EQ(std::get<msg::MountDrive>(*bar[4].press).device, "/dev/sdc1");
  EXPECT_EQ(std::get<msg::MountDrive>(*bar[4].action_press).side, LEFT);
  EXPECT_EQ(bar[5].kind, DriveBarEntry::Kind::Trash);
  EXPECT_FALSE(bar[5].selected);
  EXPECT_EQ(std::get<msg::OpenTrash>(*bar[5].press).side, LEFT);

  auto busy_eject = drive_bar(LEFT, h.app.panel(LEFT), list, "/dev/sdb1", home);
  EXPECT_TRUE(busy_eject[2].press);  // the drive half still navigates
  EXPECT_FALSE(busy_eject[2].action_press);
  // While its own mount runs, the unmounted drive offers nothing to press. Only the busy device
  // differs from the first bar, and the key must still come out different.
  auto busy_mount = drive_bar(LEFT, h.app.panel(LEFT), list, "/dev/sdc1", home);
  EXPECT_FALSE(busy_mount[4].press);
  EXPECT_FALSE(busy_mount[4].action_press);
  EXPECT_NE(drive_bar_key(busy_mount), drive_bar_key(bar));

  // Inside a trash folder on disk the trash button is selected.
  const fs::path trash_files = h.dir.path() / ".local" / "share" / "Trash" / "files";
  fs::create_directories(trash_files);
  h.send(msg::Panel{LEFT, panel::msg::NavigateLocal{trash_files.string()}});
  h.settle();
  EXPECT_TRUE(drive_bar(LEFT, h.app.panel(LEFT), list, std::nullopt, home).back().selected);
}

}  // namespace
}  // namespace plimbar::app
