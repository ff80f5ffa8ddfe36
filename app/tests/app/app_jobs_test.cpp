// File jobs in the application: the queue and its messages driven through the update step with
// the manual executor, and the real runner on temporary folders.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/app_state.hpp"
#include "app/app_subscription.hpp"
#include "app/jobs.hpp"
#include "app_harness.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "runtime/executor.hpp"
#include "test_env.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;

using test::read;
using test::write;

// `cmp -s a b` says the two files are equal.
bool same_files(const fs::path& a, const fs::path& b) {
  const std::string command = "cmp -s '" + a.string() + "' '" + b.string() + "'";
  return std::system(command.c_str()) == 0;
}

// A window state over two real folders, its tasks run by hand.
class Jobs : public test::AppHarness {
 public:
  explicit Jobs(bool auto_close = true) : AppHarness(options(auto_close)) {}

  ops::CopyItem item(const std::string& name) {
    return ops::CopyItem{(left / name).string(), (right / name).string(), ops::ReplaceMode::Never};
  }
  std::vector<std::string> pending_labels() const {
    std::vector<std::string> out;
    for (const auto& j : app.jobs.pending)
      out.push_back(j.label);
    return out;
  }

 private:
  static test::HarnessOptions options(bool auto_close) {
    test::HarnessOptions o;
    o.config = [auto_close](config::Config& c) { c.auto_close_progress = auto_close; };
    // The first listings stored the tabs: that save is written before the test begins.
    o.write_first_save = true;
    return o;
  }
};

// The queue through the update step ------------------------------------------------------------

TEST(AppJobs, ACopyOfThreeFilesStartsOneAndQueuesTwoWithConsecutiveIds) {
  Jobs h;
  AppTask t = enqueue_jobs(
      h.app, ops::request::Copy{{h.item("a.txt"), h.item("b.txt"), h.item("c.txt")}}, LEFT, RIGHT);
  EXPECT_EQ(t.kind(), AppTask::Kind::Stream);
  ASSERT_TRUE(h.app.jobs.running);
  EXPECT_EQ(h.app.jobs.running->id, 0u);
  EXPECT_EQ(h.app.jobs.running->label, "Copy a.txt");
  EXPECT_EQ(h.pending_labels(), (std::vector<std::string>{"Copy b.txt", "Copy c.txt"}));
  EXPECT_EQ(h.app.jobs.pending[0].id, 1u);
  EXPECT_EQ(h.app.jobs.pending[1].id, 2u);
  // When the first is done the next waiting one starts under a new id.
  h.run(std::move(t));  // the stream itself is not run here
  h.send(msg::JobProgress{0, ops::event::Finished{ops::outcome::Done{}}});
  std::vector<AppMessage> done = h.exec.run_job(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<msg::JobDone>(done[0]));
  h.send(std::move(done[0]));
  ASSERT_TRUE(h.app.jobs.running);
  EXPECT_EQ(h.app.jobs.running->id, 3u);
  EXPECT_EQ(h.app.jobs.running->label, "Copy b.txt");
  EXPECT_EQ(h.pending_labels(), (std::vector<std::string>{"Copy c.txt"}));
  EXPECT_EQ(h.exec.pending_timers(), 0u);  // jobs waited: no outcome timer
}

