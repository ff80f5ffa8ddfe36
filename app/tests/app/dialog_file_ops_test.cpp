// The file dialogs from command to disk: the openers of the key map's commands, execution of
// confirmed dialogs through the local store on temporary folders and through real archive stores
// (a ZIP made by zip, an ISO image made by genisoimage), the octal field, and the answer of the
// attributes task.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/app_state.hpp"
#include "app/dialog_execute.hpp"
#include "app/jobs.hpp"
#include "app_harness.hpp"
#include "i18n/localizer.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "runtime/executor.hpp"
#include "runtime/logging.hpp"
#include "test_env.hpp"
#include "vfs/local_vfs.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace pm = panel::msg;
using cmd::CommandId;
using cmd::NamedKey;

const std::string ZIPWELL = std::string(PLIMBAR_PLUGIN_DIR) + "/zipwell/zipwell";
const std::string ISOWELL = std::string(PLIMBAR_PLUGIN_DIR) + "/isowell/isowell";

using test::capture;
using test::read;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777u;
}

plugin_host::PluginTimeouts timeouts() {
  using namespace std::chrono_literals;
  plugin_host::PluginTimeouts t;
  t.spawn = t.hello = t.quick = t.slow = 30s;
  t.close_grace = 300ms;
  return t;
}

// Captures the log for the life of the object.
struct LogCapture {
  std::ostringstream out;
  runtime::LoggingGuard guard;
  LogCapture() {
    runtime::LogSettings s;
    s.console = false;
    s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    guard = runtime::install_logging(s);
  }
};

// A window state over two real folders (a.txt and b.txt on the left, a.txt on the right), its
// tasks run by hand; the trash lives in the temporary home.
class Ops : public test::AppHarness {
 public:
  Ops() : AppHarness(options()) {}

