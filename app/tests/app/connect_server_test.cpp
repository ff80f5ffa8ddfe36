// Connections from the window to real loopback servers (FTP, SFTP and SMB from net-testkit)
// through the real plugins, with the passwords in a real Secret Service: a private session bus
// with an unlocked gnome-keyring, in which this binary runs the "Inside" tests again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/connection.hpp"
#include "connect_support.hpp"
#include "keychain/keychain.hpp"
#include "net_testkit/servers.hpp"
#include "test_env.hpp"

extern char** environ;

namespace plimbar::app {
namespace {

using test::capture;
using test::Window;
namespace nm = network_msg;
namespace pm = panel::msg;
namespace fs = std::filesystem;

// Splits the binary into two halves. With this variable set the Inside tests run and the outer
// test skips; without it, the reverse.
constexpr const char* MARKER = "PLIMBAR_CONNECT_KEYRING";

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The password the Secret Service holds for a share, through the desktop's own tool.
std::string keyring_lookup(const config::NetworkShare& share) {
  // The lookup goes by the share's identity, not its label. An account with no entry gives an
  // empty string, which the tests below take as proof of deletion.
  return capture("secret-tool lookup service plimbar account '" + share.identity() + "'").first;
}

// These tests need the session that InAKeyringSession builds, so a plain run of the binary skips
// them here.
class ConnectServerInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(MARKER) == nullptr) GTEST_SKIP() << "run by ConnectServer.InAKeyringSession";
    // A failed assertion in SetUp keeps the test body from running, so no test goes on with
    // another credential store.
    ASSERT_EQ(keychain::register_credential_store(), "secret-service");
  }

  // Fills the open connection form: the plugin's fields by key.
  static void fill(Window& w, const std::map<std::string, std::string>& by_key) {
    auto* form = w.open<dlg::Connect>();
    ASSERT_NE(form, nullptr);
    // FieldChanged addresses a field by its position, so the key is looked up first. Keys the form
    // lacks are passed over, and fields missing from the map keep their value, which the edit step
    // below relies on.
    for (std::size_t i = 0; i < form->fields.size(); ++i)
      if (auto it = by_key.find(form->fields[i].key); it != by_key.end())
        w.dialog(dmsg::Network{nm::FieldChanged{it->second, i}});
  }
  // Opens the connection form and picks the plugin by id, since PluginSelected takes an index that
  // depends on which plugins the window loaded.
  static void choose(Window& w, const std::string& id) {
    w.command(cmd::CommandId::NetworkOpenConnection);
    auto* form = w.open<dlg::Connect>();
    ASSERT_NE(form, nullptr);
    for (std::size_t i = 0; i < form->plugins.size(); ++i)
      if (form->plugins[i].first == id) w.dialog(dmsg::Network{nm::PluginSelected{i}});
    ASSERT_EQ(w.open<dlg::Connect>()->plugins[w.open<dlg::Connect>()->plugin_index].first, id);
  }
};

