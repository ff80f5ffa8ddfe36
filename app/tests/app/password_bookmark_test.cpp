// The Password dialog on real locked archives (7-Zip with encrypted names, ZIP with encrypted
// members, both made by their own tools) and bookmarks that reopen archive locations.
#include <gtest/gtest.h>

#include <stdexcept>

#include "connect_support.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "testkit/mem_vfs.hpp"

namespace plimbar::app {
namespace {

using test::capture;
using test::Window;
namespace pw = password_msg;
namespace pm = panel::msg;
namespace fs = std::filesystem;

// Works through the GoToFile command with the full path, so the name must exist in the left
// folder. The settle() finishes the move before the caller activates the entry.
void put_cursor_on(Window& w, const std::string& name) {
  cmd::Command c;
  c.id = cmd::CommandId::GoToFile;
  c.file = (w.left / name).string();
  w.send(msg::Command{c});
  w.settle();
}

// "locked.7z" in the left folder, its names encrypted with "right-pw".
void make_locked_7z(const Window& w) {
  // The source lies outside the left folder, so the panel shows the archive but not the plain
  // file.
  const fs::path src = w.dir.path() / "src7";
  fs::create_directories(src);
  std::ofstream(src / "inner.txt") << "inside";
  // The cd makes the member name just inner.txt, without a path. With -mhe=on the names are
  // encrypted too, so even listing the archive needs the password. 2>&1 puts the tool's errors
  // into the text shown on failure.
  const auto [out, ok] =
      capture("cd '" + src.string() + "' && 7zz a -bso0 -bsp0 -pright-pw -mhe=on '" +
              (w.left / "locked.7z").string() + "' inner.txt 2>&1");
  ASSERT_TRUE(ok) << out;
}

TEST(PasswordDialog, ALocked7zAsksAndAWrongPasswordAsksAgain) {
  Window w({"sevenwell"});
  make_locked_7z(w);
  // The archive was written after the window was built, so the panel has to read its folder again.
  w.send(msg::Panel{LEFT, pm::Refresh{}});
  w.settle();
  put_cursor_on(w, "locked.7z");
  w.send(msg::Panel{LEFT, pm::Activate{}});
  w.settle();
  auto* d = w.open<dlg::Password>();
  ASSERT_NE(d, nullptr) << (w.open<dlg::Alert>() ? w.open<dlg::Alert>()->body : "no dialog");
  EXPECT_EQ(d->label, "locked.7z");
  EXPECT_EQ(d->location, (w.left / "locked.7z").string());

  // An empty password does not start an attempt.
  w.dialog(dmsg::Password{pw::Unlock{}});
  // No job is waiting, so the empty password was turned away before any work was queued.
  EXPECT_EQ(w.exec.pending_jobs(), 0u);
  w.dialog(dmsg::Password{pw::PasswordChanged{"wrong"}});
  w.dialog(dmsg::Password{pw::Unlock{}});
  EXPECT_TRUE(w.open<dlg::Password>()->busy);
  w.dialog(dmsg::Password{pw::Unlock{}});  // busy: nothing more
  // Two Unlock messages have left one job: the busy flag set by the first holds back the second.
  EXPECT_EQ(w.exec.pending_jobs(), 1u);
  w.settle();
  // Fetched again because the answer may have changed or replaced the dialog the old pointer
  // referred to.
  d = w.open<dlg::Password>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->error, "Wrong password — try again.");
  EXPECT_EQ(d->password, "");
  EXPECT_FALSE(d->busy);
  // Typing removes the error.
  w.dialog(dmsg::Password{pw::PasswordChanged{"right-pw"}});
  EXPECT_FALSE(w.open<dlg::Password>()->error);
  w.dialog(dmsg::Password{pw::Unlock{}});
  w.settle();
  EXPECT_FALSE(w.app.dialogs.current);
  EXPECT_TRUE(w.lists(LEFT, "inner.txt"));
  // The panel has left the local file system and now shows the archive's own store.
  EXPECT_NE(w.app.panel(LEFT).vfs, w.app.local_vfs);
}

TEST(PasswordDialog, ALateAnswerOnlyReachesTheDialogThatAsked) {
  Window w({"sevenwell"});
  make_locked_7z(w);
  w.send(msg::Panel{LEFT, pm::Refresh{}});
  w.settle();
  put_cursor_on(w, "locked.7z");
  w.send(msg::Panel{LEFT, pm::Activate{}});
  w.settle();
  ASSERT_NE(w.open<dlg::Password>(), nullptr);
  // A copy, taken before the dialog is cancelled, lets the later parts ask the same question about
  // the same store again.
  const dlg::Password asked = *w.open<dlg::Password>();

  // Cancelled while the right password was being tried: the store is not entered.
  w.dialog(dmsg::Password{pw::PasswordChanged{"right-pw"}});
  w.dialog(dmsg::Password{pw::Unlock{}});
  // Cancel comes before settle(), so the attempt is still waiting when the dialog goes and its
  // answer finds nobody to receive it.
  w.dialog(dmsg::Password{pw::Cancel{}});
  w.settle();
  EXPECT_FALSE(w.app.dialogs.current);
  EXPECT_EQ(w.app.panel(LEFT).vfs, w.app.local_vfs);
  EXPECT_FALSE(w.lists(LEFT, "inner.txt"));

  // Replaced by another dialog while trying: that dialog stays, nothing is entered.
  w.app.dialogs.current = asked;
  w.dialog(dmsg::Password{pw::PasswordChanged{"right-pw"}});
  w.dialog(dmsg::Password{pw::Unlock{}});
  w.app.dialogs.current = dlg::Alert{"other", "dialog"};
  w.settle();
  ASSERT_NE(w.open<dlg::Alert>(), nullptr);
  EXPECT_EQ(w.open<dlg::Alert>()->title, "other");
  EXPECT_EQ(w.app.panel(LEFT).vfs, w.app.local_vfs);

  // A wrong answer for a dialog that is no longer open leaves the open one alone.
  dlg::Password other = asked;
  // The store and side stay the same and the location differs, so being a Password dialog is not
  // enough to receive the answer.
  other.location = "/elsewhere.7z";
  w.app.dialogs.current = asked;
  w.dialog(dmsg::Password{pw::PasswordChanged{"wrong"}});
  w.dialog(dmsg::Password{pw::Unlock{}});
  w.app.dialogs.current = other;
  w.settle();
  EXPECT_FALSE(w.open<dlg::Password>()->error);
}

TEST(PasswordDialog, AZipWithEncryptedMembersUnlocksWithItsPassword) {
  Window w({"zipwell"});
  const fs::path src = w.dir.path() / "srczip";
  fs::create_directories(src);
  std::ofstream(src / "member.txt") << "secret text";
  const fs::path archive = w.left / "enc.zip";
  const auto [out, ok] = capture("cd '" + src.string() + "' && zip -q -P zip-pw '" +
                                 archive.string() + "' member.txt 2>&1");
  ASSERT_TRUE(ok) << out;
  put_cursor_on(w, "enc.zip");
  // The store is opened here and handed to the dialog, which lets the last check see that the
  // panel enters this very store and not a second one for the same archive.
  auto vfs = plugin_host::open_plugin_vfs(
      *w.app.plugins.hosts, (fs::path(PLIMBAR_PLUGIN_DIR) / "zipwell" / "zipwell").string(),
      archive.string());
  w.app.dialogs.current = dlg::Password{archive.string(), "enc.zip", "", std::nullopt, vfs, LEFT};
  w.dialog(dmsg::Password{pw::PasswordChanged{"nope"}});
  w.dialog(dmsg::Password{pw::Unlock{}});
  w.settle();
  ASSERT_NE(w.open<dlg::Password>(), nullptr);
  EXPECT_EQ(w.open<dlg::Password>()->error, "Wrong password — try again.");
  EXPECT_EQ(w.open<dlg::Password>()->password, "");
  // The second try uses the same dialog and store, so a wrong password must not leave the store
  // unusable.
  w.dialog(dmsg::Password{pw::PasswordChanged{"zip-pw"}});
  w.dialog(dmsg::Password{pw::Unlock{}});
  w.settle();
  EXPECT_FALSE(w.app.dialogs.current);
  EXPECT_TRUE(w.lists(LEFT, "member.txt"));
  EXPECT_EQ(w.app.panel(LEFT).vfs, vfs);
}

// A store whose unlock throws instead of answering.
class ThrowingUnlock final : public fstest::MemVfs {
 public:
  // Everything else comes from the in-memory store; this one call fails by exception, which is
  // neither success nor a wrong-password answer.
  plugin_host::VfsResult<void> unlock(std::string) const override {
    throw std::runtime_error("the key store went away");
  }
};

TEST(PasswordDialog, AnUnlockThatThrowsEndsTheWaitWithItsError) {
  Window w({});
  auto vfs = std::make_shared<ThrowingUnlock>();
  w.app.dialogs.current =
      dlg::Password{(w.left / "locked.zip").string(), "locked.zip", "", std::nullopt, vfs, LEFT};
  w.dialog(dmsg::Password{pw::PasswordChanged{"pw"}});
  w.dialog(dmsg::Password{pw::Unlock{}});
  // The exception has not been thrown yet: the unlock is a queued job that settle() runs.
  ASSERT_TRUE(w.open<dlg::Password>()->busy);
  w.settle();
  auto* alert = w.open<dlg::Alert>();
  // The alert takes the place of the Password dialog, so no dialog is left busy for an answer that
  // will not come.
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->body, "the key store went away");
  EXPECT_EQ(w.app.panel(LEFT).vfs, w.app.local_vfs);
}

