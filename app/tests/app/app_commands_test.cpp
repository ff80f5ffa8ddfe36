// Commands through the update step: the actions they become, marking by extension, the other
// panel, the clipboard, tabs and bookmarks.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app_update_harness.hpp"
#include "testkit/mem_vfs.hpp"

namespace plimbar::app {
namespace {

namespace pm = panel::msg;
using test::Harness;
using test::names;

// The position of member T in AppAction.
template <class T, std::size_t I = 0>
constexpr std::size_t action_index() {
  // Walks the alternatives at compile time and stops at the first match: for Alert, position 0
  // holds Help, so the search goes on and returns 1. A type that is not in AppAction runs past the
  // end and does not compile.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, AppAction>, T>)
    return I;
  else
    return action_index<T, I + 1>();
}

// Checks only how many actions a command gives and the type of the first. The loop never performs
// them, so one harness serves all rows and their order does not matter.
TEST(AppCommands, CommandsBecomeActions) {
  Harness h;
  struct Case {
    cmd::CommandId id;
    std::size_t index;  // of the first action in AppAction
    std::size_t count;
  };
  using I = cmd::CommandId;
  // MarkToggleDown is the row with two actions. With no dialog open, Escape becomes a Panel action
  // and not action::Escape.
  const Case cases[] = {
      {I::OpenTerminal, action_index<action::Terminal>(), 1},
      {I::FileProperties, action_index<action::Attributes>(), 1},
      {I::CursorUp, action_index<action::Panel>(), 1},
      {I::MarkToggleDown, action_index<action::Panel>(), 2},
      {I::SwitchPanels, action_index<action::SwitchSide>(), 1},
      {I::OpenNewTab, action_index<action::NewTab>(), 1},
      {I::PrevTab, action_index<action::CycleTab>(), 1},
      {I::AddBookmark, action_index<action::AddBookmark>(), 1},
      {I::ExitApp, action_index<action::Exit>(), 1},
      {I::CopyFullNamesToClip, action_index<action::CopyNames>(), 1},
      {I::Copy, action_index<action::CopyMove>(), 1},
      {I::OpenInOtherPanel, action_index<action::ShowInOtherPanel>(), 1},
      {I::Escape, action_index<action::Panel>(), 1},
      {I::KeyboardShortcuts, action_index<action::Help>(), 1},
      {I::SpreadSelection, action_index<action::SelectMask>(), 1},
      {I::ShrinkSelection, action_index<action::SelectMask>(), 1},
      {I::FilterSet, action_index<action::Filter>(), 1},
      {I::About, action_index<action::About>(), 1},
      {I::Configuration, action_index<action::Settings>(), 1},
      {I::CheckForUpdates, action_index<action::CheckUpdates>(), 1},
      {I::Edit, action_index<action::Edit>(), 1},
      {I::CountDirContent, action_index<action::FolderSizes>(), 1},
      {I::NetworkOpenConnection, action_index<action::Connect>(), 1},
      {I::NetworkBrowse, action_index<action::NetworkShares>(), 1},
      {I::DirectoryHotlist, action_index<action::Bookmarks>(), 1},
      {I::List, action_index<action::View>(), 1},
  };
  // The cursor rests on a file because some commands take their target from it and may give no
  // action without a suitable one.
  h.cursor_to(LEFT, "gamma.txt");
  for (const Case& c : cases) {
    auto actions = h.app.command_actions(cmd::Command(c.id));
    ASSERT_EQ(actions.size(), c.count) << cmd::command_name(c.id);
    EXPECT_EQ(actions[0].index(), c.index) << cmd::command_name(c.id);
  }
  // The members keep their fixed order.
  static_assert(action_index<action::Help>() == 0 && action_index<action::Alert>() == 1);
  // Only relative positions are pinned here, so alternatives may be added in between.
  static_assert(action_index<action::About>() < action_index<action::Panel>());
  static_assert(action_index<action::CopyNames>() < action_index<action::CheckUpdates>());
  // Both selection commands have the same index in the table; the mark flag is what tells them
  // apart.
  EXPECT_FALSE(
      std::get<action::SelectMask>(h.app.command_actions(cmd::Command(I::ShrinkSelection))[0])
          .mark);
}

TEST(AppCommands, ExtensionMarkingUsesTheCursorName) {
  Harness h;
  h.cursor_to(LEFT, "delta.TXT");
  auto actions = h.app.command_actions(cmd::Command(cmd::CommandId::SelectCurrentExtension));
  ASSERT_EQ(actions.size(), 1u);
  auto& m = std::get<pm::MarkByMask>(std::get<action::Panel>(actions[0]).message);
  // The extension keeps the case it has in the name, so delta.TXT gives *.TXT.
  EXPECT_EQ(m.mask, "*.TXT");
  // A name without an extension gives no action at all, instead of a mask that would match too
  // much.
  h.cursor_to(LEFT, "alpha");
  EXPECT_TRUE(
      h.app.command_actions(cmd::Command(cmd::CommandId::UnselectCurrentExtension)).empty());
}

TEST(AppCommands, OpenInOtherPanelOnAFileOrTheParentRowShowsTheOwnFolder) {
  // The empty string stands for the parent row. Each round gets a new harness because the command
  // changes the right panel and the active side.
  for (const char* name : {"gamma.txt", ""}) {
    Harness h;
    if (*name)
      h.cursor_to(LEFT, name);
    else
      h.app.panel_mut(LEFT).cursor = 0;  // the ".." row
    h.send(msg::Command{cmd::Command(cmd::CommandId::OpenInOtherPanel)});
    h.settle();
    // Neither row is a folder to hand over, so the right panel gets the folder the left one is
    // showing.
    EXPECT_EQ(h.app.panel(RIGHT).path, h.left.string()) << name;
    EXPECT_EQ(h.app.active_side, RIGHT);
  }
}

// A folder inside an archive goes to the other panel with its store: the other panel lists
// it there, and never looks for the inner path on the local disk.
TEST(AppCommands, OpenInOtherPanelHandsOverTheStore) {
  Harness h;
  // An in-memory store plays the opened archive; its paths do not exist in the harness's local
  // folders.
  auto archive = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
  archive->add_dir("/docs/inner");
  archive->add_file("/docs/inner/only-in-archive.txt", "x");
  archive->add_file("/docs/readme", "x");
  // A local folder at the inner path must not be what the other panel shows.
  auto& left = h.app.panel_mut(LEFT);
  // The frame records how to get out again: the folder holding the archive, the archive's file
  // name and the store that folder is on. It is pushed before the panel's own store is replaced,
  // as if pack.zip had been entered.
  left.stores.nested.push_back(panel::NestedVfsFrame{h.left.string(), "pack.zip", h.app.local_vfs});
  left.vfs = archive;
  h.exec.run(panel_task(left.set_path_and_reload("/docs"), LEFT));
  // The listing has to arrive before the cursor can be put on a name in it.
  h.settle();
  h.cursor_to(LEFT, "inner");
  h.send(msg::Command{cmd::Command(cmd::CommandId::OpenInOtherPanel)});
  h.settle();
  const auto& right = h.app.panel(RIGHT);
  // The same store object must be shared; an equal path alone would not show where the panel is
  // looking.
  EXPECT_EQ(right.vfs, h.app.panel(LEFT).vfs);
  EXPECT_EQ(right.path, "/docs/inner");
  // This name exists only in the archive, so finding it proves the listing came from there.
  EXPECT_EQ(names(right), (std::vector<std::string>{"only-in-archive.txt"}));
  EXPECT_FALSE(right.error.has_value());
  // Leaving the archive on the right goes back to the folder holding it.
  h.send(msg::Panel{RIGHT, pm::GoToParent{}});
  // The three steps go from /docs/inner to /docs, then to the archive's root, then out to the
  // local folder. The last one works only if the nested frame was handed over along with the
  // store.
  h.send(msg::Panel{RIGHT, pm::GoToParent{}});
  h.send(msg::Panel{RIGHT, pm::GoToParent{}});
  h.settle();
  EXPECT_EQ(h.app.panel(RIGHT).path, h.left.string());
  EXPECT_EQ(h.app.panel(RIGHT).vfs, h.app.local_vfs);
}

TEST(AppCommands, CopyNamesJoinsWithLineFeeds) {
  Harness h;
  // The blank in the second path must come through as it is, without quoting.
  h.exec.run(h.app.perform(action::CopyNames{{"/a", "/b c"}}));
  ASSERT_EQ(h.app.window_requests.size(), 1u);
  EXPECT_EQ(std::get<request::SetClipboard>(h.app.window_requests[0]).text, "/a\n/b c");
}

TEST(AppCommands, TabActionsCycleAndBookmarksAreKeptOnce) {
  Harness h;
  h.exec.run(h.app.perform(action::NewTab{"/", LEFT}));
  h.exec.run(h.app.perform(action::NewTab{h.right.string(), LEFT}));
  auto& tabs = h.app.tab_list(LEFT);
  ASSERT_EQ(tabs.size(), 3u);
  // Starting at the first tab makes the step of -1 wrap round to the last, index 2 of 3.
  tabs.select(0);
  h.exec.run(h.app.perform(action::CycleTab{-1, LEFT}));
  EXPECT_EQ(tabs.active_index(), 2u);
  h.exec.run(h.app.perform(action::AddBookmark{"/"}));
  h.exec.run(h.app.perform(action::AddBookmark{"/"}));
  // The harness starts without bookmarks, so a count of 1 shows that the second request added
  // nothing.
  ASSERT_EQ(h.app.config.bookmarks.size(), 1u);
  EXPECT_EQ(h.app.config.bookmarks[0].label, "/");
}

}  // namespace
}  // namespace plimbar::app