// Takes one share through its whole life. The steps build on each other: later indexes and tab
// counts assume what the earlier steps left behind.
TEST_F(ConnectServerInside, FtpSavedShareConnectsReconnectsEditsAndIsDeleted) {
  auto server = net_testkit::start_ftp_server();
  if (!server) GTEST_SKIP() << "cannot run the FTP server here: " << server.error();
  std::ofstream(fs::path(server->root) / "hello-ftp.txt") << "hi";
  Window w({"ftpbridge", "sftpbridge"});
  const std::string port = std::to_string(server->port);

  choose(w, "ftp");
  fill(w, {{"host", "127.0.0.1"},
           {"port", port},
           {"user", server->user},
           {"password", server->password}});
  w.dialog(dmsg::Network{nm::SaveToggled{true}});
  w.dialog(dmsg::Network{nm::NameChanged{"Work FTP"}});
  // Taken before the first connection; the tab counts below are relative to it.
  const std::size_t tabs = w.app.tab_list(LEFT).size();
  w.dialog(dmsg::Network{nm::Confirm{}});
  w.settle();
  EXPECT_FALSE(w.app.dialogs.current);
  ASSERT_EQ(w.app.tab_list(LEFT).size(), tabs + 1);
  EXPECT_TRUE(w.lists(LEFT, "hello-ftp.txt")) << w.app.panel(LEFT).error.value_or("");
  EXPECT_EQ(w.app.panel(LEFT).saved_location(),
            "ftp://" + server->user + "@127.0.0.1:" + port + "/");

  // The share is saved without its password; the keyring holds it.
  config::Config saved = w.saved();
  ASSERT_EQ(saved.network_shares.size(), 1u);
  const config::NetworkShare share = saved.network_shares[0];
  // The last member holds fields beyond host, port, user and password. FTP has none, while the SMB
  // test below expects its share name there.
  EXPECT_EQ(share, (config::NetworkShare{"Work FTP",
                                         "ftp",
                                         "127.0.0.1",
                                         static_cast<std::uint16_t>(server->port),
                                         server->user,
                                         {}}));
  // Searches the raw text of the settings file, so the password would be found under whatever key
  // it was written.
  EXPECT_EQ(slurp(w.settings).find(server->password), std::string::npos);
  EXPECT_EQ(keyring_lookup(share), server->password);
  EXPECT_EQ(saved.left_tabs.back(), "ftp://" + server->user + "@127.0.0.1:" + port + "/");

  // Saving the same connection again replaces it.
  choose(w, "ftp");
  fill(w, {{"host", "127.0.0.1"},
           {"port", port},
           {"user", server->user},
           {"password", server->password}});
  w.dialog(dmsg::Network{nm::SaveToggled{true}});
  w.dialog(dmsg::Network{nm::NameChanged{"Renamed"}});
  w.dialog(dmsg::Network{nm::Confirm{}});
  w.settle();
  saved = w.saved();
  // Host, port and user are unchanged, so the new label replaces the old entry and does not add a
  // second one.
  ASSERT_EQ(saved.network_shares.size(), 1u);
  EXPECT_EQ(saved.network_shares[0].label, "Renamed");

  // Reconnecting needs no form: the password comes from the keyring.
  w.command(cmd::CommandId::NetworkBrowse);
  w.dialog(dmsg::Network{nm::ConnectShare{0}});
  w.settle();
  EXPECT_FALSE(w.app.dialogs.current);
  // Three connections have opened three tabs: the first save, the repeated save and this
  // reconnect.
  EXPECT_EQ(w.app.tab_list(LEFT).size(), tabs + 3);
  EXPECT_TRUE(w.lists(LEFT, "hello-ftp.txt")) << w.app.panel(LEFT).error.value_or("");

  // A bookmark made on the connection reopens the connection with the saved password, not a
  // local folder of the same path.
  const std::string location = "ftp://" + server->user + "@127.0.0.1:" + port + "/";
  w.command(cmd::CommandId::AddBookmark);
  ASSERT_FALSE(w.app.config.bookmarks.empty());
  EXPECT_EQ(w.app.config.bookmarks.back().path, location);
  // Moves the tab back to the local store first, so that opening the bookmark has to bring the
  // connection back.
  w.send(msg::Panel{LEFT, pm::NavigateLocal{w.right.string()}});
  w.settle();
  ASSERT_EQ(w.app.panel(LEFT).vfs, w.app.local_vfs);
  w.command(cmd::CommandId::DirectoryHotlist);
  w.dialog(dmsg::Bookmarks{bookmarks_msg::Open{w.app.config.bookmarks.size() - 1}});
  w.settle();
  EXPECT_FALSE(w.app.dialogs.current);
  EXPECT_NE(w.app.panel(LEFT).vfs, w.app.local_vfs);
  EXPECT_EQ(w.app.panel(LEFT).saved_location(), location);
  EXPECT_TRUE(w.lists(LEFT, "hello-ftp.txt")) << w.app.panel(LEFT).error.value_or("");

  // Moving on before the connection is open: the late answer leaves the panel where it went.
  w.command(cmd::CommandId::DirectoryHotlist);
  w.dialog(dmsg::Bookmarks{bookmarks_msg::Open{w.app.config.bookmarks.size() - 1}});
  // Sent before settle, while the connection is still being opened. The settle below then delivers
  // the late answer to a panel that has already moved on.
  w.send(msg::Panel{LEFT, pm::NavigateLocal{w.left.string()}});
  w.settle();
  EXPECT_EQ(w.app.panel(LEFT).vfs, w.app.local_vfs);
  EXPECT_EQ(w.app.panel(LEFT).path, w.left.string());

  // Editing: the form comes back filled, password included; a new host moves the password.
  w.command(cmd::CommandId::NetworkBrowse);
  w.dialog(dmsg::Network{nm::EditShare{0}});
  w.settle();
  auto* form = w.open<dlg::Connect>();
  ASSERT_NE(form, nullptr);
  // The settings file holds no password, so the last value must have come from the keyring.
  EXPECT_EQ(form->values,
            (std::vector<std::string>{"127.0.0.1", port, server->user, server->password}));
  EXPECT_TRUE(form->save);
  EXPECT_EQ(form->name, "Renamed");
  const config::NetworkShare before = saved.network_shares[0];
  // localhost reaches the same server but gives the share another identity, and so another keyring
  // account. The empty password means the stored one is kept, so it has to move to the new
  // account.
  fill(w, {{"host", "localhost"}, {"password", ""}});
  w.dialog(dmsg::Network{nm::Confirm{}});
  w.settle();
  saved = w.saved();
  ASSERT_EQ(saved.network_shares.size(), 1u);
  EXPECT_EQ(saved.network_shares[0].host, "localhost");
  EXPECT_EQ(keyring_lookup(saved.network_shares[0]), server->password);
  // The copy with the old host still names the old account, which must now be empty.
  EXPECT_EQ(keyring_lookup(before), "");

  // Deleting removes the share and its password.
  w.command(cmd::CommandId::NetworkBrowse);
  w.dialog(dmsg::Network{nm::DeleteShare{0}});
  // The dialog's list is empty at once; the settings file and the keyring are checked after
  // settle.
  EXPECT_TRUE(w.open<dlg::NetworkShares>()->shares.empty());
  w.settle();
  EXPECT_TRUE(w.saved().network_shares.empty());
  // The share is gone from the settings, so the copy read before the deletion supplies the
  // identity.
  EXPECT_EQ(keyring_lookup(saved.network_shares[0]), "");
}

