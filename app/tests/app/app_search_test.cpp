// Find files through the update step: opening the dialog, starting and stopping real worker
// processes on temporary trees, the events reaching the dialog, and what a hit leads to.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/app_state.hpp"
#include "app_harness.hpp"
#include "runtime/executor.hpp"
#include "testkit/mem_vfs.hpp"
#include "vfs/results_vfs.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace pm = panel::msg;
namespace sh = search_host;
using cmd::CommandId;
using cmd::NamedKey;
using K = sh::SearchEvent::Kind;

// A window state over a real tree, with `bin/plimbar_search` beside the program standing for
// the real worker or its fault-injecting build.
class Searches : public test::AppHarness {
 public:
  explicit Searches(const char* worker = SEARCH_BIN) : AppHarness(options(worker)) {}

  void search(SearchMessage m) { send(msg::Dialog{dmsg::Search{std::move(m)}}); }
  // Opens the dialog on the active panel and starts a search for `mask` (run by settle()).
  void start(const std::string& mask) {
    command(CommandId::SearchFor);
    search(search_msg::MaskChanged{mask});
    search(search_msg::Start{});
  }
  dlg::Search& dialog() { return std::get<dlg::Search>(*app.dialogs.current); }
  bool search_open() const {
    return app.dialogs.current && std::holds_alternative<dlg::Search>(*app.dialogs.current);
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  static test::HarnessOptions options(const char* worker) {
    test::HarnessOptions o;
    o.prepare = [worker](test::AppHarness& h) {
      fs::create_directories(h.left / "sub");
      std::ofstream(h.left / "a.txt") << "a";
      std::ofstream(h.left / "sub" / "b.txt") << "b";
      std::ofstream(h.left / "c.bin") << "c";
      fs::create_directories(h.dir.path() / "bin");
      fs::create_symlink(worker, h.dir.path() / "bin" / "plimbar_search");
    };
    return o;
  }
};

msg::SearchEvent batch(std::uint64_t id, std::vector<sh::SearchEvent> events) {
  return msg::SearchEvent{id, std::move(events), nullptr};
}

// Opening ------------------------------------------------------------------------------------

TEST(SearchOpen, CtrlF7OpensOnTheLocalFolderAndFocusesTheMask) {
  Searches h;
  h.send(msg::KeyPressed{cmd::FunctionKey{7}, cmd::Modifiers{false, true, false, false}, false});
  ASSERT_TRUE(h.search_open());
  EXPECT_EQ(h.dialog().root, h.left.string());
  EXPECT_TRUE(std::holds_alternative<search_status::Idle>(h.dialog().status));
  EXPECT_TRUE(std::any_of(
      h.app.window_requests.begin(), h.app.window_requests.end(),
      [](const WindowRequest& r) { return std::holds_alternative<request::FocusDialogInput>(r); }));
}

// A search means local folders: where the active panel does not list the local disk, the root
// is the folder a search or trash listing was opened from, or there is nothing to search.
TEST(SearchOpen, RootPerPanelStore) {
  struct Case {
    const char* name;
    std::function<void(Searches&)> arrange;
    std::optional<std::string> root;  // none: the "Not supported" alert
  };
  const std::vector<Case> cases = {
      {"archive or connection",
       [](Searches& h) {
         h.app.panel_mut(LEFT).vfs =
             std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
       },
       std::nullopt},
      {"search listing root",
       [](Searches& h) {
         h.send(msg::Panel{LEFT, pm::CursorFirst{}});
         h.exec.run(h.app.show_search_results({(h.left / "a.txt").string()}));
         h.settle();
         ASSERT_EQ(h.app.panel(LEFT).vfs->scheme(), "search");
       },
       "LEFT"},
      {"trash-like listing root",
       [](Searches& h) {
         auto trash = std::make_shared<vfs::ResultsVfs>(std::vector<std::string>{}, "trash");
         h.exec.run(panel_task(h.app.panel_mut(LEFT).open_search_results(trash), LEFT));
         h.settle();
         ASSERT_EQ(h.app.panel(LEFT).vfs->scheme(), "trash");
       },
       "LEFT"},
      {"folder below a search listing's root",
       [](Searches& h) {
         h.exec.run(h.app.show_search_results({(h.left / "sub").string()}));
         h.settle();
         h.send(msg::Panel{LEFT, pm::NavigateTo{(h.left / "sub").string()}});
         h.settle();
         ASSERT_EQ(h.app.panel(LEFT).vfs->scheme(), "search");
       },
       "LEFT/sub"},
  };
  for (const auto& c : cases) {
    Searches h;
    c.arrange(h);
    h.command(CommandId::SearchFor);
    ASSERT_TRUE(h.app.dialogs.current) << c.name;
    if (!c.root) {
      ASSERT_TRUE(std::holds_alternative<dlg::Alert>(*h.app.dialogs.current)) << c.name;
      EXPECT_EQ(std::get<dlg::Alert>(*h.app.dialogs.current).title, "Not supported") << c.name;
      continue;
    }
    std::string root = *c.root;
    root.replace(0, 4, h.left.string());
    ASSERT_TRUE(h.search_open()) << c.name;
    EXPECT_EQ(h.dialog().root, root) << c.name;
  }
}

// Searching ----------------------------------------------------------------------------------

TEST(SearchRun, HitsArriveAndTheSearchEnds) {
  Searches h;
  h.start(" *.txt ");
  EXPECT_EQ(h.dialog().mask, "*.txt");
  EXPECT_TRUE(std::holds_alternative<search_status::Running>(h.dialog().status));
  ASSERT_TRUE(h.dialog().log_path);
  ASSERT_TRUE(h.app.search.active);
  h.settle();
  EXPECT_TRUE(std::holds_alternative<search_status::Done>(h.dialog().status));
  EXPECT_EQ(
      Searches::sorted(h.dialog().results),
      (std::vector<std::string>{(h.left / "a.txt").string(), (h.left / "sub" / "b.txt").string()}));
  EXPECT_FALSE(h.app.search.active);
  // The log lies in this run's private folder.
  const fs::path log(*h.dialog().log_path);
  EXPECT_EQ(log.filename(), "plimbar_search-0.log");
  ASSERT_TRUE(h.app.search.logs->folder());
  EXPECT_EQ(log.parent_path(), *h.app.search.logs->folder());
}

TEST(SearchRun, TwoQuickStartsGiveTwoLogsAndStopTheFirst) {
  Searches h;
  h.start("*.txt");
  const auto first_cancel = h.app.search.cancel;
  const auto first_log = h.dialog().log_path;
  ASSERT_TRUE(first_cancel);
  EXPECT_FALSE(first_cancel->load());
  h.search(search_msg::Start{});
  EXPECT_TRUE(first_cancel->load());
  ASSERT_TRUE(h.dialog().log_path);
  EXPECT_NE(*h.dialog().log_path, *first_log);
  EXPECT_EQ(fs::path(*h.dialog().log_path).filename(), "plimbar_search-1.log");
  EXPECT_EQ(h.app.search.active, 1u);
  // Both searches run now: the first ends at once as cancelled, and nothing of it reaches the
  // dialog of the second.
  h.settle();
  EXPECT_TRUE(fs::exists(*first_log));
  EXPECT_TRUE(fs::exists(*h.dialog().log_path));
  EXPECT_TRUE(std::holds_alternative<search_status::Done>(h.dialog().status));
  EXPECT_EQ(h.dialog().results.size(), 2u);
}

TEST(SearchRun, BlankMaskResetsTheResultsAndStopsTheSearch) {
  Searches h;
  h.start("*.txt");
  h.settle();
  ASSERT_EQ(h.dialog().results.size(), 2u);
  h.dialog().find_content = true;
  h.dialog().query = "needle";
  h.search(search_msg::MaskChanged{"   "});
  h.search(search_msg::Start{});
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  EXPECT_TRUE(h.dialog().results.empty());
  EXPECT_FALSE(h.dialog().log_path);
  EXPECT_TRUE(std::holds_alternative<search_status::Idle>(h.dialog().status));
  EXPECT_TRUE(h.dialog().find_content);
  EXPECT_EQ(h.dialog().query, "needle");
  // A blank mask while a search runs: that search stops and its hits no longer land.
  h.search(search_msg::MaskChanged{"*"});
  h.search(search_msg::Start{});
  const auto cancel = h.app.search.cancel;
  h.search(search_msg::MaskChanged{""});
  h.search(search_msg::Start{});
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(h.app.search.active);
  h.settle();
  EXPECT_TRUE(h.dialog().results.empty());
  EXPECT_TRUE(std::holds_alternative<search_status::Idle>(h.dialog().status));
}

// Each event kind, and the events of other searches.
TEST(SearchRun, EventsFeedTheActiveSearchOnly) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> active;
    std::uint64_t id;
    std::vector<sh::SearchEvent> events;
    std::vector<std::string> results, failed, crashed;
    std::size_t status;  // index in SearchStatus
    bool still_active;
  };
  const sh::SearchEvent hit{K::Hit, "/h"}, failed{K::Failed, "/f"}, crashed{K::Crashed, "/c"};
  const std::vector<Case> cases = {
      {"hits, failures and crashes", 3, 3, {hit, failed, crashed}, {"/h"}, {"/f"}, {"/c"}, 1, true},
      {"done", 3, 3, {hit, {K::Done, {}}}, {"/h"}, {}, {}, 2, false},
      {"cancelled", 3, 3, {hit, {K::Cancelled, {}}}, {"/h"}, {}, {}, 3, false},
      {"error empties the results", 3, 3, {hit, {K::Error, "boom"}}, {}, {}, {}, 4, false},
      {"a stale id is dropped", 3, 2, {hit, {K::Done, {}}}, {}, {}, {}, 1, true},
      {"no active search", std::nullopt, 3, {hit}, {}, {}, {}, 1, false},
      {"nothing after the end", 3, 3, {{K::Done, {}}, hit}, {}, {}, {}, 2, false},
  };
  for (const auto& c : cases) {
    Searches h;
    h.app.dialogs.current = dlg::Search{};
    h.dialog().status = search_status::Running{};
    h.app.search.active = c.active;
    h.send(batch(c.id, c.events));
    EXPECT_EQ(h.dialog().results, c.results) << c.name;
    EXPECT_EQ(h.dialog().failed_paths, c.failed) << c.name;
    EXPECT_EQ(h.dialog().crashed_paths, c.crashed) << c.name;
    EXPECT_EQ(h.dialog().status.index(), c.status) << c.name;
    EXPECT_EQ(h.app.search.active.has_value(), c.still_active) << c.name;
  }
  // The end clears the active search even with the dialog closed.
  Searches h;
  h.app.search.active = 5;
  h.send(batch(5, {{K::Done, {}}}));
  EXPECT_FALSE(h.app.search.active);
  EXPECT_FALSE(h.app.dialogs.current);
}

