// The application actions and the selection, editor, about and quit dialogs through the update
// step with the manual executor, on a temporary folder listed by the real panels; programs the
// dialogs start are stand-in scripts on a temporary PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_state.hpp"
#include "app_harness.hpp"
#include "runtime/executor.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using cmd::CommandId;

using test::read;

// The text `p` holds once it exists (a started program writes it), or "" after five seconds.
std::string eventually_read(const fs::path& p) {
  // An existing but empty file counts as not yet written. 500 tries with pauses of 10 ms make up
  // the five seconds.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) > 0) return read(p);
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
  return {};
}

// The harness with the left panel on a folder of four files and the subfolder docs. Tests create
// it as a local object, so each starts with its own application state and can build a fresh one
// whenever it needs to.
class Actions : public test::AppHarness {
 public:
  // Both are derived from members of the base class, which is fully constructed before these
  // initialisers run.
  fs::path folder = left, bin = dir.path() / "bin";

  Actions() : AppHarness(options()) {}

  // Hides the base version so that every message is settled before the call returns; tests can
  // then check the state on the next line.
  void send(AppMessage m) {
    AppHarness::send(std::move(m));
    settle();
  }
  void command(CommandId id) { send(msg::Command{cmd::Command(id)}); }
  void dialog_msg(DialogMessage m) { send(msg::Dialog{std::move(m)}); }
  // A stand-in program on PATH that writes its arguments, one a line, to `out`.
  fs::path script(const std::string& name, const fs::path& out) {
    const fs::path p = bin / name;
    // The output is written under a .part name and renamed when complete, so eventually_read
    // cannot pick up half of it. printf repeats its format for each argument: the two arguments
    // --wait and /x/c.md give two lines.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out.string() << ".part && mv "
                     << out.string() << ".part " << out.string() << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::vector<std::string> marked() const {
    std::vector<std::string> names(app.panel(LEFT).selection.marked.begin(),
                                   app.panel(LEFT).selection.marked.end());
    // Sorted by byte value, so capitals come before small letters and Notes.TXT precedes a.txt in
    // the expected lists.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // Static because the result is passed to the base constructor, when no member of this class
  // exists yet.
  static test::HarnessOptions options() {
    test::HarnessOptions o;
    o.left = "work";
    o.right = "";
    o.folders = {"work/docs", "bin"};
    o.plugin_dir = "plugins";
    o.prepare = [](test::AppHarness& h) {
      // Each file holds its own name. The mixed-case Notes.TXT is there to tell case-sensitive
      // masks from the others.
      for (const char* name : {"a.txt", "b.txt", "c.md", "Notes.TXT"})
        std::ofstream(h.left / name) << name;
      h.env.set("PATH", (h.dir.path() / "bin").string() + ":" +
                            std::string(::getenv("PATH") ? ::getenv("PATH") : ""));
    };
    o.write_first_save = true;
    return o;
  }
};

// Marking and the display filter -------------------------------------------------------------

TEST(SelectionDialogs, MasksMarkAndUnmarkThroughTheRealPanel) {
  Actions h;
  // The four files and docs; the parent row is not among the entries.
  ASSERT_EQ(h.app.panel(LEFT).entries.size(), 5u);
  struct Step {
    CommandId command;
    const char* mask;
    bool case_sensitive;
    std::vector<std::string> marked;
  };
  // The steps build on each other, as marks carry over from one to the next. All five names are
  // marked, then none; *.txt without regard to case marks three, and the case-sensitive *.TXT then
  // takes away only Notes.TXT, leaving two.
  const Step steps[] = {
      // Blank means everything, folders included.
      {CommandId::SpreadSelection, "  ", false, {"Notes.TXT", "a.txt", "b.txt", "c.md", "docs"}},
      {CommandId::ShrinkSelection, "", false, {}},
      {CommandId::SpreadSelection, " *.txt ", false, {"Notes.TXT", "a.txt", "b.txt"}},
      {CommandId::ShrinkSelection, "*.TXT", true, {"a.txt", "b.txt"}},
  };
  for (const Step& s : steps) {
    // Cleared so that focus_requested below can only be answered by the dialog this step opens.
    h.app.window_requests.clear();
    h.command(s.command);
    ASSERT_TRUE(h.app.dialogs.current &&
                std::holds_alternative<dlg::SelectMask>(*h.app.dialogs.current));
    EXPECT_EQ(std::get<dlg::SelectMask>(*h.app.dialogs.current).select,
              s.command == CommandId::SpreadSelection);
    EXPECT_TRUE(h.focus_requested());
    h.dialog_msg(dmsg::TextInput{s.mask});
    // Sent only when case matters, because a newly opened mask dialog starts with the option off.
    if (s.case_sensitive) h.dialog_msg(dmsg::MaskCaseToggled{true});
    h.dialog_msg(dmsg::Confirm{});
    EXPECT_FALSE(h.app.dialogs.current);
    EXPECT_EQ(h.marked(), s.marked) << s.mask;
  }
}

TEST(SelectionDialogs, FilterSetsAndClears) {
  Actions h;
  struct Step {
    const char* mask;
    std::optional<std::string> filter;
    std::size_t visible;  // entries shown (folders stay), the parent row not counted
  };
  // Unlike the mask dialog's default, the filter respects case: *.txt shows a.txt, b.txt and docs,
  // which makes 3, and hides Notes.TXT. A blank mask removes the filter and shows all 5; *.md
  // shows c.md and docs. Each step also starts with the previous filter in place, so the blank one
  // proves that clearing works.
  const Step steps[] = {{" *.txt ", "*.txt", 3}, {"   ", std::nullopt, 5}, {"*.md", "*.md", 2}};
  for (const Step& s : steps) {
    h.command(CommandId::FilterSet);
    ASSERT_TRUE(h.app.dialogs.current &&
                std::holds_alternative<dlg::Filter>(*h.app.dialogs.current));
    h.dialog_msg(dmsg::TextInput{s.mask});
    h.dialog_msg(dmsg::Confirm{});
    const auto& p = h.app.panel(LEFT);
    if (s.filter) {
      ASSERT_TRUE(p.filter) << s.mask;
      EXPECT_EQ(p.filter->text, *s.filter);
    } else {
      EXPECT_FALSE(p.filter) << s.mask;
    }
    std::size_t shown = 0;
    // visible_entry returns null past the last row, which ends the loop.
    for (std::size_t i = 0; p.visible_entry(i) != nullptr; ++i)
      if (p.visible_entry(i)->name != "..") ++shown;
    EXPECT_EQ(shown, s.visible) << s.mask;
  }
}

// The editor set-up -----------------------------------------------------------------------------

TEST(EditorSetupDialog, ConfirmAppendsSavesAndOpensTheFile) {
  Actions h;
  const fs::path out = h.dir.path() / "editor-args";
  h.script("my-editor", out);
  const std::string file = (h.folder / "c.md").string();
  // An entry for another type is already there, so the test can tell appending from replacing.
  h.app.config.editors = {{"text/plain", "gedit"}};
  // The dialog is placed directly in the state, so the test does not depend on the command that
  // normally opens it.
  h.app.dialogs.current = dlg::EditorSetup{file, "text/markdown", ""};
  // A blank command keeps the dialog open with its text.
  h.dialog_msg(dmsg::TextInput{"   "});
  h.dialog_msg(dmsg::Confirm{});
  ASSERT_TRUE(h.app.dialogs.current);
  EXPECT_EQ(std::get<dlg::EditorSetup>(*h.app.dialogs.current).command, "   ");
  EXPECT_EQ(h.app.config.editors.size(), 1u);

  // The outer blanks are trimmed before the command is stored and run, while the one between
  // program and option stays.
  h.dialog_msg(dmsg::TextInput{"  my-editor --wait "});
  h.dialog_msg(dmsg::Confirm{});
  EXPECT_FALSE(h.app.dialogs.current);
  ASSERT_EQ(h.app.config.editors.size(), 2u);
  EXPECT_EQ(h.app.config.editors[1], (config::EditorEntry{"text/markdown", "my-editor --wait"}));
  // The command is split into words and the file is added as the last argument. The editor runs as
  // a separate process, so its output has to be waited for.
  EXPECT_EQ(eventually_read(out), "--wait\n" + file + "\n");
  // Pending saves are written out first; otherwise the settings file could still lack the new
  // entry.
  h.flush_saves();
  const std::string saved = read(h.settings);
  EXPECT_NE(saved.find("text/markdown"), std::string::npos);
  EXPECT_NE(saved.find("my-editor --wait"), std::string::npos);
}

TEST(EditorSetupDialog, AnEditorThatDoesNotStartIsReportedAndStillSaved) {
  Actions h;
  struct Case {
    const char* command;
    const char* body_start;
  };
  // The two rows fail at different stages: the first command parses but names no program on PATH,
  // the second has an open quote and never gets as far as a launch. The doubled quote in the
  // second message is the message's own quote followed by the one in the command.
  const Case cases[] = {{"no-such-editor-here", "Could not run 'no-such-editor-here': "},
                        {"'unbalanced", "Could not parse editor command ''unbalanced'"}};
  for (const Case& c : cases) {
    h.app.dialogs.current =
        dlg::EditorSetup{(h.folder / "a.txt").string(), "text/plain", c.command};
    h.dialog_msg(dmsg::Confirm{});
    ASSERT_TRUE(h.app.dialogs.current && std::holds_alternative<dlg::Alert>(*h.app.dialogs.current))
        << c.command;
    const auto& alert = std::get<dlg::Alert>(*h.app.dialogs.current);
    EXPECT_EQ(alert.title, "Editor launch failed");
    // rfind with position 0 tests for a prefix only, since the reason that follows the colon is
    // not fixed here.
    EXPECT_EQ(alert.body.rfind(c.body_start, 0), 0u) << alert.body;
    EXPECT_EQ(h.app.config.editors.back().command, c.command);
    h.dialog_msg(dmsg::Close{});
  }
  h.flush_saves();
  EXPECT_NE(read(h.settings).find("no-such-editor-here"), std::string::npos);
}

// The about box ---------------------------------------------------------------------------------

TEST(AboutDialog, TheLinkStartsTheUrlOpenerAndCloseCloses) {
  Actions h;
  const fs::path out = h.dir.path() / "opened";
  // Stands in for the desktop's opener at the front of PATH, so the test never starts a real
  // browser.
  h.script("xdg-open", out);
  h.command(CommandId::About);
  ASSERT_TRUE(h.app.dialogs.current && std::holds_alternative<dlg::About>(*h.app.dialogs.current));
  // Action 0 is the link and action 1 the close button.
  h.dialog_msg(dmsg::AboutAction{0});
  EXPECT_EQ(eventually_read(out), std::string(PLIMBAR_WEBSITE) + "\n");
  EXPECT_TRUE(h.app.dialogs.current) << "the about box stays open";
  h.dialog_msg(dmsg::AboutAction{1});
  EXPECT_FALSE(h.app.dialogs.current);
}

TEST(AboutDialog, AMissingUrlOpenerOnlyLogs) {
  Actions h;
  // PATH shrinks to a folder in which this test puts no script, so an xdg-open installed on the
  // machine cannot be found either.
  h.env.set("PATH", h.bin.string());  // no xdg-open anywhere
  h.app.dialogs.current = dlg::About{};
  h.dialog_msg(dmsg::AboutAction{0});
  ASSERT_TRUE(h.app.dialogs.current);
  EXPECT_TRUE(std::holds_alternative<dlg::About>(*h.app.dialogs.current));
}

// The actions -----------------------------------------------------------------------------------

TEST(AppActions, DialogOpenersReplaceTheOpenDialog) {
  struct Case {
    AppAction action;
    std::size_t dialog;  // index in Dialog
    bool focus;          // the dialog's input takes the keyboard
  };
  // The numbers are positions in the Dialog variant, so adding or moving an alternative there
  // means updating them here. Both SelectMask rows give 6 because marking and unmarking share one
  // dialog type and differ only in its select flag.
  const Case cases[] = {
      {action::Help{}, 10, false},         {action::Alert{"T", "B"}, 12, false},
      {action::SelectMask{true}, 6, true}, {action::SelectMask{false}, 6, true},
      {action::Filter{}, 7, true},         {action::About{}, 11, false},
  };
  Actions h;
  for (const Case& c : cases) {
    // Whatever was open is dropped without running it.
    h.app.dialogs.current = dlg::Mkdir{h.folder.string(), "never-made", {}};
    h.app.window_requests.clear();
    // Opening a dialog changes state only and leaves no task for the executor.
    EXPECT_TRUE(h.app.perform(c.action).is_none());
    ASSERT_TRUE(h.app.dialogs.current);
    EXPECT_EQ(h.app.dialogs.current->index(), c.dialog);
    EXPECT_EQ(h.focus_requested(), c.focus) << c.dialog;
  }
  // Had any of the replaced Mkdir dialogs been confirmed on the way out, this folder would exist.
  EXPECT_FALSE(fs::exists(h.folder / "never-made"));
  // The openers must also fill the dialog: an unmarking mask starts empty and ignores case, and an
  // alert carries its title and body over unchanged.
  EXPECT_TRUE(h.app.perform(action::SelectMask{false}).is_none());
  const auto& mask = std::get<dlg::SelectMask>(*h.app.dialogs.current);
  EXPECT_EQ(mask.mask, "");
  EXPECT_FALSE(mask.select);
  EXPECT_FALSE(mask.case_sensitive);
  EXPECT_TRUE(h.app.perform(action::Alert{"T", "B"}).is_none());
  const auto& alert = std::get<dlg::Alert>(*h.app.dialogs.current);
  EXPECT_EQ(alert.title, "T");
  EXPECT_EQ(alert.body, "B");
}

TEST(AppActions, DirectActionsEdgeCases) {
  Actions h;
  // CheckUpdates asks for a manual check.
  {
    // The comma expression runs the action's task first, drops that result and keeps the messages
    // returned by run_jobs.
    auto out = (h.exec.run(h.app.perform(action::CheckUpdates{})), h.exec.run_jobs());
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<msg::CheckForUpdates>(out[0]));
    EXPECT_TRUE(std::get<msg::CheckForUpdates>(out[0]).manual);
  }
  // Closing the only tab does nothing; cycling wraps both ways and makes the side active.
  EXPECT_TRUE(h.app.perform(action::CloseTab{RIGHT}).is_none());
  EXPECT_EQ(h.app.tab_list(RIGHT).size(), 1u);
  // Two more tabs join the first, and the one opened last becomes active, hence index 2 of 3.
  h.exec.run(h.app.perform(action::NewTab{h.folder.string(), RIGHT}));
  h.exec.run(h.app.perform(action::NewTab{(h.folder / "docs").string(), RIGHT}));
  h.settle();
  ASSERT_EQ(h.app.tab_list(RIGHT).size(), 3u);
  EXPECT_EQ(h.app.tab_list(RIGHT).active_index(), 2u);
  struct Cycle {
    std::int32_t step;
    std::size_t active;
  };
  // Each row starts from the tab the previous one left active. With three tabs, 2 + 1 wraps to 0,
  // 0 - 1 to 2, 2 - 4 = -2 to 1, and 1 + 7 = 8 to 2, so steps longer than the list wrap correctly
  // too.
  for (const Cycle& c : {Cycle{1, 0}, Cycle{-1, 2}, Cycle{-4, 1}, Cycle{7, 2}}) {
    // Set back to the left each time so that the switch to the right is seen for every step.
    h.app.active_side = LEFT;
    h.exec.run(h.app.perform(action::CycleTab{c.step, RIGHT}));
    h.settle();
    EXPECT_EQ(h.app.tab_list(RIGHT).active_index(), c.active) << c.step;
    EXPECT_EQ(h.app.active_side, RIGHT);
  }
  // A bookmark of a path without a final name is named by the whole path, and kept once.
  h.app.config.bookmarks.clear();
  // The repeated root path must leave one bookmark, and /srv/data is labelled with its final name.
  for (const char* path : {"/", "/", "/srv/data"})
    h.exec.run(h.app.perform(action::AddBookmark{path}));
  ASSERT_EQ(h.app.config.bookmarks.size(), 2u);
  EXPECT_EQ(h.app.config.bookmarks[0].label, "/");
  EXPECT_EQ(h.app.config.bookmarks[1].label, "data");
  // Copying names joins them with single line feeds, none at the end.
  h.app.window_requests.clear();
  (void)h.app.perform(action::CopyNames{{"/a b", "/c"}});
  // The text leaves the update step as a window request, so the test needs no real clipboard.
  ASSERT_EQ(h.app.window_requests.size(), 1u);
  EXPECT_EQ(std::get<request::SetClipboard>(h.app.window_requests[0]).text, "/a b\n/c");
  // Switching sides flips; escape closes the open dialog.
  h.app.active_side = LEFT;
  (void)h.app.perform(action::SwitchSide{});
  EXPECT_EQ(h.app.active_side, RIGHT);
  h.app.dialogs.current = dlg::Filter{"*.c"};
  (void)h.app.perform(action::Escape{});
  EXPECT_FALSE(h.app.dialogs.current);
}

TEST(AppActions, EnabledPluginsLeaveOutTheDisabledInRegistryOrder) {
  Actions h;
  h.app.plugins.manifests.clear();
  // The ids are deliberately not in alphabetical order: a result that had been sorted would fail
  // the comparison.
  for (const char* id : {"zipwell", "smbridge", "tarwell", "ftpwell"}) {
    plugin_host::PluginManifest m;
    m.id = id;
    m.name = id;
    h.app.plugins.manifests.push_back(m);
  }
  // An id that matches no manifest must have no effect on the list.
  h.app.config.disabled_plugins = {"tarwell", "not-installed"};
  std::vector<std::string> ids;
  for (const auto& p : h.app.enabled_plugins())
    ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"zipwell", "smbridge", "ftpwell"}));
}

}  // namespace
}  // namespace plimbar::app