// Ctrl+D inside an archive keeps the archive location; Open comes back into the archive, not
// to a local folder of the same path.
TEST(Bookmarks, ABookmarkInsideAnArchiveReopensTheArchive) {
  Window w({"zipwell"});
  const fs::path src = w.dir.path() / "srczip";
  fs::create_directories(src / "docs");
  std::ofstream(src / "docs" / "note.txt") << "n";
  const auto [out, ok] = capture("cd '" + src.string() + "' && zip -q -r '" +
                                 (w.left / "store.zip").string() + "' docs 2>&1");
  ASSERT_TRUE(ok) << out;
  w.send(msg::Panel{LEFT, pm::Refresh{}});
  w.settle();
  put_cursor_on(w, "store.zip");
  w.send(msg::Panel{LEFT, pm::Activate{}});
  w.settle();
  ASSERT_TRUE(w.lists(LEFT, "docs"));
  // NavigateTo stays in the store the panel is showing, so /docs is the folder in the archive.
  w.send(msg::Panel{LEFT, pm::NavigateTo{"/docs"}});
  w.settle();
  ASSERT_TRUE(w.lists(LEFT, "note.txt"));
  w.command(cmd::CommandId::AddBookmark);
  // The saved location is the archive's path with the inner path joined on, as if the archive were
  // a folder.
  const std::string location = (w.left / "store.zip" / "docs").string();
  ASSERT_EQ(w.app.config.bookmarks.size(), 1u);
  EXPECT_EQ(w.app.config.bookmarks[0].path, location);
  EXPECT_EQ(w.app.config.bookmarks[0].label, "docs");

  // Elsewhere, then back through the bookmark.
  w.send(msg::Panel{LEFT, pm::NavigateLocal{w.right.string()}});
  w.settle();
  ASSERT_EQ(w.app.panel(LEFT).vfs, w.app.local_vfs);
  w.command(cmd::CommandId::DirectoryHotlist);
  w.dialog(dmsg::Bookmarks{bookmarks_msg::Open{0}});
  w.settle();
  EXPECT_FALSE(w.app.dialogs.current);
  EXPECT_TRUE(w.lists(LEFT, "note.txt"));
  EXPECT_NE(w.app.panel(LEFT).vfs, w.app.local_vfs);
  // Saving the place again would give the same location, so a bookmark survives the round trip
  // unchanged.
  EXPECT_EQ(w.app.panel(LEFT).saved_location(), location);

  // A local bookmark navigates the local file system.
  w.app.config.bookmarks.push_back({"right", w.right.string(), ""});
  w.command(cmd::CommandId::DirectoryHotlist);
  w.dialog(dmsg::Bookmarks{bookmarks_msg::Open{1}});
  w.settle();
  EXPECT_EQ(w.app.panel(LEFT).vfs, w.app.local_vfs);
  EXPECT_EQ(w.app.panel(LEFT).path, w.right.string());
}

}  // namespace
}  // namespace plimbar::app
