// The shell line, the editor command and folder sizes in the window's state, driven message by
// message through the manual executor over real folders, real programs and a real plugin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "app/app_state.hpp"
#include "app_harness.hpp"
#include "runtime/executor.hpp"
#include "testkit/mem_vfs.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace pm = panel::msg;
using cmd::CommandId;

using test::capture;
using test::read;
using test::write;

// A window state over two real folders, with its tasks run by hand.
class Harness : public test::AppHarness {
 public:
  // The base class is built from the result of options(), so both callbacks are handed over before
  // any harness exists. adjust receives the configuration, while fill receives the left folder
  // once alpha, beta and gamma.txt are in it.
  explicit Harness(const std::function<void(config::Config&)>& adjust = {},
                   const std::function<void(const fs::path&)>& fill = {},
                   std::optional<fs::path> plugin_dir = {})
      : AppHarness(options(adjust, fill, std::move(plugin_dir))) {}

  // The active panel of `side` moved onto an in-memory store, as inside an archive or a share.
  void enter_store(Side side, const std::string& scheme) {
    // The store holds a single file, inner.txt, which the tests use as their cursor target. The
    // scheme is what makes it pass for an archive, a search result or another kind of store.
    auto mem = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, scheme);
    mem->add_file("/inner.txt", "inner");
    auto& p = app.panel_mut(side);
    send(msg::Panel{side, pm::Noop{}});
    // enter_vfs only hands back a task. It is tied to this side and run here, and settle then
    // works off whatever it leaves queued, so callers find the panel already inside the store.
    exec.run(panel_task(p.enter_vfs(mem), side));
    settle();
  }

 private:
  // Static because it is called in the constructor's initializer list, when there is no object yet
  // whose members it could use.
  static test::HarnessOptions options(const std::function<void(config::Config&)>& adjust,
                                      const std::function<void(const fs::path&)>& fill,
                                      std::optional<fs::path> plugin_dir) {
    test::HarnessOptions o;
    o.config = adjust;
    o.plugin_dir = plugin_dir.value_or(fs::path());
    // fill is captured by copy because the lambda is stored in the options and called after this
    // function has returned. A reference would tie it to the lifetime of the caller's argument.
    o.prepare = [fill](test::AppHarness& h) {
      fs::create_directories(h.left / "alpha");
      fs::create_directories(h.left / "beta");
      write(h.left / "gamma.txt", "some text\n");
      // An empty std::function throws when called, and empty is the default here. fill comes last
      // so that it can write straight into alpha and beta, as fill_trees does without creating
      // them.
      if (fill) fill(h.left);
    };
    return o;
  }
};

// Shell line -------------------------------------------------------------------------------

TEST(ShellLine, BlanksRunNothingAndStay) {
  Harness h;
  // The text is set directly, so submitting is the only message in play. A space, a tab and a
  // space count as nothing to run, and unlike a real command the text is not cleared.
  h.app.shell_line = " \t ";
  h.send(msg::ShellLineSubmit{});
  EXPECT_EQ(h.app.shell_line, " \t ");
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  EXPECT_FALSE(h.app.dialogs.current);
}

TEST(ShellLine, RunsInTheShownFolderShowsTheOutputAndReloads) {
  Harness h;
  // The two blanks at either end are there to be trimmed: the dialog below must name the command
  // without them, with its inner spaces kept.
  h.send(msg::ShellLineChanged{"  touch made-by-shell; echo done; pwd  "});
  h.send(msg::ShellLineSubmit{});
  EXPECT_EQ(h.app.shell_line, "");  // cleared before the command runs
  ASSERT_EQ(h.exec.pending_jobs(), 1u);
  // Submitting only queues the job. The manual executor runs nothing until settle, so the file
  // must not exist yet even though the line is already cleared.
  EXPECT_FALSE(fs::exists(h.left / "made-by-shell"));
  h.settle();
  EXPECT_TRUE(fs::exists(h.left / "made-by-shell"));
  ASSERT_TRUE(h.app.dialogs.current);
  const auto* out = std::get_if<dlg::CommandOutput>(&*h.app.dialogs.current);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->command, "touch made-by-shell; echo done; pwd");
  // The echo proves that output is captured, and pwd proves that the command ran in the folder
  // shown by the active panel.
  EXPECT_EQ(out->output, "done\n" + h.left.string() + "\n");
  // The reload ran: the new file is listed.
  bool listed = false;
  for (const auto* e : h.app.panel(LEFT).visible_entries())
    listed = listed || e->name == "made-by-shell";
  EXPECT_TRUE(listed);
}