  void key(NamedKey k) { send(msg::KeyPressed{k, {}, false}); }
  // Puts `side`'s cursor on `name`.
  void cursor_on(const std::string& name, Side side = LEFT) { cursor_to(side, name); }
  template <class T>
  T& open() {
    return std::get<T>(*app.dialogs.current);
  }
  // Lets a finished job's outcome time run out: the slot is free again and the next job starts
  // at once.
  void outcome_shown() { advance(JOB_OUTCOME_SHOWN); }
  // Shows `vfs` at `path` in `side`'s panel.
  void show_store(Side side, plugin_host::VfsHandle vfs, const std::string& path) {
    auto& p = app.panel_mut(side);
    p.vfs = std::move(vfs);
    p.path = path;
    send(msg::Panel{side, pm::Refresh{}});
    settle();
  }
  std::vector<std::string> names(Side side) const {
    std::vector<std::string> out;
    for (const auto& e : app.panel(side).entries)
      out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static test::HarnessOptions options() {
    test::HarnessOptions o;
    o.config = [](config::Config& c) { c.auto_close_progress = false; };
    o.prepare = [](test::AppHarness& h) {
      h.env.set("XDG_DATA_HOME", (h.dir.path() / "data").string());
      std::ofstream(h.left / "a.txt") << "a";
      std::ofstream(h.left / "b.txt") << "b";
      std::ofstream(h.right / "a.txt") << "old";
    };
    o.write_first_save = true;
    return o;
  }
};

// The openers ------------------------------------------------------------------------------

TEST(FileOpOpeners, CommandsOpenTheirDialogsOnTheSelection) {
  Ops h;
  h.cursor_on("a.txt");
  const std::string a = (h.left / "a.txt").string(), b = (h.left / "b.txt").string();

  // One file: the other folder joined with its name.
  h.command(CommandId::Copy);
  {
    const auto& d = h.open<dlg::CopyMove>();
    EXPECT_EQ(d.paths, std::vector<std::string>{a});
    EXPECT_EQ(d.destination, (h.right / "a.txt").string());
    EXPECT_FALSE(d.is_move);
    EXPECT_EQ(d.focus, 1);
    EXPECT_EQ(d.origin.side, LEFT);
  }
  // With a dialog open a command does nothing.
  h.command(CommandId::MkDir);
  EXPECT_TRUE(std::holds_alternative<dlg::CopyMove>(*h.app.dialogs.current));
  h.command(CommandId::Escape);
  EXPECT_FALSE(h.app.dialogs.current);

  // Two marked files: the other folder itself.
  h.send(msg::Panel{LEFT, pm::MarkAll{}});
  h.command(CommandId::RenameOrMove);
  EXPECT_EQ(h.open<dlg::CopyMove>().paths, (std::vector<std::string>{a, b}));
  EXPECT_EQ(h.open<dlg::CopyMove>().destination, h.right.string());
  EXPECT_TRUE(h.open<dlg::CopyMove>().is_move);
  h.command(CommandId::Escape);

  h.command(CommandId::Delete);
  EXPECT_EQ(h.open<dlg::Delete>().paths, (std::vector<std::string>{a, b}));
  EXPECT_FALSE(h.open<dlg::Delete>().permanent);
  EXPECT_EQ(h.open<dlg::Delete>().focus, 1);
  h.command(CommandId::Escape);
  h.command(CommandId::DeleteToTrash);
  EXPECT_TRUE(h.open<dlg::Delete>().permanent);
  h.command(CommandId::Escape);

  // The attributes of marked entries with the cursor on "..": 0755.
  h.send(msg::Panel{LEFT, pm::CursorFirst{}});
  h.app.window_requests.clear();
  h.command(CommandId::FileProperties);
  EXPECT_EQ(h.open<dlg::Attributes>().paths, (std::vector<std::string>{a, b}));
  EXPECT_EQ(h.open<dlg::Attributes>().mode, 0755u);
  EXPECT_EQ(h.open<dlg::Attributes>().octal, "0755");
  EXPECT_TRUE(h.focus_requested());
  h.command(CommandId::Escape);
  h.send(msg::Panel{LEFT, pm::UnmarkAll{}});

  // One entry: its own bits.
  fs::permissions(h.left / "b.txt", fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::set_gid);
  h.send(msg::Panel{LEFT, pm::Refresh{}});
  h.settle();
  h.cursor_on("b.txt");
  h.command(CommandId::FileProperties);
  EXPECT_EQ(h.open<dlg::Attributes>().paths, std::vector<std::string>{b});
  EXPECT_EQ(h.open<dlg::Attributes>().octal, "2640");
  h.command(CommandId::Escape);

  h.app.window_requests.clear();
  h.command(CommandId::RenameOnly);
  EXPECT_EQ(h.open<dlg::Rename>().path, b);
  EXPECT_EQ(h.open<dlg::Rename>().name, "b.txt");
  EXPECT_TRUE(h.focus_requested());
  h.command(CommandId::Escape);

  h.app.window_requests.clear();
  h.command(CommandId::MkDir);
  EXPECT_EQ(h.open<dlg::Mkdir>().folder, h.left.string());
  EXPECT_EQ(h.open<dlg::Mkdir>().name, "");
  EXPECT_TRUE(h.focus_requested());
  h.command(CommandId::Escape);

  // Nothing selected (the cursor on ".." of an empty folder): no dialog.
  fs::create_directories(h.left / "empty");
  h.send(msg::Panel{LEFT, pm::NavigateTo{(h.left / "empty").string()}});
  h.settle();
  for (CommandId id : {CommandId::Copy, CommandId::Delete, CommandId::FileProperties,
                       CommandId::RenameOnly, CommandId::RenameOrMove})
    h.command(id);
  EXPECT_FALSE(h.app.dialogs.current);
}

TEST(FileOpOpeners, DeletingInsideATrashFolderIsAlwaysPermanent) {
  Ops h;
  for (const char* folder :
       {"data/Trash/files", ".Trash-1000/files", "usb/.Trash/x", "vol/.Trashes/501"}) {
    const fs::path f = h.dir.path() / folder;
    fs::create_directories(f);
    std::ofstream(f / "gone.txt") << "x";
    h.send(msg::Panel{LEFT, pm::NavigateTo{f.string()}});
    h.settle();
    h.cursor_on("gone.txt");
    h.command(CommandId::Delete);
    EXPECT_TRUE(h.open<dlg::Delete>().permanent) << folder;
    h.command(CommandId::Escape);
  }
  // A folder merely named files, or named like a trash but deeper, is not a trash.
  const fs::path plain = h.dir.path() / "Trashy" / "files";
  fs::create_directories(plain);
  std::ofstream(plain / "kept.txt") << "x";
  h.send(msg::Panel{LEFT, pm::NavigateTo{plain.string()}});
  h.settle();
  h.cursor_on("kept.txt");
  h.command(CommandId::Delete);
  EXPECT_FALSE(h.open<dlg::Delete>().permanent);
}

// Execution on the local disk --------------------------------------------------------------

TEST(FileOpExecute, CopyMoveDeleteAndTrashOnTemporaryFolders) {
  Ops h;
  std::ofstream(h.left / "c.txt") << "c";
  h.send(msg::Panel{LEFT, pm::Refresh{}});
  h.settle();

  // F5 on one file, Enter: copied, marks cleared, the target's side lists it.
  h.cursor_on("b.txt");
  h.send(msg::Panel{LEFT, pm::ToggleMark{}});
  h.command(CommandId::Copy);
  h.key(NamedKey::Enter);
  h.settle();
  EXPECT_EQ(read(h.right / "b.txt"), "b");
  EXPECT_TRUE(fs::exists(h.left / "b.txt"));
  EXPECT_TRUE(h.app.panel(LEFT).selection.marked.empty());
  ASSERT_TRUE(h.app.jobs.running);
  EXPECT_EQ(h.app.jobs.running->reload_first, LEFT);
  EXPECT_EQ(h.app.jobs.running->reload_second, RIGHT);
  EXPECT_EQ(h.names(RIGHT), (std::vector<std::string>{"a.txt", "b.txt"}));

  // F6 of two marked files into the other folder: both moved; a.txt exists there and asks.
  h.outcome_shown();
  h.send(msg::Panel{LEFT, pm::UnmarkAll{}});
  for (const char* name : {"a.txt", "c.txt"}) {
    h.cursor_on(name);
    h.send(msg::Panel{LEFT, pm::ToggleMark{}});
  }
  h.command(CommandId::RenameOrMove);
  ASSERT_EQ(h.open<dlg::CopyMove>().paths.size(), 2u);
  h.dialog_msg(dmsg::Confirm{});
  h.settle();
  const auto& conflict = h.open<dlg::Conflict>();
  EXPECT_EQ(conflict.target, (h.right / "a.txt").string());
  EXPECT_EQ(conflict.focus, 2);
  h.key(NamedKey::Enter);  // Overwrite
  h.settle();
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_EQ(read(h.right / "a.txt"), "a");
  EXPECT_EQ(read(h.right / "c.txt"), "c");
  EXPECT_FALSE(fs::exists(h.left / "a.txt"));
  EXPECT_FALSE(fs::exists(h.left / "c.txt"));

  // F8: to the trash, with its record; Shift+F8: gone.
  h.outcome_shown();
  h.send(msg::Panel{RIGHT, pm::Refresh{}});
  h.settle();
  h.app.active_side = RIGHT;
  h.cursor_on("c.txt", RIGHT);
  h.command(CommandId::Delete);
  EXPECT_FALSE(h.open<dlg::Delete>().permanent);
  h.key(NamedKey::Enter);
  h.settle();
  EXPECT_FALSE(fs::exists(h.right / "c.txt"));
  const fs::path trash = h.dir.path() / "data" / "Trash";
  EXPECT_EQ(read(trash / "files" / "c.txt"), "c");
  EXPECT_NE(read(trash / "info" / "c.txt.trashinfo").find("Path=" + (h.right / "c.txt").string()),
            std::string::npos);

  h.cursor_on("b.txt", RIGHT);
  h.command(CommandId::DeleteToTrash);
  // Enter on Cancel closes and deletes nothing.
  h.key(NamedKey::Left);
  h.key(NamedKey::Enter);
  h.settle();
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_TRUE(fs::exists(h.right / "b.txt"));
  h.outcome_shown();
  h.command(CommandId::DeleteToTrash);
  h.dialog_msg(dmsg::Confirm{});
  h.settle();
  EXPECT_FALSE(fs::exists(h.right / "b.txt"));
  EXPECT_FALSE(fs::exists(trash / "files" / "b.txt"));
}

// F8 of a file whose name has 255 bytes puts it in the trash under a shorter name; F6 from the
// trash listing offers and restores the original name, and the record goes.
TEST(FileOpExecute, ALongNameGoesToTheTrashAndComesBackUnderItsOwnName) {
  Ops h;
  const std::string name = std::string(251, 'l') + ".txt";
  std::ofstream(h.right / name) << "long";
  h.send(msg::Panel{RIGHT, pm::Refresh{}});
  h.settle();
  h.app.active_side = RIGHT;
  h.cursor_on(name, RIGHT);
  h.command(CommandId::Delete);
  h.key(NamedKey::Enter);
  h.settle();
  EXPECT_FALSE(h.app.dialogs.current);
  ASSERT_FALSE(fs::exists(h.right / name));
  const fs::path trash = h.dir.path() / "data" / "Trash";
  const std::string short_name = std::string(241, 'l') + ".txt";
  EXPECT_EQ(read(trash / "files" / short_name), "long");
  h.outcome_shown();

  h.send(msg::OpenTrash{LEFT});
  h.settle();
  ASSERT_EQ(h.app.panel(LEFT).vfs->scheme(), "trash");
  h.app.active_side = LEFT;
  h.cursor_on((trash / "files" / short_name).string());
  h.command(CommandId::RenameOrMove);
  EXPECT_EQ(h.open<dlg::CopyMove>().destination, (h.right / name).string());
  h.dialog_msg(dmsg::Confirm{});
  h.settle();
  EXPECT_EQ(read(h.right / name), "long");
  EXPECT_TRUE(fs::is_empty(trash / "files"));
  EXPECT_TRUE(fs::is_empty(trash / "info"));
}

// The side whose folder holds a single item's target lists it, even when the target names the
// entry rather than the folder; a copy within one folder lists only that side.
TEST(FileOpExecute, ReloadSidesOfCopies) {
  Ops h;
  struct Case {
    std::vector<std::string> paths;
    std::string destination;
    std::uint8_t second;
  };
  const std::string a = (h.left / "a.txt").string(), b = (h.left / "b.txt").string();
  fs::create_directories(h.right / "sub");
  const std::vector<Case> cases = {
      {{a}, (h.right / "x1.txt").string(), RIGHT},
      {{a}, (h.right / "sub" / "x2.txt").string(), RIGHT},
      {{a}, (h.left / "x3.txt").string(), LEFT},
      {{a}, (h.dir.path() / "x4.txt").string(), NO_SIDE},
      {{b, (h.left / "x3.txt").string()}, h.right.string() + "//", RIGHT},
      {{a, b}, (h.right / "sub").string(), NO_SIDE},
  };
  for (const auto& c : cases) {
    h.app.jobs.running.reset();
    h.app.dialogs.current =
        dlg::CopyMove{c.paths, c.destination, false, 1, h.app.dialog_origin(LEFT)};
    h.dialog_msg(dmsg::Confirm{});
    ASSERT_TRUE(h.app.jobs.running) << c.destination;
    EXPECT_EQ(h.app.jobs.running->reload_first, LEFT) << c.destination;
    EXPECT_EQ(h.app.jobs.running->reload_second, c.second) << c.destination;
    h.settle();
  }
  EXPECT_EQ(read(h.right / "sub" / "b.txt"), "b");
  EXPECT_EQ(read(h.dir.path() / "x4.txt"), "a");
}

// Overwriting a rename target: the target is set aside first and removed only after the rename
// worked; when the rename fails it comes back unchanged. No hidden entry is left either way.
TEST(FileOpExecute, RenameConflictTable) {
  struct Case {
    const char* name;
    bool folder;
    bool remove_source;
  };
  for (const Case c :
       {Case{"file over file", false, false}, Case{"folder over folder", true, false},
        Case{"source gone before confirming", false, true}}) {
    SCOPED_TRACE(c.name);
    Ops h;
    const fs::path from = h.left / "from", to = h.left / "to";
    if (c.folder) {
      fs::create_directories(from / "in");
      std::ofstream(from / "in" / "new") << "new";
      fs::create_directories(to / "deep" / "er");
      std::ofstream(to / "deep" / "old") << "old";
    } else {
      std::ofstream(from) << "new";
      std::ofstream(to) << "old";
    }
    h.send(msg::Panel{LEFT, pm::Refresh{}});
    h.settle();
    h.cursor_on("from");
    h.command(CommandId::RenameOnly);
    h.dialog_msg(dmsg::TextInput{"to"});
    h.dialog_msg(dmsg::Confirm{});
    ASSERT_EQ(h.open<dlg::RenameConflict>().to, to.string());
    if (c.remove_source) fs::remove_all(from);
    h.key(NamedKey::Enter);
    h.settle();
    if (c.remove_source) {
      EXPECT_EQ(read(to), "old");
    } else if (c.folder) {
      EXPECT_EQ(read(to / "in" / "new"), "new");
      EXPECT_FALSE(fs::exists(to / "deep"));
      EXPECT_FALSE(fs::exists(from));
      EXPECT_EQ(h.app.panel(LEFT).cursor_path(), to.string());
    } else {
      EXPECT_EQ(read(to), "new");
      EXPECT_FALSE(fs::exists(from));
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(h.left))
      left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{"a.txt", "b.txt", "to"};
    EXPECT_EQ(left, expected);
  }
}

// A target that cannot be moved aside is not touched, and the source stays.
TEST(FileOpExecute, RenameOverwriteRefusedWhenTheTargetCannotBeSetAside) {
  testing::TempDir dir;
  const auto vfs = vfs::local_vfs();
  const fs::path from = dir.path() / "from.txt", to = dir.path() / "to.txt";
  std::ofstream(from) << "new";
  std::ofstream(to) << "old";
  // Every hidden name is taken.
  for (unsigned n = 0; n < 100; ++n)
    std::ofstream(aside_path(to.string(), n)) << n;
  LogCapture log;
  AppMessage m = run_rename(
      {vfs, from.string(), to.string(), ops::ReplaceMode::Replace, LEFT, "ok", "failed"});
  EXPECT_EQ(std::get<pm::RevealFile>(std::get<msg::Panel>(m).message).path, "failed");
  EXPECT_EQ(read(to), "old");
  EXPECT_EQ(read(from), "new");
  EXPECT_NE(log.out.str().find("could not remove existing target: "), std::string::npos);
  EXPECT_EQ(aside_path("/d/x.txt", 3), "/d/.x.txt.plimbar-aside-3");
}

// A name with separators makes the folders it names, the missing parents one by one (the local
// store's mkdir makes one folder only), and reveals the first of them; a parent that is a file
// fails, logged with the error of the folder asked for, and nothing is made.
TEST(FileOpExecute, MkdirMakesTheMissingParentsOneByOne) {
  Ops h;
  fs::create_directories(h.left / "kept");
  struct Case {
    std::string name;
    std::string made;  // the deepest folder expected, "" when the mkdir fails
    std::string cursor;
    std::string error;  // in the log when it fails
  };
  const std::vector<Case> cases = {
      {"x/y/z", "x/y/z", "x", ""},
      {" kept/deeper/still ", "kept/deeper/still", "kept", ""},
      {"t/u/", "t/u", "t", ""},
      {"a.txt/sub", "", "a.txt", "Not a directory (os error 20)"},
      {"b.txt/sub/deeper", "", "b.txt", "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    h.app.dialogs.current = dlg::Mkdir{h.left.string(), c.name, h.app.dialog_origin(LEFT)};
    h.dialog_msg(dmsg::Confirm{});
    h.settle();
    EXPECT_FALSE(h.app.dialogs.current);
    EXPECT_EQ(h.app.panel(LEFT).cursor_path(), (h.left / c.cursor).string());
    if (c.made.empty()) {
      EXPECT_NE(log.out.str().find("mkdir failed"), std::string::npos) << log.out.str();
      EXPECT_NE(log.out.str().find(c.error), std::string::npos) << log.out.str();
      EXPECT_TRUE(fs::is_regular_file(h.left / c.cursor));
    } else {
      EXPECT_TRUE(fs::is_directory(h.left / c.made));
      EXPECT_EQ(log.out.str().find("mkdir failed"), std::string::npos) << log.out.str();
    }
  }
  EXPECT_EQ(test::listing(h.left), (std::vector<std::string>{"a.txt", "b.txt", "kept", "t", "x"}));
}

TEST(FileOpExecute, OctalFieldTable) {
  Ops h;
  struct Case {
    const char* text;
    std::uint32_t mode;  // after the text, from 0644
    bool valid;
  };
  const Case cases[] = {
      {"755", 0755, true},  {"0000", 0, true},     {"17777", 07777, true},
      {"0644", 0644, true}, {" 755", 0644, false}, {"-1", 0644, false},
      {"+7", 0644, false},  {"9", 0644, false},    {"", 0644, false},
      {"7a", 0644, false},  {"755 ", 0644, false}, {"77777777777777", 0644, false},
  };
  for (const auto& c : cases) {
    h.app.dialogs.current = dlg::Attributes{
        {(h.left / "a.txt").string()}, "0644", std::nullopt, 0644, h.app.dialog_origin(LEFT)};
    h.dialog_msg(dmsg::Attributes{attributes_msg::OctalChanged{c.text}});
    const auto& d = h.open<dlg::Attributes>();
    EXPECT_EQ(d.octal, c.text);
    EXPECT_EQ(d.mode, c.mode) << c.text;
    EXPECT_EQ(d.message.has_value(), !c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(*d.message, i18n::tr("attr-octal-invalid"));
    }
  }
  // Apply with an invalid text applies nothing and keeps the dialog; a toggle makes it valid.
  fs::permissions(h.left / "a.txt", static_cast<fs::perms>(0644));
  h.dialog_msg(dmsg::Attributes{attributes_msg::OctalChanged{"8"}});
  h.dialog_msg(dmsg::Attributes{attributes_msg::Confirm{}});
  h.settle();
  EXPECT_EQ(h.open<dlg::Attributes>().octal, "8");
  EXPECT_TRUE(h.open<dlg::Attributes>().message);
  EXPECT_EQ(mode_of(h.left / "a.txt"), 0644u);
  h.dialog_msg(dmsg::Attributes{attributes_msg::ToggleBits{0100}});
  EXPECT_EQ(h.open<dlg::Attributes>().octal, "0744");
  EXPECT_FALSE(h.open<dlg::Attributes>().message);
  h.dialog_msg(dmsg::Attributes{attributes_msg::Confirm{}});
  h.settle();
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_EQ(mode_of(h.left / "a.txt"), 0744u);
}

TEST(FileOpExecute, AttributesOnThreePathsOneMissing) {
  Ops h;
  std::ofstream(h.left / "c.txt") << "c";
  const std::string missing = (h.left / "missing").string();
  h.app.dialogs.current =
      dlg::Attributes{{(h.left / "a.txt").string(), missing, (h.left / "c.txt").string()},
                      "0644",
                      std::nullopt,
                      0100644,
                      h.app.dialog_origin(LEFT)};
  h.dialog_msg(dmsg::Attributes{attributes_msg::OctalChanged{"4711"}});
  h.dialog_msg(dmsg::Confirm{});
  h.settle();
  const auto& alert = h.open<dlg::Alert>();
  EXPECT_EQ(alert.title, i18n::tr("alert-files-not-modified"));
  EXPECT_EQ(alert.body.find('\n'), std::string::npos);
  EXPECT_TRUE(alert.body.starts_with(missing + ": ")) << alert.body;
  const auto [out, ok] = capture("stat -c %a '" + (h.left / "a.txt").string() + "' '" +
                                 (h.left / "c.txt").string() + "'");
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, "4711\n4711\n");
}

// The attributes answer closes only its own dialog; another one opened meanwhile stays.
TEST(FileOpExecute, AttributesAnswerLeavesAnotherDialogAlone) {
  Ops h;
  h.app.dialogs.current = dlg::Mkdir{h.left.string(), "typing", h.app.dialog_origin(LEFT)};
  h.send(msg::AttributesDone{h.left.string(), {}, LEFT});
  h.settle();
  EXPECT_EQ(h.open<dlg::Mkdir>().name, "typing");
  h.send(msg::AttributesDone{h.left.string(), {{"/x", "gone"}}, LEFT});
  h.settle();
  EXPECT_EQ(h.open<dlg::Mkdir>().name, "typing");
  h.app.dialogs.current =
      dlg::Attributes{{"/x"}, "0600", std::nullopt, 0600, h.app.dialog_origin(LEFT)};
  h.send(msg::AttributesDone{h.left.string(), {}, LEFT});
  h.settle();
  EXPECT_FALSE(h.app.dialogs.current);
}

// Execution through archive stores --------------------------------------------------------------

TEST(FileOpStores, MkdirRenameAndDeleteInsideAZipArchive) {
  testing::TempDir src;
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    std::ofstream(src.path() / name) << name;
  const fs::path archive = src.path() / "store.zip";
  ASSERT_TRUE(
      capture("cd '" + src.path().string() + "' && zip -q store.zip a.txt b.txt c.txt").second);
  plugin_host::PluginHosts hosts(timeouts());
  {
    Ops h;
    h.show_store(RIGHT, plugin_host::open_plugin_vfs(hosts, ZIPWELL, archive.string()), "/");
    ASSERT_EQ(h.names(RIGHT), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    h.app.active_side = RIGHT;

    h.command(CommandId::MkDir);
    h.dialog_msg(dmsg::TextInput{"made"});
    h.dialog_msg(dmsg::Confirm{});
    h.settle();
    EXPECT_EQ(h.names(RIGHT), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "made"}));
    EXPECT_EQ(h.app.panel(RIGHT).cursor_path(), "/made");

    h.cursor_on("a.txt", RIGHT);
    h.command(CommandId::RenameOnly);
    h.dialog_msg(dmsg::TextInput{"renamed.txt"});
    h.dialog_msg(dmsg::Confirm{});
    h.settle();
    EXPECT_EQ(h.names(RIGHT), (std::vector<std::string>{"b.txt", "c.txt", "made", "renamed.txt"}));

    // Over an existing member: set aside, renamed, the old one removed.
    h.cursor_on("renamed.txt", RIGHT);
    h.command(CommandId::RenameOnly);
    h.dialog_msg(dmsg::TextInput{"b.txt"});
    h.dialog_msg(dmsg::Confirm{});
    h.key(NamedKey::Enter);
    h.settle();
    EXPECT_EQ(h.names(RIGHT), (std::vector<std::string>{"b.txt", "c.txt", "made"}));

    // Delete without permanent: the store removes it (it has no trash).
    h.cursor_on("c.txt", RIGHT);
    h.command(CommandId::Delete);
    EXPECT_FALSE(h.open<dlg::Delete>().permanent);
    h.key(NamedKey::Enter);
    h.settle();
    EXPECT_EQ(h.names(RIGHT), (std::vector<std::string>{"b.txt", "made"}));
    EXPECT_FALSE(fs::exists(h.dir.path() / "data" / "Trash" / "files" / "c.txt"));

    // F5 of a local file into the archive shown on the other side: the archive lists it.
    h.outcome_shown();
    h.app.active_side = LEFT;
    h.app.dialogs.current = dlg::CopyMove{
        {(h.left / "a.txt").string()}, "/copied.txt", false, 1, h.app.dialog_origin(LEFT)};
    h.dialog_msg(dmsg::Confirm{});
    h.settle();
    EXPECT_EQ(h.names(RIGHT), (std::vector<std::string>{"b.txt", "copied.txt", "made"}));
  }
  hosts.shutdown_all_plugins();
  const std::string listing = capture("unzip -l '" + archive.string() + "'").first;
  EXPECT_NE(listing.find("made/"), std::string::npos) << listing;
  EXPECT_NE(listing.find("copied.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("c.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("plimbar-aside"), std::string::npos) << listing;
  EXPECT_EQ(capture("unzip -p '" + archive.string() + "' b.txt").first, "a.txt");
}

// F5 of a member whose data was damaged (16 bytes flipped in its middle, the headers intact)
// out of archives made by zip (deflated, stored) and 7zz (with and without a password): the
// data decodes without complaint, the CRC does not match, the job ends in Error naming the
// member, and nothing is left in the target folder.
TEST(FileOpStores, F5OfADamagedMemberEndsInErrorAndLeavesNoFile) {
  testing::TempDir src;
  std::string data;
  for (int i = 0; i < 3000; ++i)
    data += "line " + std::to_string(i) + " of the member, some text to compress\n";
  std::uint32_t x = 7;
  for (int i = 0; i < 100'000; ++i) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>(x >> 24));
  }
  data += data.substr(0, data.size() / 3);
  std::ofstream(src.path() / "big.bin") << data;
  std::ofstream(src.path() / "a.txt") << "the member a password is checked on";
  struct Case {
    const char* archive;
    const char* make;
    const char* password;
  } cases[] = {
      {"deflated.zip", "zip -q -6 deflated.zip big.bin", ""},
      {"stored.zip", "zip -q -0 stored.zip big.bin", ""},
      {"plain.7z", "7zz a -bd -y plain.7z big.bin", ""},
      {"locked.7z", "7zz a -bd -y -psecret locked.7z a.txt big.bin", "secret"},
  };
  plugin_host::PluginHosts hosts(timeouts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path archive = src.path() / c.archive;
    ASSERT_TRUE(capture("cd '" + src.path().string() + "' && " + c.make).second);
    std::string bytes = read(archive);
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16; ++i)
      bytes[i] = static_cast<char>(bytes[i] ^ 0xA5);
    std::ofstream(archive, std::ios::trunc | std::ios::binary) << bytes;
    const std::string exe = fs::path(c.archive).extension() == ".zip"
                                ? ZIPWELL
                                : std::string(PLIMBAR_PLUGIN_DIR) + "/sevenwell/sevenwell";
    auto vfs = plugin_host::open_plugin_vfs(hosts, exe, archive.string());
    if (*c.password) {
      ASSERT_TRUE(vfs->unlock(c.password));
    }
    Ops h;
    h.show_store(RIGHT, vfs, "/");
    h.app.active_side = RIGHT;
    h.cursor_on("big.bin", RIGHT);
    h.command(CommandId::Copy);
    EXPECT_EQ(h.open<dlg::CopyMove>().destination, (h.left / "big.bin").string());
    h.key(NamedKey::Enter);
    h.settle();
    ASSERT_TRUE(h.app.jobs.running);
    ASSERT_TRUE(h.app.jobs.running->outcome);
    const auto* error = std::get_if<ops::outcome::Error>(&*h.app.jobs.running->outcome);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->text.find("CRC mismatch in big.bin"), std::string::npos) << error->text;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(h.left))
      left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "b.txt"}));
  }
}