// Stopping -----------------------------------------------------------------------------------

TEST(SearchStop, StopLeavesARunningCopyAlone) {
  Searches h;
  h.exec.run(h.app.queue_transfer(
      false, {{(h.left / "a.txt").string(), (h.right / "a.txt").string(), ops::ReplaceMode::Never}},
      LEFT, RIGHT));
  ASSERT_TRUE(h.app.jobs.running);
  h.start("*");
  const auto cancel = h.app.search.cancel;
  h.search(search_msg::Stop{});
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(h.app.jobs.running->cancel.is_set());
  EXPECT_TRUE(h.search_open());  // Stop keeps the dialog
  h.settle();
  EXPECT_TRUE(std::holds_alternative<search_status::Cancelled>(h.dialog().status));
  EXPECT_TRUE(fs::exists(h.right / "a.txt"));  // the copy ran to its end
}

// Escape, Close and Cancel all stop a running worker; the reopened dialog shows the form and the
// hits so far, with no search in progress.
TEST(SearchStop, EscapeCloseAndCancelEndTheWorker) {
  struct Case {
    const char* name;
    std::function<void(Searches&)> act;
  };
  const std::vector<Case> cases = {
      {"Escape", [](Searches& h) { h.command(CommandId::Escape); }},
      {"Close", [](Searches& h) { h.search(search_msg::Close{}); }},
      {"Cancel", [](Searches& h) { h.send(msg::Dialog{dmsg::Cancel{}}); }},
  };
  for (const auto& c : cases) {
    Searches h(SEARCH_FAULTY_BIN);
    std::ofstream(h.left / "slow.txt") << "needle";  // the faulty worker sleeps in this file
    h.command(CommandId::SearchFor);
    h.search(search_msg::MaskChanged{"*"});
    h.search(search_msg::FindContentToggled{true});
    h.search(search_msg::QueryChanged{"needle"});
    h.search(search_msg::Start{});
    ASSERT_EQ(h.exec.pending_jobs(), 1u);
    std::vector<AppMessage> out;
    std::atomic<bool> ended{false};
    std::thread worker([&] {
      out = h.exec.run_job(0);
      ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ended.load()) << c.name;
    c.act(h);
    EXPECT_FALSE(h.app.dialogs.current) << c.name;
    // The worker sleeps for 30 s; the host sees the flag within its next reads.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended.load()) << c.name;
    worker.join();
    ASSERT_FALSE(out.empty()) << c.name;
    const auto& last = std::get<msg::SearchEvent>(out.back());
    ASSERT_FALSE(last.events.empty()) << c.name;
    EXPECT_EQ(last.events.back().kind, K::Cancelled) << c.name;
    for (auto& m : out)
      h.exec.run(h.app.update(std::move(m)));
    EXPECT_FALSE(h.app.search.active) << c.name;
    h.command(CommandId::SearchFor);
    ASSERT_TRUE(h.search_open()) << c.name;
    EXPECT_EQ(h.dialog().mask, "*") << c.name;
    EXPECT_EQ(h.dialog().query, "needle") << c.name;
    EXPECT_FALSE(std::holds_alternative<search_status::Running>(h.dialog().status)) << c.name;
  }
}

// Remembering ------------------------------------------------------------------------------

TEST(SearchRemember, ReopenShowsTheLastFormAndResultsWithTheNewFolder) {
  Searches h;
  h.start("*.txt");
  h.settle();
  h.search(search_msg::Close{});
  h.send(msg::Command{cmd::Command{CommandId::SwitchPanels}});
  h.command(CommandId::SearchFor);
  ASSERT_TRUE(h.search_open());
  EXPECT_EQ(h.dialog().root, h.right.string());
  EXPECT_EQ(h.dialog().mask, "*.txt");
  EXPECT_EQ(h.dialog().results.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<search_status::Done>(h.dialog().status));
  // A dialog closed without results but with the remembered form, nothing searched since,
  // keeps the remembered ones.
  h.dialog().results.clear();
  h.command(CommandId::Escape);
  h.command(CommandId::SearchFor);
  EXPECT_EQ(h.dialog().mask, "*.txt");
  EXPECT_EQ(h.dialog().results.size(), 2u);
}

// The remembered hits belong to their form: a dialog closed with another form, or after a search
// that found nothing, is remembered with no results, never with the hits of the older search.
TEST(SearchRemember, NoOlderHitsUnderANewFormOrAfterAnEmptySearch) {
  struct Case {
    const char* name;
    std::function<void(Searches&)> act;
    const char* mask;  // the form reopened
  };
  const std::vector<Case> cases = {
      {"another form, nothing searched",
       [](Searches& h) {
         h.dialog().results.clear();
         h.search(search_msg::MaskChanged{"*.bin"});
       },
       "*.bin"},
      {"a new search that finds nothing",
       [](Searches& h) {
         h.search(search_msg::MaskChanged{"*.none"});
         h.search(search_msg::Start{});
         h.settle();
       },
       "*.none"},
      {"a blank mask",
       [](Searches& h) {
         h.search(search_msg::MaskChanged{""});
         h.search(search_msg::Start{});
       },
       ""},
      {"the same form searched again, finding nothing now",
       [](Searches& h) {
         fs::remove(h.left / "a.txt");
         fs::remove(h.left / "sub" / "b.txt");
         h.search(search_msg::Start{});
         h.settle();
       },
       "*.txt"},
  };
  for (const Case& c : cases) {
    Searches h;
    h.start("*.txt");
    h.settle();
    h.command(CommandId::Escape);
    h.command(CommandId::SearchFor);
    ASSERT_EQ(h.dialog().results.size(), 2u) << c.name;
    c.act(h);
    EXPECT_TRUE(h.dialog().results.empty()) << c.name;
    h.command(CommandId::Escape);
    h.command(CommandId::SearchFor);
    ASSERT_TRUE(h.search_open()) << c.name;
    EXPECT_EQ(h.dialog().mask, c.mask) << c.name;
    EXPECT_TRUE(h.dialog().results.empty()) << c.name;
    // And the next opening still shows that form without results.
    h.command(CommandId::Escape);
    h.command(CommandId::SearchFor);
    EXPECT_TRUE(h.dialog().results.empty()) << c.name;
  }
}

// Hits --------------------------------------------------------------------------------------

TEST(SearchHits, EnterOnARowShowsTheHitInTheActivePanel) {
  Searches h;
  h.start("b.txt");
  h.settle();
  ASSERT_EQ(h.dialog().results.size(), 1u);
  // Down puts the cursor on the only row, Enter opens it.
  h.send(msg::KeyPressed{NamedKey::Down, {}, false});
  h.send(msg::KeyPressed{NamedKey::Enter, {}, false});
  h.settle();
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_EQ(h.app.panel(LEFT).path, (h.left / "sub").string());
  EXPECT_EQ(h.app.panel(LEFT).cursor_path(), (h.left / "sub" / "b.txt").string());
  ASSERT_TRUE(h.app.dialogs.remembered_search);
}

// A hit is a local file: a panel listing an archive, a connection or a results store goes back
// to the local disk to show it.
TEST(SearchHits, OpenRowFromAPanelOffTheLocalDisk) {
  for (const std::string scheme : {"plugin", "search"}) {
    Searches h;
    h.start("b.txt");
    h.settle();
    if (scheme == "plugin") {
      h.app.panel_mut(LEFT).vfs = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
    } else {
      h.exec.run(h.app.show_search_results({(h.left / "sub" / "b.txt").string()}));
      h.settle();
    }
    ASSERT_EQ(h.app.panel(LEFT).vfs->scheme(), scheme);
    h.search(search_msg::OpenRow{0});
    h.settle();
    EXPECT_EQ(h.app.panel(LEFT).vfs->scheme(), "file") << scheme;
    EXPECT_EQ(h.app.panel(LEFT).path, (h.left / "sub").string()) << scheme;
    EXPECT_EQ(h.app.panel(LEFT).cursor_path(), (h.left / "sub" / "b.txt").string()) << scheme;
  }
}

TEST(SearchHits, ShowInPanelListsEveryHit) {
  Searches h;
  h.start("*.txt");
  h.settle();
  h.search(search_msg::ShowInPanel{});
  h.settle();
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_EQ(h.app.panel(LEFT).vfs->scheme(), "search");
  std::vector<std::string> names;
  for (const auto* e : h.app.panel(LEFT).visible_entries())
    names.push_back(e->name);
  EXPECT_EQ(
      Searches::sorted(names),
      (std::vector<std::string>{(h.left / "a.txt").string(), (h.left / "sub" / "b.txt").string()}));
  // Nothing to show: nothing happens.
  h.command(CommandId::SearchFor);
  h.dialog().results.clear();
  h.search(search_msg::ShowInPanel{});
  EXPECT_TRUE(h.search_open());
}

// Preview, Edit and View log act on files of the local disk, even while the active panel lists
// the hits of an earlier search; the dialog stays open.
TEST(SearchHits, PreviewEditAndViewLogHandTheLocalFileOn) {
  struct Case {
    const char* name;
    SearchMessage message;
    bool edit;  // else a view of a local file
    bool log;   // else the selected hit, past the end meaning the last row
  };
  const std::vector<Case> cases = {
      {"Preview", search_msg::Preview{}, false, false},
      {"Edit", search_msg::Edit{}, true, false},
      {"View log", search_msg::ViewLog{}, false, true},
  };
  for (const auto& c : cases) {
    Searches h;
    h.exec.run(h.app.show_search_results({(h.left / "a.txt").string()}));
    h.settle();
    ASSERT_EQ(h.app.panel(LEFT).vfs->scheme(), "search");
    h.start("*.txt");
    h.settle();
    ASSERT_EQ(h.dialog().results.size(), 2u) << c.name;
    h.dialog().selected = 99;
    const std::string want = c.log ? *h.dialog().log_path : h.dialog().results.back();
    h.search(c.message);
    auto out = h.exec.run_jobs();
    ASSERT_EQ(out.size(), 1u) << c.name;
    if (c.edit) {
      const auto* edit = std::get_if<msg::EditFile>(&out[0]);
      ASSERT_TRUE(edit) << c.name;
      EXPECT_EQ(edit->path, want);
      EXPECT_FALSE(edit->mime.empty());
    } else {
      const auto* staged = std::get_if<msg::ViewerStaged>(&out[0]);
      ASSERT_TRUE(staged && staged->result) << c.name;
      EXPECT_EQ(staged->result->file, want) << c.name;
      EXPECT_TRUE(staged->result->folder.empty()) << c.name;  // read in place, not copied
    }
    EXPECT_TRUE(h.search_open()) << c.name;
  }
}

}  // namespace
}  // namespace plimbar::app