TEST(ShellLine, FinishedWithoutOutputOpensNothingButReloads) {
  Harness h;
  write(h.left / "late.txt", "x");
  // A missing output is what keeps the dialog closed. The update must still return some task,
  // which is checked by its kind and not run.
  EXPECT_TRUE(h.app.update(msg::ShellFinished{"true", std::nullopt}).kind() != AppTask::Kind::None);
  EXPECT_FALSE(h.app.dialogs.current);
}

TEST(ShellLine, AFolderThatIsGoneAndAStoreThatIsNotLocalAreFailuresToRun) {
  {
    Harness h;
    h.cursor_to(LEFT, "alpha");
    h.send(msg::Panel{LEFT, pm::Activate{}});
    h.settle();
    ASSERT_EQ(h.app.panel(LEFT).path, (h.left / "alpha").string());
    // The folder is removed behind the panel's back, after the panel has entered it, so the
    // panel's path still names it at submit time. fs::remove is enough because alpha is empty in
    // this harness.
    fs::remove(h.left / "alpha");
    h.send(msg::ShellLineChanged{"touch x"});
    h.send(msg::ShellLineSubmit{});
    h.settle();
    ASSERT_TRUE(h.app.dialogs.current);
    EXPECT_EQ(std::get<dlg::CommandOutput>(*h.app.dialogs.current).output,
              "failed to run: No such file or directory (os error 2)");
  }
  // Neither scheme has a local folder to run in. Each gets a fresh harness, so that a dialog or a
  // file left by one pass cannot satisfy or upset the next.
  for (const char* scheme : {"zip", "search"}) {
    Harness h;
    h.enter_store(LEFT, scheme);
    h.send(msg::ShellLineChanged{"touch should-not-exist"});
    h.send(msg::ShellLineSubmit{});
    h.settle();
    ASSERT_TRUE(h.app.dialogs.current) << scheme;
    const auto& out = std::get<dlg::CommandOutput>(*h.app.dialogs.current);
    EXPECT_TRUE(out.output.starts_with("failed to run: ")) << out.output;
    EXPECT_EQ(h.app.shell_line, "");
    // The whole temporary tree is searched, not just the left folder, to catch a command that ran
    // in some other folder of the harness when the store offered none.
    for (const auto& p : fs::recursive_directory_iterator(h.dir.path()))
      EXPECT_NE(p.path().filename(), "should-not-exist");
  }
}