TEST(FileOpStores, MkdirInAnIsoImageIsRefusedLoggedAndTheFolderRelisted) {
  testing::TempDir src;
  fs::create_directories(src.path() / "tree" / "docs");
  std::ofstream(src.path() / "tree" / "readme.txt") << "r";
  const fs::path image = src.path() / "disc.iso";
  ASSERT_TRUE(capture("genisoimage -quiet -R -J -o '" + image.string() + "' '" +
                      (src.path() / "tree").string() + "' 2>&1")
                  .second);
  plugin_host::PluginHosts hosts(timeouts());
  {
    Ops h;
    h.show_store(RIGHT, plugin_host::open_plugin_vfs(hosts, ISOWELL, image.string()), "/");
    const auto before = h.names(RIGHT);
    ASSERT_EQ(before, (std::vector<std::string>{"docs", "readme.txt"}));
    // Emptied by hand: only a new listing brings the entries back.
    h.app.panel_mut(RIGHT).entries.clear();
    h.app.active_side = RIGHT;
    LogCapture log;
    h.command(CommandId::MkDir);
    h.dialog_msg(dmsg::TextInput{"new"});
    h.dialog_msg(dmsg::Confirm{});
    h.settle();
    EXPECT_FALSE(h.app.dialogs.current);
    EXPECT_NE(log.out.str().find("mkdir failed"), std::string::npos) << log.out.str();
    EXPECT_EQ(h.names(RIGHT), before);
  }
  hosts.shutdown_all_plugins();
}

}  // namespace
}  // namespace plimbar::app