// A refused login must end loading and leave its message in the panel. The prefix "not-" makes the
// password differ from the real one whatever that is.
TEST_F(ConnectServerInside, AWrongFtpPasswordEndsInAVisibleError) {
  auto server = net_testkit::start_ftp_server();
  if (!server) GTEST_SKIP() << "cannot run the FTP server here: " << server.error();
  Window w({"ftpbridge"});
  choose(w, "ftp");
  fill(w, {{"host", "127.0.0.1"},
           {"port", std::to_string(server->port)},
           {"user", server->user},
           {"password", "not-" + server->password}});
  w.dialog(dmsg::Network{nm::Confirm{}});
  w.settle();
  const auto& p = w.app.panel(LEFT);
  EXPECT_FALSE(p.loading);
  ASSERT_TRUE(p.error.has_value());
  EXPECT_FALSE(p.error->empty());
  // Nothing was saved: the form's save box was off.
  EXPECT_TRUE(w.saved().network_shares.empty());
}

// A server that cannot start is recorded as a failure, not a skip, so the other half still runs.
// Both servers are declared before the window and therefore outlive it.
TEST_F(ConnectServerInside, SftpAndSmbListTheServersFilesInANewTab) {
  auto ssh = net_testkit::start_ssh_server();
  auto smb = net_testkit::start_smb_server();
  Window w({"sftpbridge", "smbridge"});
  if (ssh) {
    std::ofstream(fs::path(ssh->root) / "hello-sftp.txt") << "hi";
    choose(w, "sftp");
    fill(w, {{"host", "127.0.0.1"},
             {"port", std::to_string(ssh->port)},
             {"user", ssh->user.name},
             {"password", ssh->user.password}});
    w.dialog(dmsg::Network{nm::Confirm{}});
    w.settle();
    EXPECT_FALSE(w.app.panel(LEFT).error) << *w.app.panel(LEFT).error;
    // The connection need not open in the server's test folder, so the panel goes there by its
    // full path.
    w.send(msg::Panel{LEFT, pm::NavigateTo{ssh->root}});
    w.settle();
    EXPECT_TRUE(w.lists(LEFT, "hello-sftp.txt")) << w.app.panel(LEFT).error.value_or("");
  } else {
    ADD_FAILURE() << "cannot run sshd here: " << ssh.error();
  }
  if (smb) {
    std::ofstream(fs::path(smb->share_path) / "hello-smb.txt") << "hi";
    choose(w, "smb");
    fill(w, {{"host", "127.0.0.1"},
             {"port", std::to_string(smb->port)},
             {"user", smb->user.name},
             {"password", smb->password},
             {"share", "data"}});
    w.dialog(dmsg::Network{nm::SaveToggled{true}});
    w.dialog(dmsg::Network{nm::Confirm{}});
    w.settle();
    EXPECT_TRUE(w.lists(LEFT, "hello-smb.txt")) << w.app.panel(LEFT).error.value_or("");
    const auto saved = w.saved();
    // One share, not two: the SFTP connection was made without turning on saving.
    ASSERT_EQ(saved.network_shares.size(), 1u);
    EXPECT_EQ(saved.network_shares[0].fields,
              (std::map<std::string, std::string>{{"share", "data"}}));
    EXPECT_EQ(keyring_lookup(saved.network_shares[0]), smb->password);
  } else {
    ADD_FAILURE() << "cannot run smbd here: " << smb.error();
  }
}