TEST(ShellLine, CtrlEnterInsertsTheQuotedCursorPathOfLocalFilesOnly) {
  Harness h([](config::Config&) {},
            [](const fs::path& left) {
              write(left / "a b.txt", "x");
              write(left / "it's", "x");
              write(left / "plain.txt", "x");
            });
  const cmd::Modifiers ctrl{.ctrl = true};
  h.cursor_to(LEFT, "a b.txt");
  // The first insertion goes through the key binding and the later ones through the message
  // itself, so both ways in are covered. It starts from an empty line, so no separating space
  // comes first.
  h.send(msg::KeyPressed{cmd::NamedKey::Enter, ctrl, false});
  const std::string base = h.left.string() + "/";
  EXPECT_EQ(h.app.shell_line, "'" + base + "a b.txt'");
  h.cursor_to(LEFT, "it's");
  h.send(msg::ShellInsertCursorPath{});
  h.cursor_to(LEFT, "plain.txt");
  h.send(msg::ShellInsertCursorPath{});
  // Inside single quotes a shell cannot escape a quote, so it's is written as 'it'\''s': close, an
  // escaped quote, open again. Paths are parted by one space, and one without special characters
  // stays bare.
  EXPECT_EQ(h.app.shell_line, "'" + base + "a b.txt' '" + base + "it'\\''s' " + base + "plain.txt");
  EXPECT_TRUE(std::holds_alternative<request::FocusShellLine>(h.app.window_requests.back()));

  // Both are emptied so that the checks below see only what the insertion inside the store does:
  // no text is added, yet the focus request is still made.
  h.app.shell_line.clear();
  h.app.window_requests.clear();
  h.enter_store(LEFT, "zip");
  h.cursor_to(LEFT, "inner.txt");
  h.send(msg::ShellInsertCursorPath{});
  EXPECT_EQ(h.app.shell_line, "");
  ASSERT_FALSE(h.app.window_requests.empty());
  EXPECT_TRUE(std::holds_alternative<request::FocusShellLine>(h.app.window_requests.back()));
}

// Editor ------------------------------------------------------------------------------------

// A stand-in editor on PATH that records its arguments.
struct EditorOnPath {
  fs::path bin, record;
  // Must be built before the edit command is sent, since it is the changed PATH that lets the bare
  // program name be found.
  EditorOnPath(Harness& h) {
    bin = h.dir.path() / "editor-bin";
    record = h.dir.path() / "record.txt";
    fs::create_directories(bin);
    // The arguments are written one per line to a temporary name and then renamed. wait_record
    // polls for the final name only, so it cannot read a half-written record.
    write(bin / "stand-in-editor",
          "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" '" + record.string() +
              "'\n");
    fs::permissions(bin / "stand-in-editor", fs::perms::owner_all);
    // The old PATH is kept behind the new folder because the script itself needs mv from it.
    h.env.set("PATH", bin.string() + ":" + std::string(::getenv("PATH")));
  }
  std::string wait_record() const {
    // The editor is a separate process that may still be running after settle, so the record is
    // polled for, 500 times 10 ms or about five seconds at most.
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read(record);
  }
};

TEST(EditCommand, F4StartsTheEditorOfTheFilesTypeWithThePathAsLastArgument) {
  Harness h([](config::Config& c) {
    // The first rule does not match a text file and names a program that does not exist, so
    // choosing it by mistake would show up as an alert. The second has an argument of its own,
    // which must arrive as a separate word before the path.
    c.editors = {{"image/*", "no-such-image-editor"}, {"text/*", "stand-in-editor --wait"}};
  });
  EditorOnPath editor(h);
  h.cursor_to(LEFT, "gamma.txt");
  h.command(CommandId::Edit);
  ASSERT_EQ(h.exec.pending_jobs(), 1u);  // the type is read on the pool
  h.settle();
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_EQ(editor.wait_record(), "--wait\n" + (h.left / "gamma.txt").string() + "\n");
}