TEST(AppJobs, LabelsNameTheFirstItem) {
  Jobs h;
  ops::VfsTransferItem move{"/a/x.bin", "/b/x.bin", nullptr,
                            nullptr,    true,       ops::ReplaceMode::Never};
  struct Case {
    ops::OpRequest request;
    std::string label;
  };
  const std::vector<Case> cases = {
      {ops::request::Copy{{{"/a/one.txt", "/b/one.txt", ops::ReplaceMode::Never}}}, "Copy one.txt"},
      {ops::request::Move{{{"/a/two", "/b/two", ops::ReplaceMode::Never}}}, "Move two"},
      {ops::request::VfsTransfer{{move}}, "Move x.bin"},
      {ops::request::VfsTransfer{}, "Copy "},
      {ops::request::Delete{{"/a/gone.txt", "/a/b"}, true}, "Delete gone.txt"},
      {ops::request::Delete{{"/a/old.txt"}, false}, "Trash old.txt"},
      {ops::request::VfsDelete{{"/z/r.txt"}, nullptr}, "Delete r.txt"},
      {ops::request::Pack{"/out/all.zip", {}, {}, nullptr}, "Pack all.zip"},
      {ops::request::Delete{{"/"}, true}, "Delete ?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(job_label(c.request), c.label);
}

TEST(AppJobs, SplittingGivesOneJobPerItemAndAPackStaysWhole) {
  Jobs h;
  std::vector<plugin_host::PackEntry> entries(5);
  h.run(enqueue_jobs(h.app, ops::request::Pack{"/out/five.zip", entries, {}, nullptr}, LEFT,
                     NO_SIDE));
  EXPECT_EQ(h.app.jobs.running->label, "Pack five.zip");
  EXPECT_TRUE(h.app.jobs.pending.empty());
  h.run(enqueue_jobs(h.app, ops::request::Delete{{"/t/a", "/t/b"}, false}, LEFT, NO_SIDE));
  EXPECT_EQ(h.pending_labels(), (std::vector<std::string>{"Trash a", "Trash b"}));
  h.run(enqueue_jobs(h.app, ops::request::Copy{}, LEFT, NO_SIDE));
  EXPECT_EQ(h.app.jobs.pending.size(), 2u);
}

// Messages about jobs that are not the running one change nothing; a late outcome timer never
// starts a second job beside a running one.
TEST(AppJobs, StaleAndLateMessagesChangeNothing) {
  Jobs h;
  h.run(enqueue_jobs(h.app, ops::request::Copy{{h.item("a"), h.item("b")}}, LEFT, RIGHT));
  ASSERT_EQ(h.app.jobs.running->id, 0u);
  const std::vector<AppMessage> stale = {
      msg::JobProgress{7, ops::event::Progress{"x", 5, 1}},
      msg::JobProgress{7, ops::event::Finished{ops::outcome::Done{}}},
      msg::JobDone{7},
      msg::JobEnded{7},
      msg::DequeueJob{0},  // the running job's id: it is not a waiting job
  };
  for (AppMessage m : stale) {
    EXPECT_TRUE(h.app.update(std::move(m)).is_none());
    EXPECT_EQ(h.app.jobs.running->id, 0u);
    EXPECT_FALSE(h.app.jobs.running->finished());
    EXPECT_EQ(h.app.jobs.running->bytes_done, 0u);
    EXPECT_EQ(h.app.jobs.pending.size(), 1u);
  }
  // Job 0 ends with nothing else waiting once the queue is emptied; its outcome stays.
  h.send(msg::DequeueJob{1});
  EXPECT_TRUE(h.app.jobs.pending.empty());
  h.send(msg::JobProgress{0, ops::event::Finished{ops::outcome::Error{"disk full"}}});
  h.send(msg::JobDone{0});
  EXPECT_EQ(h.exec.pending_timers(), 1u);
  // Cancel all dismisses the outcome; a request queued then starts at once.
  h.send(msg::CancelAllJobs{});
  EXPECT_FALSE(h.app.jobs.running);
  h.run(enqueue_jobs(h.app, ops::request::Copy{{h.item("c")}}, LEFT, RIGHT));
  ASSERT_EQ(h.app.jobs.running->id, 2u);
  // Job 0's timer comes late: job 2 runs on, and nothing else starts.
  h.run(enqueue_jobs(h.app, ops::request::Copy{{h.item("d")}}, LEFT, RIGHT));
  const std::size_t jobs_before = h.exec.pending_jobs();
  h.advance(JOB_OUTCOME_SHOWN);
  EXPECT_EQ(h.app.jobs.running->id, 2u);
  EXPECT_EQ(h.app.jobs.pending.size(), 1u);
  EXPECT_EQ(h.exec.pending_jobs(), jobs_before);
}

// The end of a job follows the same rules whatever auto_close_progress says: with nothing
// waiting its outcome holds the slot for five seconds, a job queued meanwhile waits for JobEnded,
// and only the drawer keeps showing the outcome afterwards when auto-close is off.
TEST(AppJobs, AFinishedJobHoldsTheSlotFiveSecondsAndAJobQueuedMeanwhileWaits) {
  for (bool auto_close : {true, false}) {
    SCOPED_TRACE(auto_close ? "auto-close on" : "auto-close off");
    Jobs h(auto_close);
    h.run(enqueue_jobs(h.app, ops::request::Copy{{h.item("a")}}, LEFT, LEFT));
    h.send(msg::JobProgress{0, ops::event::Totals{100, 1}});
    h.send(msg::JobProgress{0, ops::event::Progress{"a", 25, 0}});
    EXPECT_DOUBLE_EQ(h.app.jobs.running->fraction(), 0.25);
    h.send(msg::JobProgress{0, ops::event::Finished{ops::outcome::Done{}}});
    h.send(msg::JobDone{0});
    EXPECT_EQ(h.exec.pending_timers(), 1u);
    h.advance(std::chrono::milliseconds{4999});
    ASSERT_TRUE(h.app.jobs.running);
    EXPECT_EQ(h.app.drawer_job(), &*h.app.jobs.running);
    h.advance(std::chrono::milliseconds{1});
    EXPECT_FALSE(h.app.jobs.running);
    // The drawer closes by itself only with auto-close on.
    EXPECT_EQ(h.app.drawer_job() == nullptr, auto_close);
    h.send(msg::CancelAllJobs{});
    EXPECT_EQ(h.app.drawer_job(), nullptr);

    // A second job finishes; a third queued while its outcome shows waits for JobEnded.
    h.run(enqueue_jobs(h.app, ops::request::Copy{{h.item("b")}}, LEFT, LEFT));
    const std::uint64_t second = h.app.jobs.running->id;
    h.send(msg::JobProgress{second, ops::event::Finished{ops::outcome::Done{}}});
    h.send(msg::JobDone{second});
    h.advance(std::chrono::milliseconds{1000});
    const std::size_t streams = h.exec.pending_jobs();
    h.run(enqueue_jobs(h.app, ops::request::Copy{{h.item("c")}}, LEFT, LEFT));
    EXPECT_EQ(h.app.jobs.running->id, second);
    EXPECT_TRUE(h.app.jobs.running->finished());
    EXPECT_EQ(h.pending_labels(), std::vector<std::string>{"Copy c"});
    EXPECT_EQ(h.exec.pending_jobs(), streams);  // no stream started
    h.advance(std::chrono::milliseconds{3999});
    EXPECT_EQ(h.app.jobs.running->id, second);
    EXPECT_EQ(h.app.jobs.pending.size(), 1u);
    h.advance(std::chrono::milliseconds{1});
    ASSERT_TRUE(h.app.jobs.running);
    EXPECT_FALSE(h.app.jobs.running->finished());
    EXPECT_EQ(h.app.jobs.running->label, "Copy c");
    EXPECT_TRUE(h.app.jobs.pending.empty());
    EXPECT_EQ(h.exec.pending_jobs(), streams + 1);
    EXPECT_EQ(h.app.drawer_job(), &*h.app.jobs.running);
  }
}

TEST(AppJobs, CancelAllSetsTheRunningFlagAndEmptiesTheQueue) {
  Jobs h;
  h.run(enqueue_jobs(h.app, ops::request::Copy{{h.item("a"), h.item("b"), h.item("c")}}, LEFT,
                     RIGHT));
  h.send(msg::DequeueJob{1});
  ASSERT_EQ(h.app.jobs.pending.size(), 1u);
  EXPECT_EQ(h.app.jobs.pending[0].id, 2u);
  h.send(msg::CancelAllJobs{});
  EXPECT_TRUE(h.app.jobs.running->cancel.is_set());
  EXPECT_FALSE(h.app.jobs.running->quit.is_set());
  EXPECT_TRUE(h.app.jobs.pending.empty());
}

TEST(AppJobs, DrawerDragAnchorsOnItsFirstMoveAndSavesOnce) {
  struct Case {
    float start;
    std::vector<float> moves;
    float height;
  };
  const Case cases[] = {
      {168, {500}, 168},        // the first move only anchors
      {168, {500, 450}, 218},   // up makes it taller
      {168, {500, 600}, 68},    // down lower
      {168, {500, -500}, 800},  // 1000 up stops at 800
      {168, {500, 1500}, 48},   // 1000 down stops at 48
      {1000, {500}, 1000},      // a configured height stays until the drag moves
      {1000, {500, 500}, 800},
  };
  for (const auto& c : cases) {
    Jobs h;
    h.app.config.queue_panel_height = c.start;
    h.send(msg::DrawerDragMove{10});  // no drag yet: ignored
    h.send(msg::DrawerDragStart{});
    for (float y : c.moves)
      h.send(msg::DrawerDragMove{y});
    EXPECT_FLOAT_EQ(h.app.config.queue_panel_height, c.height);
    h.send(msg::DrawerDragEnd{});
    EXPECT_FALSE(h.app.jobs.drawer_drag.dragging);
    EXPECT_EQ(h.exec.pending_timers(), 1u);  // one save
    h.send(msg::DrawerDragMove{0});
    EXPECT_FLOAT_EQ(h.app.config.queue_panel_height, c.height);
  }
}

// Pointer moves are listened to only while the drawer is dragged.
TEST(AppJobs, TheDrawerDragIsSubscribedOnlyWhileItLasts) {
  Jobs h;
  auto dragging = [&] {
    for (const auto& s : subscriptions(h.app, false))
      if (s.kind == Subscription::Kind::DrawerDrag) return true;
    return false;
  };
  EXPECT_FALSE(dragging());
  h.send(msg::DrawerDragStart{});
  EXPECT_TRUE(dragging());
  h.send(msg::DrawerDragEnd{});
  EXPECT_FALSE(dragging());
}

// Quitting --------------------------------------------------------------------------------------

TEST(AppJobs, QuitWhileAJobRunsAsksAndExitsAtThatJobsEnd) {
  Jobs h;
  h.run(enqueue_jobs(h.app, ops::request::Copy{{h.item("a"), h.item("b")}}, LEFT, RIGHT));
  h.send(msg::CloseRequested{});
  ASSERT_TRUE(h.app.dialogs.current);
  const auto* quit = std::get_if<QuitConfirmDialog>(&*h.app.dialogs.current);
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->job_label, "Copy a");
  EXPECT_FALSE(h.app.exit_requested());
  h.run(h.app.confirm_quit());
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_TRUE(h.app.jobs.quit_after);
  EXPECT_TRUE(h.app.jobs.running->cancel.is_set());
  EXPECT_TRUE(h.app.jobs.running->quit.is_set());
  EXPECT_TRUE(h.app.jobs.pending.empty());
  h.send(msg::JobDone{5});  // not that job
  EXPECT_FALSE(h.app.exit_requested());
  h.send(msg::JobProgress{0, ops::event::Finished{ops::outcome::Cancelled{}}});
  h.send(msg::JobDone{0});
  EXPECT_TRUE(h.app.exit_requested());
}

TEST(AppJobs, QuitWithAFinishedJobEndsAtOnce) {
  Jobs h;
  h.run(enqueue_jobs(h.app, ops::request::Copy{{h.item("a")}}, LEFT, RIGHT));
  h.send(msg::JobProgress{0, ops::event::Finished{ops::outcome::Done{}}});
  h.send(msg::CloseRequested{});
  EXPECT_TRUE(h.app.exit_requested());
  EXPECT_FALSE(h.app.dialogs.current);
}

TEST(AppJobs, TheQuitQuestionConfirmedAfterTheJobEndedExitsAtOnce) {
  Jobs h;
  h.run(enqueue_jobs(h.app, ops::request::Copy{{h.item("a"), h.item("b")}}, LEFT, RIGHT));
  h.send(msg::CloseRequested{});
  ASSERT_TRUE(h.app.dialogs.current &&
              std::holds_alternative<QuitConfirmDialog>(*h.app.dialogs.current));
  // The job reports its end while the question is open.
  h.send(msg::JobProgress{0, ops::event::Finished{ops::outcome::Done{}}});
  EXPECT_FALSE(h.app.exit_requested());
  h.send(msg::Dialog{dmsg::Confirm{}});
  EXPECT_TRUE(h.app.exit_requested());
  EXPECT_FALSE(h.app.jobs.quit_after);
}

TEST(AppJobs, TheQuitQuestionConfirmedWhileTheJobRunsWaitsForItsJobDone) {
  Jobs h;
  h.run(enqueue_jobs(h.app, ops::request::Copy{{h.item("a"), h.item("b")}}, LEFT, RIGHT));
  h.send(msg::CloseRequested{});
  h.send(msg::Dialog{dmsg::Confirm{}});
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_FALSE(h.app.exit_requested());
  EXPECT_TRUE(h.app.jobs.pending.empty());
  EXPECT_TRUE(h.app.jobs.running->cancel.is_set());
  h.send(msg::JobProgress{0, ops::event::Finished{ops::outcome::Cancelled{}}});
  EXPECT_FALSE(h.app.exit_requested());
  h.send(msg::JobDone{0});
  EXPECT_TRUE(h.app.exit_requested());
}

// Conflicts -------------------------------------------------------------------------------------

TEST(AppJobs, ConflictAnswersWorkThroughTheParkedCopy) {
  Jobs h;
  for (const char* n : {"a", "b", "c", "d"})
    write(h.left / n, n);
  for (const char* n : {"a", "b", "c"})
    write(h.right / n, "old");
  h.run(h.app.queue_transfer(false, {h.item("a"), h.item("b"), h.item("c"), h.item("d")}, LEFT,
                             RIGHT));
  EXPECT_FALSE(h.app.jobs.running);  // nothing is queued until the questions are answered
  auto conflict = [&] { return std::get<ConflictDialog>(*h.app.dialogs.current); };
  EXPECT_EQ(conflict(), (ConflictDialog{(h.right / "a").string(), 0, 3, 2}));
  h.run(h.app.answer_conflict(conflict_choice::SKIP));
  EXPECT_EQ(conflict(), (ConflictDialog{(h.right / "b").string(), 1, 3, 2}));
  h.run(h.app.answer_conflict(conflict_choice::OVERWRITE));
  EXPECT_EQ(conflict(), (ConflictDialog{(h.right / "c").string(), 2, 3, 2}));
  h.run(h.app.answer_conflict(conflict_choice::SKIP_ALL));
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_FALSE(h.app.jobs.parked_copy);
  ASSERT_TRUE(h.app.jobs.running);
  EXPECT_EQ(h.app.jobs.running->label, "Copy d");
  ASSERT_EQ(h.app.jobs.pending.size(), 1u);
  const auto& waiting = std::get<ops::request::Copy>(h.app.jobs.pending[0].request);
  EXPECT_EQ(waiting.items[0].src, (h.left / "b").string());
  EXPECT_EQ(waiting.items[0].replace, ops::ReplaceMode::Replace);
}

TEST(AppJobs, SkipAllOfTheOnlyConflictQueuesNothing) {
  Jobs h;
  write(h.left / "a", "new");
  write(h.right / "a", "old");
  h.run(h.app.queue_transfer(true, {h.item("a")}, LEFT, RIGHT));
  ASSERT_TRUE(h.app.dialogs.current);
  h.run(h.app.answer_conflict(conflict_choice::SKIP_ALL));
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_FALSE(h.app.jobs.running);
}

// An answer reaches only the transfer its question was built from: a question that was closed
// or replaced takes its transfer with it.
TEST(AppJobs, ClosedOrReplacedQuestionsForgetTheirTransfer) {
  Jobs h;
  write(h.left / "a", "new");
  write(h.right / "a", "old");
  // Escape closes the question.
  h.run(h.app.queue_transfer(false, {h.item("a")}, LEFT, RIGHT));
  h.send(msg::Command{cmd::Command{cmd::CommandId::Escape}});
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_FALSE(h.app.jobs.parked_copy);
  // An alert replaces the question.
  h.run(h.app.queue_transfer(false, {h.item("a")}, LEFT, RIGHT));
  h.app.dialogs.current = AlertDialog{"t", "b"};
  h.send(msg::ReapFinished{});
  EXPECT_FALSE(h.app.jobs.parked_copy);
  h.run(h.app.answer_conflict(conflict_choice::OVERWRITE_ALL));
  EXPECT_FALSE(h.app.jobs.running);
  // A second question replaces the first: its answer goes to the second transfer only.
  h.run(h.app.queue_transfer(false, {h.item("a")}, LEFT, RIGHT));
  ops::VfsTransferItem remote{(h.left / "a").string(), "/far/a", h.app.local_vfs,
                              h.app.local_vfs,         false,    ops::ReplaceMode::Never};
  h.run(h.app.apply_conflict_choices({TargetCheck{remote, true}}, RIGHT, NO_SIDE));
  EXPECT_FALSE(h.app.jobs.parked_copy);
  ASSERT_TRUE(h.app.jobs.parked_transfer);
  h.run(h.app.answer_conflict(conflict_choice::OVERWRITE));
  ASSERT_TRUE(h.app.jobs.running);
  EXPECT_TRUE(std::holds_alternative<ops::request::VfsTransfer>(
      h.app.jobs.pending.empty() ? ops::OpRequest{ops::request::VfsTransfer{}}
                                 : h.app.jobs.pending[0].request));
  EXPECT_TRUE(h.app.jobs.pending.empty());
  // Cancel drops the transfer and closes.
  h.run(h.app.apply_conflict_choices({TargetCheck{remote, true}}, RIGHT, NO_SIDE));
  h.run(h.app.answer_conflict(conflict_choice::CANCEL));
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_FALSE(h.app.jobs.parked_transfer);
}

TEST(AppJobs, CheckedTransfersQueueWhatIsFree) {
  Jobs h;
  auto item = [&](const std::string& dst, bool overwrite) {
    return ops::VfsTransferItem{
        "/src/" + dst,   "/far/" + dst,
        h.app.local_vfs, h.app.local_vfs,
        false,           overwrite ? ops::ReplaceMode::Replace : ops::ReplaceMode::Never};
  };
  // Marked overwrite: never a conflict.
  h.send(msg::TransferTargetsChecked{
      {TargetCheck{item("a", true), true}, TargetCheck{item("b", false), false}}, LEFT, RIGHT});
  EXPECT_FALSE(h.app.dialogs.current);
  ASSERT_TRUE(h.app.jobs.running);
  EXPECT_EQ(h.app.jobs.pending.size(), 1u);
  h.send(msg::TransferTargetsChecked{{}, LEFT, RIGHT});
  EXPECT_EQ(h.app.jobs.pending.size(), 1u);
}

// The job's events on their way to the update step ------------------------------------------------

ops::JobEvent progress(std::uint64_t files_done) {
  return ops::event::Progress{"f" + std::to_string(files_done), files_done * 10, files_done};
}

// A copy of many small files reports each file; the drawer hears of it at most once per interval,
// and never misses the newest report before another event or the end.
TEST(JobEventForwarding, ProgressWithinTheIntervalWaitsAndOnlyTheNewestGoesOut) {
  auto [sender, receiver] = ops::make_event_channel();
  sender.send(ops::event::Totals{600, 60});
  for (std::uint64_t i = 1; i <= 30; ++i)
    sender.send(progress(i));
  sender.send(ops::event::Preparing{1, 2});  // any other event lets the waiting one out first
  for (std::uint64_t i = 31; i <= 60; ++i)
    sender.send(progress(i));
  sender.send(ops::event::Finished{ops::outcome::Done{}});
  sender.reset();
  std::vector<ops::JobEvent> out;
  forward_job_events(receiver, std::chrono::hours(1), [&](ops::JobEvent e) {
    out.push_back(std::move(e));
    return true;
  });
  const std::vector<ops::JobEvent> expected = {
      ops::event::Totals{600, 60}, progress(1),  progress(30),
      ops::event::Preparing{1, 2}, progress(60), ops::event::Finished{ops::outcome::Done{}}};
  EXPECT_EQ(out, expected);
}

TEST(JobEventForwarding, AWaitingProgressGoesOutWhenItsIntervalEndsEvenWithoutAnotherEvent) {
  auto [sender, receiver] = ops::make_event_channel();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ops::JobEvent> out;
  std::thread forwarder([&, r = std::move(receiver)]() mutable {
    forward_job_events(r, std::chrono::milliseconds(20), [&](ops::JobEvent e) {
      const std::lock_guard lock(mu);
      out.push_back(std::move(e));
      cv.notify_all();
      return true;
    });
  });
  sender.send(progress(1));
  sender.send(progress(2));
  {
    std::unique_lock lock(mu);
    // The runner is still there and silent: the second report still arrives.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return out.size() == 2; }));
  }
  sender.send(ops::event::Finished{ops::outcome::Cancelled{}});
  sender.reset();
  forwarder.join();
  const std::vector<ops::JobEvent> expected = {progress(1), progress(2),
                                               ops::event::Finished{ops::outcome::Cancelled{}}};
  EXPECT_EQ(out, expected);
}

TEST(JobEventForwarding, AListenerThatGoesAwayStopsTheForwarding) {
  auto [sender, receiver] = ops::make_event_channel();
  for (std::uint64_t i = 1; i <= 3; ++i)
    sender.send(ops::event::Totals{i, i});
  int calls = 0;
  forward_job_events(receiver, std::chrono::milliseconds(50), [&](ops::JobEvent) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

// The real runner ------------------------------------------------------------------------------

TEST(AppJobsRunner, ACopyOfThreeFilesRunsAsThreeJobsInOrder) {
  Jobs h;
  const std::vector<std::string> files = {"one.bin", "two.bin", "three.bin"};
  for (std::size_t i = 0; i < files.size(); ++i)
    write(h.left / files[i], std::string(100000 * (i + 1), static_cast<char>('a' + i)));
  std::vector<std::string> started;
  h.run(h.app.queue_transfer(false, {h.item(files[0]), h.item(files[1]), h.item(files[2])}, LEFT,
                             RIGHT));
  started.push_back(h.app.jobs.running->label);
  EXPECT_EQ(h.app.jobs.pending.size(), 2u);
  // Each job runs to its end; its end reloads both sides and starts the next.
  while (h.exec.pending_jobs() > 0) {
    for (AppMessage& m : h.exec.run_job(0)) {
      h.run(h.app.update(std::move(m)));
      if (h.app.jobs.running && started.back() != h.app.jobs.running->label)
        started.push_back(h.app.jobs.running->label);
    }
  }
  EXPECT_EQ(started, (std::vector<std::string>{"Copy one.bin", "Copy two.bin", "Copy three.bin"}));
  ASSERT_TRUE(h.app.jobs.running);
  EXPECT_EQ(h.app.jobs.running->outcome, ops::JobOutcome{ops::outcome::Done{}});
  for (const auto& f : files)
    EXPECT_TRUE(same_files(h.left / f, h.right / f)) << f;
  // Both sides were listed again after the copies.
  std::vector<std::string> right_names;
  for (const auto* e : h.app.panel(RIGHT).visible_entries())
    right_names.push_back(e->name);
  EXPECT_NE(std::find(right_names.begin(), right_names.end(), "three.bin"), right_names.end());
  EXPECT_EQ(read(h.right / "two.bin"), std::string(200000, 'b'));
  h.advance(JOB_OUTCOME_SHOWN);
  EXPECT_FALSE(h.app.jobs.running);
}

const std::string TESTPLUG = std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug";

plugin_host::PluginTimeouts quick_timeouts() {
  using namespace std::chrono_literals;
  plugin_host::PluginTimeouts t;
  t.spawn = t.hello = t.quick = t.slow = 60s;
  t.close_grace = 300ms;
  return t;
}

// A job whose source never answers ends Cancelled once the drawer's Cancel arrives; the stream
// runs on its own thread while the update step handles the cancel.
TEST(AppJobsRunner, ATransferFromAHungStoreEndsCancelledByTheDrawersCancel) {
  Jobs h;
  testing::TempDir store;
  plugin_host::PluginHosts hosts(quick_timeouts());
  auto remote = plugin_host::open_plugin_vfs(hosts, TESTPLUG, store.path().string());
  ops::VfsTransferItem item{"/.hang", (h.right / "hang.out").string(), remote, h.app.local_vfs,
                            false,    ops::ReplaceMode::Never};
  AppTask task = enqueue_jobs(h.app, ops::request::VfsTransfer{{item}}, LEFT, RIGHT);
  ASSERT_EQ(task.kind(), AppTask::Kind::Stream);
  const std::uint64_t id = h.app.jobs.running->id;

  std::mutex mutex;
  std::vector<AppMessage> received;
  bool ended = false;
  std::condition_variable cv;
  std::thread stream([&] {
    Emitter<AppMessage> sink(
        [&](AppMessage m) {
          std::lock_guard lock(mutex);
          received.push_back(std::move(m));
        },
        [] { return false; });
    task.stream_body()(sink);
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  h.send(msg::CancelJob{id + 1});  // another job's cancel does not touch this one
  EXPECT_FALSE(h.app.jobs.running->cancel.is_set());
  h.send(msg::CancelJob{id});
  EXPECT_TRUE(h.app.jobs.running->cancel.is_set());
  EXPECT_FALSE(h.app.jobs.running->quit.is_set());
  {
    std::unique_lock lock(mutex);
    // Well before the store would time out: the cancel, not a time-out, ended the job.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return ended; });
  }
  stream.join();
  ASSERT_TRUE(ended);
  for (auto& m : received)
    h.run(h.app.update(std::move(m)));
  h.settle();
  ASSERT_TRUE(h.app.jobs.running);
  EXPECT_EQ(h.app.jobs.running->outcome, ops::JobOutcome{ops::outcome::Cancelled{}});
  EXPECT_FALSE(fs::exists(h.right / "hang.out"));
}

// The destination check of another store: only "not there" is free; a store that fails to
// answer leaves the destination unknown, and the user is asked about it.
TEST(AppJobsRunner, RemoteDestinationsAreCheckedOneByOne) {
  Jobs h;
  testing::TempDir store;
  write(store.path() / "there.txt", "old");
  plugin_host::PluginHosts hosts(quick_timeouts());
  auto remote = plugin_host::open_plugin_vfs(hosts, TESTPLUG, store.path().string());
  write(h.left / "src", "new");
  auto item = [&](const std::string& dst) {
    return ops::VfsTransferItem{(h.left / "src").string(), dst, h.app.local_vfs, remote, false,
                                ops::ReplaceMode::Never};
  };
  auto checked = check_remote_targets(
      {item("/there.txt"), item("/missing.txt"), item("/.drop"), item("/missing-too.txt")}, LEFT,
      RIGHT);
  ASSERT_EQ(checked.items.size(), 4u);
  std::vector<bool> exists;
  for (const auto& c : checked.items)
    exists.push_back(c.exists);
  EXPECT_EQ(exists, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(checked.items[2].item.dst, "/.drop");
  EXPECT_EQ(checked.reload_first, LEFT);
  EXPECT_EQ(checked.reload_second, RIGHT);

  // Through the update step: a task answers with the check, which opens the question.
  AppTask t =
      check_transfer_targets(h.app, {item("/there.txt"), item("/missing.txt")}, LEFT, RIGHT);
  ASSERT_EQ(t.kind(), AppTask::Kind::Blocking);
  h.run(std::move(t));
  h.settle();
  ASSERT_TRUE(h.app.dialogs.current);
  EXPECT_EQ(std::get<ConflictDialog>(*h.app.dialogs.current),
            (ConflictDialog{"/there.txt", 0, 1, 2}));
  ASSERT_TRUE(h.app.jobs.parked_transfer);
  EXPECT_EQ(h.app.jobs.parked_transfer->ok.size(), 1u);
  EXPECT_FALSE(h.app.jobs.running);
}

TEST(AppJobsRunner, LocalDestinationsAreCheckedFollowingLinks) {
  Jobs h;
  fs::create_directories(h.right / "folder");
  write(h.right / "file", "x");
  fs::create_symlink(h.right / "nowhere", h.right / "dangling");
  EXPECT_TRUE(local_target_exists((h.right / "file").string()));
  EXPECT_TRUE(local_target_exists((h.right / "folder").string()));
  EXPECT_FALSE(local_target_exists((h.right / "dangling").string()));
  EXPECT_FALSE(local_target_exists((h.right / "missing").string()));
  auto item = [&](const std::string& name) {
    return ops::VfsTransferItem{"/src/" + name,  (h.right / name).string(),
                                h.app.local_vfs, h.app.local_vfs,
                                false,           ops::ReplaceMode::Never};
  };
  AppTask t =
      check_transfer_targets(h.app, {item("file"), item("folder"), item("dangling")}, LEFT, RIGHT);
  ASSERT_EQ(t.kind(), AppTask::Kind::Blocking);  // on the pool, not in the update step
  h.run(std::move(t));
  h.settle();
  ASSERT_TRUE(h.app.jobs.parked_transfer);
  EXPECT_EQ(h.app.jobs.parked_transfer->total, 2u);
  ASSERT_EQ(h.app.jobs.parked_transfer->ok.size(), 1u);
  EXPECT_EQ(h.app.jobs.parked_transfer->ok[0].dst, (h.right / "dangling").string());
  EXPECT_TRUE(check_transfer_targets(h.app, {}, LEFT, RIGHT).is_none());
}

}  // namespace
}  // namespace plimbar::app
