// Cursor moves, navigation, history, listings that arrive late, and stores entered from
// inside one another, on real folders.
#include <gtest/gtest.h>

#include <fstream>

#include "panel_test_support.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "runtime/event_loop.hpp"
#include "test_env.hpp"
#include "vfs/results_vfs.hpp"

namespace plimbar::paneltest {
namespace {

using V = std::vector<std::string>;

const std::string TESTPLUG = std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug";

// "<tmp>/top" holds folders "a" (with "a/inner.txt"), "b", and files "f1", "data.zip".
struct NavFolder {
  testing::TempDir tmp;
  std::string top;
  NavFolder() : top((tmp.path() / "top").string()) {
    make_file(tmp.path() / "top/a/inner.txt", 3);
    make_dir(tmp.path() / "top/b");
    make_file(tmp.path() / "top/f1", 1);
    make_file(tmp.path() / "top/data.zip", 1);
  }
};

TEST(PanelCursor, MovesAndTheirBounds) {
  struct Case {
    std::size_t start;
    PanelMessage move;
    std::size_t row;
  };
  // Rows: 0 "..", 1 "a", 2 "b", 3 "data.zip", 4 "f1".
  const Case cases[] = {
      {0, msg::CursorUp{}, 0},    {2, msg::CursorUp{}, 1},   {4, msg::CursorDown{}, 4},
      {1, msg::CursorDown{}, 2},  {3, msg::PageUp{}, 0},     {1, msg::PageDown{}, 4},
      {3, msg::CursorFirst{}, 0}, {0, msg::CursorLast{}, 4},
  };
  NavFolder f;
  for (const Case& c : cases) {
    PanelRig rig(f.top);
    rig.go(msg::RowClicked{c.start});
    const auto token = rig.panel.scroll_request.token;
    rig.go(c.move);
    EXPECT_EQ(rig.panel.cursor, c.row) << c.move.index() << " from " << c.start;
    // Every move asks the list to show the cursor, also when it did not move.
    EXPECT_EQ(rig.panel.scroll_request.mode, ScrollRequest::MAKE_VISIBLE);
    EXPECT_EQ(rig.panel.scroll_request.row, c.row);
    EXPECT_GT(rig.panel.scroll_request.token, token);
  }
}

TEST(PanelCursor, EmptyRootWithoutParentRow) {
  PanelRig rig(vfs::local_vfs(), "/");
  rig.panel.loading = false;  // nothing listed: an empty store root
  EXPECT_FALSE(rig.panel.has_parent_row());
  rig.send(msg::PageDown{});
  EXPECT_EQ(rig.panel.cursor, 0u);
  rig.send(msg::CursorLast{});
  EXPECT_EQ(rig.panel.cursor, 0u);
}

TEST(PanelCursor, RefreshKeepsARowPastTheEnd) {
  NavFolder f;
  PanelRig rig(f.top);
  rig.go(msg::CursorLast{});
  ASSERT_EQ(rig.cursor_name(), "f1");
  std::filesystem::remove(f.tmp.path() / "top/f1");
  std::filesystem::remove(f.tmp.path() / "top/data.zip");
  rig.go(msg::Refresh{});
  EXPECT_EQ(rig.panel.cursor, 4u);
  EXPECT_FALSE(rig.panel.cursor_entry_name());
  EXPECT_FALSE(rig.panel.cursor_path());
  EXPECT_TRUE(rig.panel.selected_paths().empty());
  rig.go(msg::Activate{});  // nothing under the cursor: nothing happens
  EXPECT_EQ(rig.panel.path, f.top);
}

TEST(PanelNavigation, ParentReselectsTheFolderLeft) {
  NavFolder f;
  PanelRig rig(f.top + "/b");
  rig.go(msg::GoToParent{});
  EXPECT_EQ(rig.panel.path, f.top);
  EXPECT_EQ(rig.cursor_name(), "b");
  EXPECT_EQ(rig.panel.nav.history, (V{f.top + "/b", f.top}));
  // At "/" of the local store there is no parent and no ".." row.
  PanelRig root(vfs::local_vfs(), "/");
  root.settle();
  EXPECT_FALSE(root.panel.has_parent_row());
  root.send(msg::GoToParent{});
  EXPECT_EQ(root.exec.pending_jobs(), 0u);
  EXPECT_EQ(root.panel.path, "/");
}

TEST(PanelNavigation, HistoryBackAndForward) {
  NavFolder f;
  PanelRig rig(f.top);
  rig.go(msg::Activate{});  // ".." row: up
  rig.go(msg::NavigateTo{f.top + "/a"});
  rig.go(msg::NavigateTo{f.top + "/a/"});  // the same folder: no new element
  ASSERT_EQ(rig.panel.nav.history, (V{f.top, f.tmp.path().string(), f.top + "/a"}));
  struct Step {
    PanelMessage m;
    std::string path;
    std::size_t index;
  };
  const Step steps[] = {
      {msg::HistoryBack{}, f.tmp.path().string(), 1},
      {msg::HistoryBack{}, f.top, 0},
      {msg::HistoryBack{}, f.top, 0},  // nothing further back
      {msg::HistoryForward{}, f.tmp.path().string(), 1},
      {msg::NavigateTo{f.top + "/b"}, f.top + "/b", 2},  // drops the forward part
      {msg::HistoryForward{}, f.top + "/b", 2},
  };
  for (const Step& s : steps) {
    rig.go(s.m);
    EXPECT_EQ(rig.panel.path, s.path);
    EXPECT_EQ(rig.panel.nav.history_index, s.index);
  }
  EXPECT_EQ(rig.panel.nav.history, (V{f.top, f.tmp.path().string(), f.top + "/b"}));
}

TEST(PanelNavigation, NavigationResetsTheFolderState) {
  NavFolder f;
  PanelRig rig(f.top);
  rig.go(msg::RowRightClicked{1});
  rig.go(msg::QuickFindChar{U'f'});
  rig.send(msg::NavigateTo{f.top});  // the same folder: listed again, reset all the same
  EXPECT_TRUE(rig.panel.selection.marked.empty());
  EXPECT_TRUE(rig.panel.size_queue.empty());
  EXPECT_TRUE(rig.panel.finder.quick_find.empty());
  EXPECT_TRUE(rig.panel.entries.empty());
  EXPECT_TRUE(rig.panel.loading);
  EXPECT_EQ(rig.panel.cursor, 0u);
  EXPECT_EQ(rig.panel.nav.history.size(), 1u);
  rig.settle();
  EXPECT_FALSE(rig.panel.loading);
  EXPECT_EQ(rig.names(), (V{"a", "b", "data.zip", "f1"}));
}

TEST(PanelListing, AnswersForAFolderLeftAreDropped) {
  // Two listings in flight; whichever order they answer in, the panel shows the folder it
  // went to last.
  for (const bool newest_first : {false, true}) {
    NavFolder f;
    PanelRig rig(f.top);
    rig.send(msg::NavigateTo{f.top + "/a"});
    rig.send(msg::NavigateTo{f.top + "/b"});
    ASSERT_EQ(rig.exec.pending_jobs(), 2u);
    std::vector<PanelMessage> answers;
    for (std::size_t i :
         newest_first ? std::vector<std::size_t>{1, 0} : std::vector<std::size_t>{0, 0})
      for (PanelMessage& m : rig.exec.run_job(i))
        answers.push_back(std::move(m));
    for (PanelMessage& m : answers)
      rig.exec.run(rig.panel.update(std::move(m)));
    EXPECT_EQ(rig.panel.path, f.top + "/b");
    EXPECT_TRUE(rig.names().empty()) << "newest first: " << newest_first;
    EXPECT_FALSE(rig.panel.loading);
  }
  // The same after a move back up with a reselect pending: the old answer would put the
  // cursor on the wrong entry.
  NavFolder f;
  PanelRig rig(f.top + "/a");
  rig.send(msg::Refresh{});
  rig.send(msg::GoToParent{});
  auto stale = rig.exec.run_job(0);
  rig.exec.run(rig.panel.update(std::move(stale.front())));
  EXPECT_TRUE(rig.panel.loading);
  EXPECT_EQ(rig.panel.reselect, "a");
  rig.settle();
  EXPECT_EQ(rig.cursor_name(), "a");
}

TEST(PanelListing, MissingFolderGoesHome) {
  NavFolder f;
  testing::ScopedEnv env;
  env.set("HOME", f.top);
  PanelRig rig(f.top + "/b");
  std::filesystem::remove(f.tmp.path() / "top/b");
  rig.go(msg::Refresh{});
  EXPECT_EQ(rig.panel.path, f.top);
  EXPECT_FALSE(rig.panel.error);
  // With the home folder gone as well the error is shown.
  env.set("HOME", f.top + "/gone");
  PanelRig lost(f.top + "/gone");
  EXPECT_TRUE(lost.panel.error);
  EXPECT_EQ(lost.panel.path, f.top + "/gone");
  EXPECT_FALSE(lost.panel.loading);
}

TEST(PanelListing, RevealAndGoToFile) {
  NavFolder f;
  PanelRig rig(f.top);
  rig.go(msg::GoToFile{f.top + "/a/inner.txt"});
  EXPECT_EQ(rig.panel.path, f.top + "/a");
  EXPECT_EQ(rig.cursor_name(), "inner.txt");
  rig.go(msg::GoToFile{f.top + "/a/missing"});  // same folder, no such entry: cursor stays
  EXPECT_EQ(rig.cursor_name(), "inner.txt");
  EXPECT_EQ(rig.exec.pending_jobs(), 0u);
  make_file(f.tmp.path() / "top/a/new.txt", 1);
  rig.send(msg::RevealFile{f.top + "/a/new.txt"});  // same folder: listed again
  EXPECT_EQ(rig.exec.pending_jobs(), 1u);
  rig.settle();
  EXPECT_EQ(rig.cursor_name(), "new.txt");
  rig.go(msg::RevealFile{f.top + "/f1"});
  EXPECT_EQ(rig.panel.path, f.top);
  EXPECT_EQ(rig.cursor_name(), "f1");
  rig.go(msg::GoToFile{"/"});  // no name: nothing
  EXPECT_EQ(rig.panel.path, f.top);
}

TEST(PanelActivate, FilesGoToTheOutbox) {
  NavFolder f;
  PanelRig rig(f.top);
  rig.go(msg::RowClicked{static_cast<std::size_t>(rig.row_of("f1"))});
  rig.go(msg::Activate{});
  EXPECT_EQ(rig.panel.open_file, f.top + "/f1");
  EXPECT_FALSE(rig.panel.launch_file);
  rig.panel.open_file.reset();
  rig.go(msg::RowDoubleClicked{static_cast<std::size_t>(rig.row_of("data.zip"))});
  EXPECT_EQ(rig.panel.launch_file, f.top + "/data.zip");
  EXPECT_FALSE(rig.panel.open_file);
  rig.go(msg::RowDoubleClicked{static_cast<std::size_t>(rig.row_of("a"))});
  EXPECT_EQ(rig.panel.path, f.top + "/a");
  rig.go(msg::RowDoubleClicked{0});
  EXPECT_EQ(rig.panel.path, f.top);
  EXPECT_EQ(rig.cursor_name(), "a");
}

// A store standing for an archive: "/docs/readme" and "/top.txt".
std::shared_ptr<fstest::MemVfs> archive_store() {
  auto mem = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
  mem->add_file("/docs/readme", "r");
  mem->add_file("/top.txt", "t");
  return mem;
}

TEST(PanelStores, EnterAndLeaveAnArchive) {
  NavFolder f;
  PanelRig rig(f.top);
  rig.go(msg::RowRightClicked{static_cast<std::size_t>(rig.row_of("f1"))});
  rig.go(msg::RowClicked{static_cast<std::size_t>(rig.row_of("data.zip"))});
  rig.exec.run(rig.panel.enter_vfs(archive_store()));
  EXPECT_EQ(rig.panel.path, f.top);  // still where it was until the store answers
  ASSERT_TRUE(rig.panel.stores.pending_vfs);
  rig.settle();
  EXPECT_EQ(rig.panel.vfs->scheme(), "plugin");
  EXPECT_EQ(rig.panel.path, "/");
  EXPECT_EQ(rig.names(), (V{"docs", "top.txt"}));
  EXPECT_TRUE(rig.panel.has_parent_row());
  EXPECT_TRUE(rig.panel.selection.marked.empty());
  EXPECT_EQ(rig.panel.nav.history, (V{"/"}));
  ASSERT_EQ(rig.panel.stores.nested.size(), 1u);
  EXPECT_EQ(rig.panel.stores.nested.back().reselect_name, "data.zip");
  EXPECT_EQ(rig.panel.tab_label(), "zip://data.zip");
  // In the archive a panel is saved as the archive's own place plus the inner path.
  EXPECT_EQ(rig.panel.saved_location(), f.top + "/data.zip");
  rig.go(msg::RowClicked{1});
  rig.go(msg::Activate{});
  EXPECT_EQ(rig.panel.path, "/docs");
  EXPECT_EQ(rig.panel.saved_location(), f.top + "/data.zip/docs");
  // Enter on a file inside an archive, or a double click, does nothing.
  rig.go(msg::RowClicked{1});
  rig.go(msg::Activate{});
  rig.go(msg::RowDoubleClicked{1});
  EXPECT_FALSE(rig.panel.open_file);
  EXPECT_FALSE(rig.panel.launch_file);
  EXPECT_EQ(rig.panel.path, "/docs");
  // Up to the archive's root with the cursor on "docs", then out onto the archive file.
  rig.go(msg::GoToParent{});
  EXPECT_EQ(rig.panel.path, "/");
  EXPECT_EQ(rig.cursor_name(), "docs");
  rig.go(msg::GoToParent{});
  EXPECT_EQ(rig.panel.vfs->scheme(), "file");
  EXPECT_EQ(rig.panel.path, f.top);
  EXPECT_TRUE(rig.panel.stores.nested.empty());
  EXPECT_EQ(rig.cursor_name(), "data.zip");
  EXPECT_EQ(rig.panel.nav.history, (V{f.top}));
  rig.go(msg::HistoryBack{});  // the history holds only the outer folder now
  EXPECT_EQ(rig.panel.path, f.top);
}

TEST(PanelStores, ArchiveEnteredAtTheLocalRootHasAParentRow) {
  PanelRig rig(vfs::local_vfs(), "/");
  rig.settle();
  EXPECT_FALSE(rig.panel.has_parent_row());
  rig.exec.run(rig.panel.enter_vfs(archive_store()));
  rig.settle();
  EXPECT_EQ(rig.panel.path, "/");
  EXPECT_TRUE(rig.panel.has_parent_row());
  EXPECT_EQ(rig.panel.row_count(), 3u);
}

TEST(PanelStores, OnlyTheLastStoreEnteredIsUsed) {
  NavFolder f;
  PanelRig rig(f.top);
  auto first = archive_store();
  auto second = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
  second->add_file("/second.txt", "2");
  rig.exec.run(rig.panel.enter_vfs(first));
  rig.exec.run(rig.panel.enter_vfs(second));
  // The second answers first, then the first: the late one is dropped.
  auto a2 = rig.exec.run_job(1);
  auto a1 = rig.exec.run_job(0);
  rig.exec.run(rig.panel.update(std::move(a2.front())));
  rig.exec.run(rig.panel.update(std::move(a1.front())));
  EXPECT_EQ(rig.panel.vfs.get(), second.get());
  EXPECT_EQ(rig.names(), (V{"second.txt"}));
  EXPECT_EQ(rig.panel.stores.nested.size(), 1u);
}

TEST(PanelStores, PasswordAndFailure) {
  NavFolder f;
  PanelRig rig(f.top);
  auto locked = std::make_shared<LockedMemVfs>("pw");
  locked->add_file("/secret", "s");
  rig.go(msg::RowClicked{static_cast<std::size_t>(rig.row_of("data.zip"))});
  rig.exec.run(rig.panel.enter_vfs(locked));
  rig.settle();
  ASSERT_TRUE(rig.panel.stores.password_request);
  EXPECT_EQ(rig.panel.stores.password_request->label, "data.zip");
  EXPECT_FALSE(rig.panel.vfs_error);
  EXPECT_FALSE(rig.panel.loading);
  EXPECT_EQ(rig.panel.path, f.top);
  // Unlocked, the application enters it again.
  ASSERT_TRUE(locked->unlock("pw").has_value());
  rig.panel.stores.password_request.reset();
  rig.exec.run(rig.panel.enter_vfs(locked));
  rig.settle();
  EXPECT_EQ(rig.names(), (V{"secret"}));

  auto broken = archive_store();
  broken->unlistable.insert("/");
  PanelRig other(f.top);
  other.exec.run(other.panel.enter_vfs(broken));
  other.settle();
  EXPECT_TRUE(other.panel.vfs_error);
  EXPECT_FALSE(other.panel.stores.password_request);
  EXPECT_EQ(other.panel.path, f.top);
  EXPECT_TRUE(other.panel.stores.nested.empty());
}

TEST(PanelStores, ConnectionLabelInPathsAndTabs) {
  auto share = std::make_shared<LabelledMemVfs>("sftp://user@host:2222/a-very-long-share-name");
  share->add_dir("/pub/x");
  PanelRig rig(share, "/pub");
  rig.settle();
  rig.panel.path_editor.path_text = "sftp://user@host:2222/a-very-long-share-name/pub/x";
  EXPECT_EQ(rig.panel.display_path(), "/pub/x");
  EXPECT_EQ(rig.panel.saved_location(), "sftp://user@host:2222/a-very-long-share-name/pub");
  EXPECT_EQ(rig.panel.tab_label(), shorten_label("sftp://user@host:2222/a-very-long-share-name"));
  rig.go(msg::PathSubmitted{});
  EXPECT_EQ(rig.panel.path, "/pub/x");
}

TEST(PanelStores, SearchResultsAndTrash) {
  NavFolder f;
  PanelRig rig(f.top);
  const std::string inner = f.top + "/a/inner.txt";
  rig.exec.run(rig.panel.open_search_results(
      std::make_shared<vfs::ResultsVfs>(std::vector<std::string>{inner, f.top + "/b"}, "search")));
  rig.settle();
  EXPECT_EQ(rig.panel.vfs->scheme(), "search");
  EXPECT_EQ(rig.names(), (V{f.top + "/b", inner}));
  EXPECT_EQ(rig.panel.saved_location(), f.top);
  // A second search replaces the first instead of nesting inside it.
  rig.exec.run(rig.panel.open_search_results(
      std::make_shared<vfs::ResultsVfs>(std::vector<std::string>{inner}, "trash")));
  rig.settle();
  EXPECT_EQ(rig.panel.vfs->scheme(), "trash");
  ASSERT_EQ(rig.panel.stores.nested.size(), 1u);
  EXPECT_EQ(rig.panel.stores.nested.back().outer_path, f.top);
  // Enter on a file shows it in its own folder on the local store.
  rig.go(msg::RowClicked{1});
  rig.go(msg::Activate{});
  EXPECT_EQ(rig.panel.vfs->scheme(), "file");
  EXPECT_TRUE(rig.panel.stores.nested.empty());
  EXPECT_EQ(rig.panel.path, f.top + "/a");
  EXPECT_EQ(rig.cursor_name(), "inner.txt");
}

TEST(PanelStores, SearchHitInTheFolderTheListingStoodOn) {
  // A hit directly below "/": its folder is the listing's own path, and it is still listed.
  PanelRig rig(vfs::local_vfs(), "/");
  rig.settle();
  rig.exec.run(rig.panel.open_search_results(
      std::make_shared<vfs::ResultsVfs>(std::vector<std::string>{"/tmp"}, "search")));
  rig.settle();
  rig.panel.entries.front().is_dir = false;  // stand in for a plain file at the top level
  rig.panel.recompute_order();
  rig.go(msg::RowClicked{1});
  rig.go(msg::Activate{});
  EXPECT_EQ(rig.panel.vfs->scheme(), "file");
  EXPECT_EQ(rig.panel.path, "/");
  EXPECT_EQ(rig.cursor_name(), "tmp");
}

TEST(PanelStores, NavigateLocalLeavesEveryStore) {
  NavFolder f;
  PanelRig rig(f.top);
  rig.exec.run(rig.panel.enter_vfs(archive_store()));
  rig.settle();
  ASSERT_EQ(rig.panel.stores.nested.size(), 1u);
  rig.go(msg::NavigateLocal{f.top + "/b"});
  EXPECT_EQ(rig.panel.vfs->scheme(), "file");
  EXPECT_TRUE(rig.panel.stores.nested.empty());
  EXPECT_EQ(rig.panel.path, f.top + "/b");
}

// A store that is slow to open (the test plugin connects only after half a second) answers
// after the user moved on: every move drops it, and the panel stays where the user took it.
TEST(PanelStores, ASlowOpenIsDroppedByEveryMove) {
  NavFolder f;
  testing::TempDir store;
  make_file(store.path() / "inside.txt", 1);
  std::ofstream(store.path() / ".testplug-mode") << "late-connect\n";
  plugin_host::PluginHosts hosts(testkit::patient_timeouts());
  struct Case {
    const char* what;
    PanelMessage move;
    std::string path;  // where the panel ends
  };
  const Case cases[] = {
      {"navigate", msg::NavigateTo{f.top + "/b"}, f.top + "/b"},
      {"parent", msg::GoToParent{}, f.top},
      {"history", msg::HistoryBack{}, f.top},
      {"home", msg::NavigateLocal{f.top + "/b"}, f.top + "/b"},
  };
  for (const Case& c : cases) {
    auto loop = std::make_shared<runtime::LoopDispatcher>();
    PanelState panel;
    int opened = 0;
    std::unique_ptr<runtime::ThreadExecutor<PanelMessage>> exec;
    exec = std::make_unique<runtime::ThreadExecutor<PanelMessage>>(
        loop,
        [&](PanelMessage m) {
          if (std::holds_alternative<msg::VfsOpened>(m)) ++opened;
          exec->run(panel.update(std::move(m)));
        },
        plugin_host::blocking_pool());
    auto [p, task] = PanelState::create(vfs::local_vfs(), f.top, vfs::local_vfs());
    panel = std::move(p);
    exec->run(std::move(task));
    exec->run(panel.update(msg::NavigateTo{f.top + "/a"}));
    ASSERT_TRUE(loop->run_until([&] { return !panel.loading; }, std::chrono::seconds(20)));

    const auto slow = plugin_host::open_plugin_vfs(hosts, TESTPLUG, store.path().string());
    exec->run(panel.begin_vfs_listing(slow, "slow.tpk"));
    exec->run(panel.update(c.move));
    ASSERT_TRUE(
        loop->run_until([&] { return opened == 1 && !panel.loading; }, std::chrono::seconds(20)))
        << c.what;
    EXPECT_EQ(panel.vfs->scheme(), "file") << c.what;
    EXPECT_EQ(panel.path, c.path) << c.what;
    EXPECT_TRUE(panel.stores.nested.empty()) << c.what;
    EXPECT_FALSE(panel.stores.pending_vfs) << c.what;
    EXPECT_FALSE(panel.vfs_error) << c.what;
    exec.reset();
  }
  hosts.shutdown_all_plugins();
}

TEST(PanelListing, ThroughTheProgramsExecutor) {
  // The same messages on the pool and a dispatcher loop, as the program runs them.
  NavFolder f;
  auto loop = std::make_shared<runtime::LoopDispatcher>();
  PanelState panel;
  std::unique_ptr<runtime::ThreadExecutor<PanelMessage>> exec;
  exec = std::make_unique<runtime::ThreadExecutor<PanelMessage>>(
      loop, [&](PanelMessage m) { exec->run(panel.update(std::move(m))); },
      plugin_host::blocking_pool());
  auto [p, task] = PanelState::create(vfs::local_vfs(), f.top, vfs::local_vfs());
  panel = std::move(p);
  exec->run(std::move(task));
  ASSERT_TRUE(loop->run_until([&] { return !panel.loading; }, std::chrono::seconds(20)));
  exec->run(panel.update(msg::NavigateTo{f.top + "/a"}));
  ASSERT_TRUE(loop->run_until([&] { return !panel.loading; }, std::chrono::seconds(20)));
  exec->run(panel.update(msg::GoToParent{}));
  ASSERT_TRUE(loop->run_until([&] { return !panel.loading; }, std::chrono::seconds(20)));
  EXPECT_EQ(panel.path, f.top);
  EXPECT_EQ(panel.cursor_entry_name(), "a");
  exec->run(panel.update(msg::QuickFindChar{U'f'}));
  ASSERT_TRUE(
      loop->run_until([&] { return panel.finder.quick_find.empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(panel.cursor_entry_name(), "f1");
}

}  // namespace
}  // namespace plimbar::paneltest