TEST(EditCommand, NoMatchingEditorOpensTheSetUpAndAMissingProgramAlerts) {
  {
    // The only rule is for images and gamma.txt is text/plain, so no editor matches. The set-up
    // dialog then opens with the file and its type filled in and the command left blank.
    Harness h([](config::Config& c) { c.editors = {{"image/*", "stand-in-editor"}}; });
    h.cursor_to(LEFT, "gamma.txt");
    h.command(CommandId::Edit);
    h.settle();
    ASSERT_TRUE(h.app.dialogs.current);
    const auto& setup = std::get<dlg::EditorSetup>(*h.app.dialogs.current);
    EXPECT_EQ(setup.file, (h.left / "gamma.txt").string());
    EXPECT_EQ(setup.mime, "text/plain");
    EXPECT_EQ(setup.command, "");
    EXPECT_TRUE(std::holds_alternative<request::FocusDialogInput>(h.app.window_requests.back()));
  }
  {
    Harness h([](config::Config& c) { c.editors = {{"*", "no-such-editor-anywhere -x"}}; });
    h.cursor_to(LEFT, "gamma.txt");
    h.command(CommandId::Edit);
    h.settle();
    ASSERT_TRUE(h.app.dialogs.current);
    const auto& alert = std::get<AlertDialog>(*h.app.dialogs.current);
    EXPECT_EQ(alert.title, "Editor launch failed");
    EXPECT_EQ(alert.body,
              "Could not run 'no-such-editor-anywhere -x': No such file or directory (os error 2)");
  }
  {
    Harness h([](config::Config& c) { c.editors = {{"*", "'unclosed"}}; });
    // The type is given in the message, so nothing has to be read on the pool first. The alert is
    // expected straight from the update, without settle.
    h.send(msg::EditFile{(h.left / "gamma.txt").string(), "text/plain"});
    const auto& alert = std::get<AlertDialog>(*h.app.dialogs.current);
    EXPECT_EQ(alert.body, "Could not parse editor command ''unclosed'");
  }
}

TEST(EditCommand, InsideAnArchiveF4SaysNotSupportedAndFoldersAreNotEdited) {
  Harness h([](config::Config& c) { c.editors = {{"*", "stand-in-editor"}}; });
  // A folder under the cursor makes the command do nothing at all, neither a job nor a dialog,
  // whereas a file in a store below gets an alert, also without a job.
  h.cursor_to(LEFT, "alpha");
  h.command(CommandId::Edit);
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  EXPECT_FALSE(h.app.dialogs.current);
  h.enter_store(LEFT, "zip");
  h.cursor_to(LEFT, "inner.txt");
  h.command(CommandId::Edit);
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  ASSERT_TRUE(h.app.dialogs.current);
  EXPECT_EQ(std::get<AlertDialog>(*h.app.dialogs.current).title, "Not supported");
}

// Folder sizes ------------------------------------------------------------------------------

std::uint64_t find_sum(const fs::path& folder) {
  // With -type f, find leaves out symbolic links and folders, and %s prints each file's length in
  // bytes. That is the measure the panel's sizes are compared with.
  const auto [out, ok] = capture("find '" + folder.string() + "' -type f -printf '%s\\n'");
  EXPECT_TRUE(ok);
  std::uint64_t sum = 0;
  std::istringstream in(out);
  // Reading stops at the end of the output, so a folder without files gives no numbers and a sum
  // of 0.
  for (std::uint64_t n = 0; in >> n;)
    sum += n;
  return sum;
}

void fill_trees(const fs::path& left) {
  write(left / "alpha" / "one.bin", std::string(1000, 'a'));
  fs::create_directories(left / "alpha" / "deep" / "deeper");
  write(left / "alpha" / "deep" / "two.bin", std::string(2345, 'b'));
  write(left / "alpha" / "deep" / "deeper" / "three.bin", std::string(77777, 'c'));
  // Following this link would count one.bin twice and make alpha 1000 bytes too large.
  fs::create_symlink(left / "alpha" / "one.bin", left / "alpha" / "link");
  write(left / "beta" / "small", "12345");
  fs::create_directories(left / "beta" / "empty");
  fs::create_directories(left / "zeta");
}

TEST(FolderSizes, CountCommandMeasuresEveryVisibleFolderLikeFind) {
  Harness h({}, fill_trees);
  h.command(CommandId::CountDirContent);
  h.settle();
  const auto& sizes = h.app.panel(LEFT).folder_sizes;
  // The three folders only: gamma.txt lies beside them and gets no entry. The empty zeta must be
  // present with size 0, not absent.
  ASSERT_EQ(sizes.size(), 3u);
  for (const char* name : {"alpha", "beta", "zeta"})
    EXPECT_EQ(sizes.at(name), find_sum(h.left / name)) << name;
  EXPECT_EQ(sizes.at("alpha"), 1000u + 2345u + 77777u);
  EXPECT_FALSE(h.app.folder_sizes.queues[LEFT]);  // the batch ended
}