// Runs the tests above in a private session bus with an unlocked gnome-keyring.
TEST(ConnectServer, InAKeyringSession) {
  // Without this check the inner run could start another session from within itself when run
  // without its filter.
  if (std::getenv(MARKER) != nullptr) GTEST_SKIP() << "outer half only";
  testing::TempDir home;
  fs::create_directories(home.path() / "run");
  // The XDG runtime folder must be accessible to its owner alone, here mode 0700.
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  // Resolved here because inside the shell /proc/self/exe would name the shell, not this binary.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Home, data and runtime folders all lie in the temporary folder, which keeps the keyring apart
  // from the user's own. The daemon reads its unlock password from the pipe and prints variables
  // that eval takes in. The single quotes leave the script to the inner sh, where $0 is the path
  // of this binary; exec then replaces that shell with the tests.
  const std::string command =
      "cd '" + home.path().string() + "' && HOME='" + home.path().string() + "' XDG_DATA_HOME='" +
      (home.path() / "data").string() + "' XDG_RUNTIME_DIR='" + (home.path() / "run").string() +
      "' " + MARKER +
      "=1 dbus-run-session -- sh -c 'eval \"$(printf pw | gnome-keyring-daemon --unlock "
      "--components=secrets)\"; exec \"$0\" --gtest_filter=ConnectServerInside.*' '" +
      self + "' 2>&1";
  const auto [out, ok] = capture(command);
  EXPECT_TRUE(ok) << out;
  // The count must match the number of ConnectServerInside tests, so adding one means changing it.
  // GoogleTest does not count skipped tests as passed: if the FTP server cannot start, the inner
  // run can still exit with success, but this check fails.
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
  EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
}

}  // namespace
}  // namespace plimbar::app