TEST(FolderSizes, AMarkedFolderIsMeasuredAndAskingTwiceQueuesOnce) {
  Harness h([](config::Config& c) { c.size_jobs_max = 0; }, fill_trees);
  h.cursor_to(LEFT, "alpha");
  // Marking alone starts a measurement of alpha, which takes the one allowed job. That is why the
  // names asked for next have to wait.
  h.send(msg::Panel{LEFT, pm::ToggleMark{}});
  ASSERT_EQ(h.exec.pending_jobs(), 1u);
  // Zero counts as one: the other names wait in the queue, each once.
  EXPECT_EQ(h.app.queue_folder_sizes(LEFT, {"beta", "zeta", "beta"}).kind(), AppTask::Kind::None);
  EXPECT_EQ(h.app.folder_sizes.queues[LEFT]->queue, (std::deque<std::string>{"beta", "zeta"}));
  // One job each for alpha, beta and zeta: a finished job starts the next from the queue, so
  // exactly one is pending before each pass and none after the third.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.exec.pending_jobs(), 1u);
    h.run_job();
  }
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  EXPECT_EQ(h.app.panel(LEFT).folder_sizes.size(), 3u);
  EXPECT_FALSE(h.app.folder_sizes.queues[LEFT]);
  // Nothing asked, nothing changed; an archive panel gets no measurements.
  EXPECT_TRUE(h.app.queue_folder_sizes(LEFT, {}).is_none());
  h.enter_store(RIGHT, "zip");
  EXPECT_TRUE(h.app.queue_folder_sizes(RIGHT, {"inner"}).is_none());
  EXPECT_FALSE(h.app.folder_sizes.queues[RIGHT]);
}

TEST(FolderSizes, ABatchOfAFolderLeftBehindIsCancelledAndItsResultsChangeNothing) {
  Harness h({}, fill_trees);
  // A second tab on the side shows alpha; its folders are being measured.
  h.command(CommandId::OpenNewTab);
  h.settle();
  h.cursor_to(LEFT, "alpha");
  h.send(msg::Panel{LEFT, pm::Activate{}});
  h.settle();
  ASSERT_EQ(h.app.panel(LEFT).path, (h.left / "alpha").string());
  h.command(CommandId::CountDirContent);
  ASSERT_EQ(h.exec.pending_jobs(), 1u);
  const auto old_id = h.app.folder_sizes.queues[LEFT]->generation;
  // Copied out now because the queue is gone after the tab change. The copy still sees the
  // cancellation made through the original.
  const auto cancel = h.app.folder_sizes.queues[LEFT]->cancel;
  // Back to the first tab: the batch goes at once, and its result changes nothing.
  h.command(CommandId::PrevTab);
  EXPECT_TRUE(cancel.is_set());
  EXPECT_FALSE(h.app.folder_sizes.queues[LEFT]);
  h.settle();
  EXPECT_TRUE(h.app.panel(LEFT).folder_sizes.empty());
  // A late result is delivered by hand. The folder now shown also has an alpha, so the name alone
  // would fit, and only the old batch number tells that the size belongs elsewhere.
  h.send(msg::FolderSizeMeasured{42, "alpha", old_id, LEFT});
  EXPECT_TRUE(h.app.panel(LEFT).folder_sizes.empty());

  // Asking for another folder's names on the same side replaces the batch.
  h.command(CommandId::CountDirContent);
  const auto first = h.app.folder_sizes.queues[LEFT]->cancel;
  h.cursor_to(LEFT, "alpha");
  h.send(msg::Panel{LEFT, pm::Activate{}});
  // Checked before settle: entering the folder cancels the batch at once, not when its waiting
  // jobs get to run.
  EXPECT_TRUE(first.is_set());
  h.settle();
  EXPECT_EQ(h.app.panel(LEFT).path, (h.left / "alpha").string());
  EXPECT_TRUE(h.app.panel(LEFT).folder_sizes.empty());
}

TEST(FolderSizes, UnderSizeSortTheCursorStaysOnItsEntryAndMissingResultsStillCount) {
  Harness h({}, fill_trees);
  h.send(msg::Panel{LEFT, pm::SortBy{panel::SortColumn::Size}});
  h.cursor_to(LEFT, "beta");
  // The results below are sent by hand and count only with the number of their batch. The next
  // batch takes the counter plus one, so the number is worked out before asking.
  const auto id = h.app.folder_sizes.batch_counter + 1;
  EXPECT_EQ(h.app.queue_folder_sizes(LEFT, {"alpha", "beta", "zeta", "ghost"}).kind(),
            AppTask::Kind::Batch);
  h.send(msg::FolderSizeMeasured{1'000'000, "alpha", id, LEFT});
  h.send(msg::FolderSizeMeasured{5, "beta", id, LEFT});
  EXPECT_EQ(h.app.panel(LEFT).cursor_entry_name(), "beta");
  h.send(msg::FolderSizeMeasured{0, "ghost", id, LEFT});  // no such entry: counted, not stored
  EXPECT_FALSE(h.app.panel(LEFT).folder_sizes.contains("ghost"));
  // Three of the four names have been answered, ghost among them, so the batch is still open. If
  // unknown names were not counted it would stay open after the last result too.
  ASSERT_TRUE(h.app.folder_sizes.queues[LEFT]);
  h.send(msg::FolderSizeMeasured{std::nullopt, "zeta", id, LEFT});  // the last, without size
  EXPECT_FALSE(h.app.folder_sizes.queues[LEFT]);
  EXPECT_EQ(h.app.panel(LEFT).cursor_entry_name(), "beta");
  // The sizes of one turn sort the panel once, at the turn's end.
  EXPECT_FALSE(h.app.panel(LEFT).resort_names.empty());
  h.app.end_turn();
  EXPECT_TRUE(h.app.panel(LEFT).resort_names.empty());
  EXPECT_EQ(h.app.panel(LEFT).cursor_entry_name(), "beta");
  std::vector<std::string> order;
  for (const auto* e : h.app.panel(LEFT).visible_entries())
    order.push_back(e->name);
  const auto pos = [&](const std::string& n) {
    return std::find(order.begin(), order.end(), n) - order.begin();
  };
  // Smallest first, so beta with 5 bytes stands before alpha with 1,000,000.
  EXPECT_LT(pos("beta"), pos("alpha"));
}

// A folder of many folders: a task measures several of them in turn, no more tasks run at once
// than allowed, and every folder gets its own size and its place under the size sort. Leaving
// the folder while tasks wait cancels them all.
TEST(FolderSizes, ManyFoldersGoSeveralToATaskAndEachGetsItsOwnSize) {
  constexpr int COUNT = 300;
  const auto name = [](int i) { return "m" + std::to_string(i); };
  Harness h([](config::Config& c) { c.size_jobs_max = 2; },
            [&](const fs::path& left) {
              for (int i = 0; i < COUNT; ++i) {
                fs::create_directories(left / "many" / name(i) / "sub");
                // Folder m17 holds 17 bytes, so a folder's number is its expected size and a
                // result stored under the wrong name is noticed. m0 covers size 0.
                write(left / "many" / name(i) / "sub" / "f", std::string(i, 'x'));
              }
            });
  h.cursor_to(LEFT, "many");
  h.send(msg::Panel{LEFT, pm::Activate{}});
  h.settle();
  ASSERT_EQ(h.app.panel(LEFT).entries.size(), static_cast<std::size_t>(COUNT));
  h.send(msg::Panel{LEFT, pm::SortBy{panel::SortColumn::Size}});
  h.cursor_to(LEFT, name(150));

  h.command(CommandId::CountDirContent);
  int tasks = 0;
  while (h.exec.pending_jobs() > 0) {
    EXPECT_LE(h.exec.pending_jobs(), 2u);
    h.run_job();
    h.app.end_turn();
    ++tasks;
  }
  // Fewer than 150 tasks for 300 folders means that a task measures more than two of them on
  // average.
  EXPECT_LT(tasks, COUNT / 2);
  EXPECT_FALSE(h.app.folder_sizes.queues[LEFT]);
  const auto& p = h.app.panel(LEFT);
  ASSERT_EQ(p.folder_sizes.size(), static_cast<std::size_t>(COUNT));
  std::vector<std::string> shown, by_size;
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(p.folder_sizes.at(name(i)), static_cast<std::uint64_t>(i)) << name(i);
    by_size.push_back(name(i));
  }
  for (const auto* e : p.visible_entries())
    shown.push_back(e->name);
  // by_size runs m0, m1, m2 up to m299, the order of the sizes. A plain comparison of names would
  // put m10 before m2, so the name order cannot pass for it.
  EXPECT_EQ(shown, by_size);
  EXPECT_EQ(p.cursor_entry_name(), name(150));

  // Measured again, then left at once: the waiting tasks change nothing in either folder.
  h.app.panel_mut(LEFT).folder_sizes.clear();
  h.command(CommandId::CountDirContent);
  ASSERT_EQ(h.exec.pending_jobs(), 2u);
  // Asked again meanwhile: the folders still queued stay there once, those the tasks took are
  // queued again.
  h.command(CommandId::CountDirContent);
  // A reference into the batch, so it must not be used after GoToParent below, which removes the
  // queue. The cancel flag is copied for that reason.
  const auto& queue = h.app.folder_sizes.queues[LEFT]->queue;
  EXPECT_EQ(queue.size(), static_cast<std::size_t>(COUNT));
  EXPECT_EQ(std::set<std::string>(queue.begin(), queue.end()).size(),
            static_cast<std::size_t>(COUNT));
  const auto cancel = h.app.folder_sizes.queues[LEFT]->cancel;
  h.send(msg::Panel{LEFT, pm::GoToParent{}});
  EXPECT_TRUE(cancel.is_set());
  h.settle();
  EXPECT_EQ(h.app.panel(LEFT).path, h.left.string());
  EXPECT_TRUE(h.app.panel(LEFT).folder_sizes.empty());
  EXPECT_FALSE(h.app.folder_sizes.queues[LEFT]);
}

// Every turn's end leaves the entries as a full stable sort of them would, with many sizes
// equal; also when the entries were sorted again between a result and the turn's end, so that
// the places noted with the results no longer hold their folders.
TEST(FolderSizes, EachTurnPlacesTheFoldersAsAFullSortWould) {
  constexpr int COUNT = 1000;
  const auto name = [](int i) { return "m" + std::to_string(i); };
  Harness h([](config::Config& c) { c.size_jobs_max = 1; },
            [&](const fs::path& left) {
              for (int i = 0; i < COUNT; ++i) {
                fs::create_directories(left / "many" / name(i));
                // Sizes repeat from 0 to 6, so about 143 folders share each one. With so many
                // ties, the order among equals decides whether the result matches a stable sort.
                write(left / "many" / name(i) / "f", std::string(i % 7, 'x'));
              }
            });
  h.cursor_to(LEFT, "many");
  h.send(msg::Panel{LEFT, pm::Activate{}});
  h.settle();
  h.send(msg::Panel{LEFT, pm::SortBy{panel::SortColumn::Size}});
  h.send(msg::Panel{LEFT, pm::SortBy{panel::SortColumn::Size}});  // largest first
  h.cursor_to(LEFT, name(123));
  h.command(CommandId::CountDirContent);
  for (int turn = 0; h.exec.pending_jobs() > 0; ++turn) {
    h.run_job();
    // Turns 1, 4, 7 and so on sort again between the job's result and the end of the turn. The
    // others take the plain path.
    if (turn % 3 == 1) {
      // Sorted the other way and back: everything moved, and the sizes of this turn are in.
      h.send(msg::Panel{LEFT, pm::SortBy{panel::SortColumn::Size}});
      h.send(msg::Panel{LEFT, pm::SortBy{panel::SortColumn::Size}});
      h.cursor_to(LEFT, name(123));
    }
    // The expected order is made from a copy taken before end_turn, because a stable sort depends
    // on the order it starts from. The copy's pending places are dropped so that the full sort
    // alone decides.
    panel::PanelState sorted = h.app.panel(LEFT);
    sorted.resort_names.clear();
    sorted.resort_at.clear();
    sorted.sort_keeping_cursor();
    h.app.end_turn();
    ASSERT_EQ(h.app.panel(LEFT).entries, sorted.entries) << "turn " << turn;
    EXPECT_EQ(h.app.panel(LEFT).cursor_entry_name(), name(123));
  }
  EXPECT_EQ(h.app.panel(LEFT).folder_sizes.size(), static_cast<std::size_t>(COUNT));
}

// Opening by content -------------------------------------------------------------------------

TEST(OpenByContent, AZipNamedDataBinOpensAsAFolderAndATextNamedZipDoesNot) {
  Harness h(
      {},
      [](const fs::path& left) {
        write(left / "member.txt", "member");
        const auto [out, ok] =
            capture("cd '" + left.string() + "' && zip -q data.bin member.txt && rm member.txt");
        EXPECT_TRUE(ok) << out;
        write(left / "notes.zip", "just some notes, not an archive\n");
      },
      fs::path(PLIMBAR_BIN_DIR));
  // The desktop's opener is a stand-in that records what it was given; it writes the record
  // under another name first so that the file appears whole.
  const fs::path bin = h.dir.path() / "opener-bin";
  const std::string opened = (h.dir.path() / "opened").string();
  fs::create_directories(bin);
  write(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened + ".part' && mv '" + opened +
                              ".part' '" + opened + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  h.env.set("PATH", bin.string() + ":" + std::string(::getenv("PATH")));
  h.cursor_to(LEFT, "notes.zip");
  h.send(msg::Panel{LEFT, pm::Activate{}});
  ASSERT_EQ(h.exec.pending_jobs(), 1u);  // the sniff, on the pool
  // Only the sniff is run, not settle, to catch the moment after it: the panel is still on local
  // files and no store is waiting to be opened.
  h.run_job();
  EXPECT_EQ(h.app.panel(LEFT).vfs->scheme(), "file");
  EXPECT_FALSE(h.app.panel(LEFT).stores.pending_vfs);
  h.settle();
  // The opener is a process of its own, so its record is awaited for up to about five seconds.
  for (int i = 0; i < 500 && !fs::exists(h.dir.path() / "opened"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read(h.dir.path() / "opened"), (h.left / "notes.zip").string());

  h.cursor_to(LEFT, "data.bin");
  h.send(msg::Panel{LEFT, pm::Activate{}});
  h.settle();
  // Entered by content alone, since nothing in the name data.bin suggests an archive. The listing
  // below must show just the one member.
  EXPECT_NE(h.app.panel(LEFT).vfs->scheme(), "file");
  std::vector<std::string> names;
  for (const auto* e : h.app.panel(LEFT).visible_entries())
    names.push_back(e->name);
  EXPECT_EQ(names, (std::vector<std::string>{"member.txt"}));
  h.app.plugins.hosts->shutdown_all_plugins();
}

}  // namespace
}  // namespace plimbar::app
