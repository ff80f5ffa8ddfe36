// The connection form, saved shares and bookmarks through the update step, without a server:
// the form's rules as tables, the openers, the missing-plugin alert, and a credential store
// that never answers, which the update step must not wait for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/connection.hpp"
#include "connect_support.hpp"
#include "keychain/keychain.hpp"

namespace plimbar::app {
namespace {

using test::Window;
namespace nm = network_msg;
namespace bm = bookmarks_msg;
using plugin_host::FieldKind;
using plugin_host::FieldSpec;
using plugin_host::PluginKind;
using plugin_host::PluginManifest;

// Builds the manifest of a plugin that can be connected to: a Vfs plugin with its connection spec
// set, even when `fields` is empty. The id is copied rather than moved because the next line still
// reads it.
PluginManifest network(std::string id, std::vector<FieldSpec> fields) {
  PluginManifest m;
  m.id = id;
  m.name = "Name of " + id;
  m.kind = PluginKind::Vfs;
  m.connection = plugin_host::ConnectionSpec{std::move(fields)};
  return m;
}

// The order matters: form values are matched to fields by position, so tests using this list pass
// host, port, user and password as values 0 to 3. The fourth item of each entry is the value a new
// form starts with.
std::vector<FieldSpec> ftp_fields() {
  return {{"host", "Host", FieldKind::Text, "", true},
          {"port", "Port", FieldKind::Number, "21", false},
          {"user", "User", FieldKind::Text, "anonymous", false},
          {"password", "Password", FieldKind::Secret, "", false}};
}

TEST(ConnectionForm, PortTextsAsTheShareKeepsThem) {
  // Zero is the answer for every text that is not a port. 70000 is the row that catches a silent
  // wrap to 16 bits, which would give 4464; 65536 would wrap to 0 and so look right by accident. A
  // single leading plus is accepted, and leading zeros do not make the number octal.
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"21", 21}, {"+21", 21}, {"70000", 0},     {"-21", 0},   {"21a", 0},
      {"", 0},    {"+", 0},    {"65535", 65535}, {"65536", 0}, {"0021", 21},
  };
  for (const auto& [text, port] : cases)
    EXPECT_EQ(parse_port_text(text), port) << '"' << text << '"';
}

TEST(ConnectionForm, OnlyNetworkPluginsWithAFormAreOfferedAndTheIndexIsClamped) {
  PluginManifest packer;
  packer.id = "zip";
  packer.kind = PluginKind::Packer;
  PluginManifest formless;
  formless.id = "plain";
  formless.kind = PluginKind::Vfs;
  // A packer, and a Vfs plugin whose connection spec is unset, leave nothing to offer, so create
  // returns no dialog instead of an empty one.
  EXPECT_FALSE(ConnectionDialog::create({packer, formless}, 0));
  EXPECT_FALSE(ConnectionDialog::create({}, 0));

  // The unusable manifests stand between the usable ones, so an index into the offered list
  // differs from one into this vector: smb is the fourth manifest here but offered plugin 1.
  const std::vector<PluginManifest> two = {
      packer,
      network("ftp", {{"port", "Port", FieldKind::Number, "21", false},
                      {"host", "Host", FieldKind::Text, "", true}}),
      formless, network("smb", {})};
  auto first = ConnectionDialog::create(two, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->plugins, (std::vector<std::pair<std::string, std::string>>{
                                {"ftp", "Name of ftp"}, {"smb", "Name of smb"}}));
  // Values start from the defaults in the plugin's own field order. This one declares the port
  // before the host, so "21" comes first.
  EXPECT_EQ(first->values, (std::vector<std::string>{"21", ""}));
  EXPECT_FALSE(first->save);
  EXPECT_TRUE(first->name.empty());
  // Index 5 with two offered plugins is clamped to the last, 1. That is smb, whose spec is set but
  // lists no fields, so it is offered with an empty form.
  auto beyond = ConnectionDialog::create(two, 5);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->plugin_index, 1u);
  EXPECT_TRUE(beyond->fields.empty());
  EXPECT_TRUE(beyond->values.empty());
}

TEST(ConnectionForm, TheSavedShareTakesItsLabelFromNameHostOrPlugin) {
  struct Case {
    std::string name, host, label;
  };
  // The trimmed name wins, then the host, then the plugin's id. A name of blanks only counts as
  // none, so " \t" with host "nas" gives "nas".
  const std::vector<Case> cases = {
      {"  Work  ", "h", "Work"}, {"", "nas", "nas"}, {" \t", "nas", "nas"}, {"", "", "ftp"}};
  for (const auto& c : cases) {
    auto form = *ConnectionDialog::create({network("ftp", ftp_fields())}, 0);
    form.name = c.name;
    // The port goes in with a plus sign and is expected as the number 2121, so the share keeps the
    // parsed port and not the typed text.
    form.values = {c.host, "+2121", "ann", "pw"};
    const FormShare got = share_from_form(form);
    EXPECT_EQ(got.share.label, c.label) << c.name << "/" << c.host;
    EXPECT_EQ(got.share.scheme, "ftp");
    EXPECT_EQ(got.share.port, 2121);
    EXPECT_EQ(got.share.user, "ann");
    EXPECT_EQ(got.password, "pw");
    // Host, port, user and password each have a place of their own in the result, so nothing is
    // left for the map of other keys.
    EXPECT_TRUE(got.share.fields.empty());
  }
  // Other keys are kept only when not empty; the password never is.
  auto smb = *ConnectionDialog::create(
      {network("smb", {{"host", "Host", FieldKind::Text, "", true},
                       {"share", "Share", FieldKind::Text, "", false},
                       {"domain", "Domain", FieldKind::Text, "", false},
                       {"password", "Password", FieldKind::Secret, "", false}})},
      0);
  // The blank domain is dropped and the password stays out of the share. This form has no port or
  // user field, so the identity below shows port 0 and nothing before the "@".
  smb.values = {"nas", "data", "", "secret"};
  const FormShare s = share_from_form(smb);
  EXPECT_EQ(s.share.fields, (std::map<std::string, std::string>{{"share", "data"}}));
  EXPECT_EQ(s.share.identity(), "smb:@nas:0#share=data");
}

TEST(ConnectionForm, APrefilledFormTakesEachFieldByItsKey) {
  const std::vector<PluginManifest> plugins = {
      network("ftp", ftp_fields()),
      network("smb", {{"share", "Share", FieldKind::Text, "", false},
                      {"password", "Password", FieldKind::Secret, "", false},
                      {"host", "Host", FieldKind::Text, "", true},
                      {"port", "Port", FieldKind::Number, "445", false},
                      {"domain", "Domain", FieldKind::Text, "WORK", false}})};
  // The saved port differs from the plugin's default of 445 to show which one wins, and the share
  // has no domain, so the default "WORK" has to survive.
  const config::NetworkShare nas{"NAS", "smb", "nas", 1445, "ann", {{"share", "data"}}};
  auto with = prefilled_connect(plugins, nas, std::string("pw"));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->plugin_index, 1u);
  EXPECT_TRUE(with->save);
  EXPECT_EQ(with->name, "NAS");
  // The order is that of smb's fields, not of the share's members: share, password, host, port,
  // domain.
  EXPECT_EQ(with->values, (std::vector<std::string>{"data", "pw", "nas", "1445", "WORK"}));
  auto without = prefilled_connect(plugins, nas, std::nullopt);
  ASSERT_TRUE(without);
  // Without a stored password the field is left blank, and that blank is what form_secret_missing
  // reports.
  EXPECT_EQ(without->values[1], "");
  EXPECT_TRUE(form_secret_missing(*without));
  EXPECT_FALSE(form_secret_missing(*with));

  // An unset port keeps the plugin's default; a scheme no enabled plugin has gives no form.
  const config::NetworkShare ftp{"F", "ftp", "h", 0, "", {}};
  // Port 0 means unset and gives way to "21", but the share's empty user does replace the default
  // "anonymous".
  EXPECT_EQ(prefilled_connect(plugins, ftp, std::nullopt)->values,
            (std::vector<std::string>{"h", "21", "", ""}));
  EXPECT_FALSE(prefilled_connect(plugins, {"X", "webdav", "h", 0, "", {}}, std::nullopt));
}

TEST(ConnectionForm, SecretValuesAreSplitFromTheCommandLine) {
  const auto split = split_secret_values(ftp_fields(), {"h", "21", "ann", "pw"});
  // The secret's slot stays in the arguments as an empty string, so the values after and before it
  // keep their positions; the secret itself travels only in the second list.
  EXPECT_EQ(split.args, (std::vector<std::string>{"h", "21", "ann", ""}));
  EXPECT_EQ(split.secrets, (std::vector<std::string>{"pw"}));
}

// Openers and execution without a server -------------------------------------------------------

TEST(ConnectionWindow, OpenersShowTheFormTheSharesAndTheBookmarks) {
  {
    Window w({}, {});
    w.command(cmd::CommandId::NetworkOpenConnection);
    auto* alert = w.open<dlg::Alert>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title, "No connection plugins");
    EXPECT_EQ(alert->body, "No connection-capable plugins are installed.");
  }
  // zipwell is linked in as well, yet the form below offers two plugins: an archive plugin is no
  // connection.
  Window w({"ftpbridge", "zipwell", "smbridge"}, [](config::Config& c) {
    c.network_shares = {{"NAS", "smb", "nas", 445, "ann", {}}};
    c.bookmarks = {{"docs", "/tmp", ""}};
  });
  w.command(cmd::CommandId::NetworkOpenConnection);
  auto* form = w.open<dlg::Connect>();
  ASSERT_NE(form, nullptr) << (w.open<dlg::Alert>() ? w.open<dlg::Alert>()->body : "no dialog");
  EXPECT_EQ(form->plugin_index, 0u);
  EXPECT_EQ(form->plugins.size(), 2u);
  w.dialog(dmsg::Network{nm::FieldChanged{"typed", 0}});
  w.dialog(dmsg::Network{nm::PluginSelected{1}});
  // The dialog is fetched again after a message, since the update may have put another one in its
  // place and the old pointer would then be stale.
  form = w.open<dlg::Connect>();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->plugin_index, 1u);
  EXPECT_EQ(form->values.front(), "");  // typed values are lost with the other plugin
  // A command does nothing while a dialog is open, so each dialog is cancelled before the next
  // opener is tried.
  w.dialog(dmsg::Network{nm::Cancel{}});

  w.command(cmd::CommandId::NetworkBrowse);
  auto* shares = w.open<dlg::NetworkShares>();
  ASSERT_NE(shares, nullptr);
  EXPECT_EQ(shares->shares, w.app.config.network_shares);
  w.dialog(dmsg::Network{nm::Cancel{}});

  // Ctrl+B opens the bookmarks.
  w.send(msg::KeyPressed{cmd::ChordKey{U'b'}, cmd::Modifiers{.ctrl = true}, false});
  auto* bookmarks = w.open<dlg::Bookmarks>();
  ASSERT_NE(bookmarks, nullptr);
  EXPECT_EQ(bookmarks->bookmarks, w.app.config.bookmarks);
}

TEST(ConnectionWindow, AMissingPluginEndsInAnAlertAndTheSaveStillHappens) {
  Window w({});
  // The form is built by hand because the opener shows only an alert when no plugin is installed.
  // It stands for a form whose plugin cannot be found at Confirm.
  dlg::Connect form;
  form.plugins = {{"webdav", "WebDAV"}};
  form.fields = ftp_fields();
  form.values = {"dav.example", "", "ann", ""};
  form.save = true;
  w.app.dialogs.current = form;
  // Counted before Confirm to show that a failed connection adds no tab.
  const std::size_t tabs = w.app.tab_list(LEFT).size();
  w.dialog(dmsg::Network{nm::Confirm{}});
  auto* alert = w.open<dlg::Alert>();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->title, "Connection failed");
  EXPECT_EQ(alert->body, "No plugin is installed for 'webdav'.");
  EXPECT_EQ(w.app.tab_list(LEFT).size(), tabs);
  // The share is stored although the connection failed. Its form has no name, so the label comes
  // from the host.
  const auto saved = w.saved();
  ASSERT_EQ(saved.network_shares.size(), 1u);
  EXPECT_EQ(saved.network_shares[0].label, "dav.example");

  // A plugin index past the list does nothing at all.
  form.plugin_index = 3;
  w.app.dialogs.current = form;
  w.dialog(dmsg::Network{nm::Confirm{}});
  EXPECT_FALSE(w.app.dialogs.current);
  EXPECT_EQ(w.exec.pending_jobs(), 0u);
}

// Deleting shares and bookmarks keeps the dialog's copy and selection in step.
TEST(ConnectionWindow, DeletingClampsTheSelectionAndSaves) {
  Window w({}, [](config::Config& c) {
    c.bookmarks = {{"a", "/a", ""}, {"b", "/b", "g"}};
    c.network_shares = {{"A", "ftp", "a", 0, "", {}}, {"B", "ftp", "b", 0, "", {}}};
  });
  w.command(cmd::CommandId::DirectoryHotlist);
  // With the last of two entries selected, deleting it leaves index 1 past the end, and the
  // selection has to fall back to 0.
  w.open<dlg::Bookmarks>()->selected = 1;
  w.dialog(dmsg::Bookmarks{bm::Delete{1}});
  EXPECT_EQ(w.open<dlg::Bookmarks>()->selected, 0u);
  w.dialog(dmsg::Bookmarks{bm::Delete{5}});  // out of range: nothing
  w.dialog(dmsg::Bookmarks{bm::Delete{0}});
  EXPECT_TRUE(w.open<dlg::Bookmarks>()->bookmarks.empty());
  // An empty list keeps selection 0, so that value does not prove that an entry exists.
  EXPECT_EQ(w.open<dlg::Bookmarks>()->selected, 0u);
  EXPECT_TRUE(w.saved().bookmarks.empty());

  w.dialog(dmsg::Bookmarks{bm::Close{}});
  w.command(cmd::CommandId::NetworkBrowse);
  w.open<dlg::NetworkShares>()->selected = 1;
  w.dialog(dmsg::Network{nm::DeleteShare{1}});
  EXPECT_EQ(w.open<dlg::NetworkShares>()->shares.size(), 1u);
  EXPECT_EQ(w.open<dlg::NetworkShares>()->selected, 0u);
  // Deleting a share also queues a job that forgets its password, so the queued work is run before
  // the saved file is read.
  w.settle();
  EXPECT_EQ(w.saved().network_shares.size(), 1u);
}

// A credential store that waits for the test before it answers, and says when it was asked.
class LatchStore final : public keychain::CredentialStore {
 public:
  std::string_view name() const override { return "latch"; }
  // Blocks until release, then answers "pw" for whatever account is asked.
  plimbar::expected<std::string, keychain::KeychainError> get(std::string_view,
                                                              std::string_view) override {
    wait();
    return std::string("pw");
  }
  plimbar::expected<void, keychain::KeychainError> set(std::string_view, std::string_view,
                                                       std::string_view) override {
    wait();
    return {};
  }
  plimbar::expected<void, keychain::KeychainError> remove(std::string_view,
                                                          std::string_view) override {
    wait();
    return {};
  }
  // The latch stays open after this: later calls pass straight through until reset closes it.
  void release() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Closes the latch again and forgets who asked.
  void reset() {
    std::lock_guard lock(m_);
    open_ = false;
    callers_.clear();
  }
  // Returns a copy made under the lock, so the test can poll it while a worker is still blocked in
  // the store; the condition variable gives up the mutex as it waits.
  std::vector<std::thread::id> callers() {
    std::lock_guard lock(m_);
    return callers_;
  }

 private:
  // The caller is recorded before it blocks, which lets the test see that the store was reached
  // while it is still closed.
  void wait() {
    std::unique_lock lock(m_);
    callers_.push_back(std::this_thread::get_id());
    // The predicate covers both a release that came before the wait and a spurious wakeup.
    cv_.wait(lock, [this] { return open_; });
  }
  std::mutex m_;
  std::condition_variable cv_;
  // This flag and the list of callers are shared between threads and are touched only with m_
  // held.
  bool open_ = false;
  std::vector<std::thread::id> callers_;
};

TEST(ConnectionWindow, TheUpdateStepNeverWaitsForTheCredentialStore) {
  auto owned = std::make_unique<LatchStore>();
  // The keychain takes ownership of the store below; this plain pointer is for steering it and is
  // good only while the store stays installed.
  LatchStore* store = owned.get();
  auto previous = keychain::install_credential_store(std::move(owned));
  const config::NetworkShare share{"F", "ftp", "h", 0, "u", {}};
  struct Case {
    std::string what;
    std::function<void(Window&)> act;
  };
  // Each action must leave its store access in a queued job. The share actions work on index 0,
  // the single share every window here is configured with.
  const std::vector<Case> cases = {
      {"save on Connect",
       [](Window& w) {
         auto form = *ConnectionDialog::create(w.app.enabled_plugins(), 0);
         form.values = {"127.0.0.1", "1", "u", "pw"};
         form.save = true;
         w.app.dialogs.current = form;
         w.dialog(dmsg::Network{nm::Confirm{}});
       }},
      {"load for ConnectShare",
       [](Window& w) {
         w.command(cmd::CommandId::NetworkBrowse);
         w.dialog(dmsg::Network{nm::ConnectShare{0}});
       }},
      {"load for EditShare",
       [](Window& w) {
         w.command(cmd::CommandId::NetworkBrowse);
         w.dialog(dmsg::Network{nm::EditShare{0}});
       }},
      {"forget on DeleteShare", [](Window& w) { w.dialog(dmsg::Network{nm::DeleteShare{0}}); }},
  };
  for (const auto& c : cases) {
    Window w({"ftpbridge"}, [&](config::Config& cfg) { cfg.network_shares = {share}; });
    // Done after the window is built, so a call made during its start is not blamed on the action.
    // From the second case on, this also closes the latch that the previous case left open.
    store->reset();
    c.act(w);  // returns although the store blocks
    EXPECT_TRUE(store->callers().empty()) << c.what;
    ASSERT_GE(w.exec.pending_jobs(), 1u) << c.what;
    // The jobs run on a worker, as the blocking pool runs them: that is where the store is
    // reached, and it holds the worker, not the update step.
    std::thread worker([&w] { w.exec.run_jobs(); });
    // The time limit makes a job that never reaches the store fail the test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (store->callers().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto callers = store->callers();
    ASSERT_FALSE(callers.empty()) << c.what;
    for (const auto& id : callers)
      EXPECT_NE(id, std::this_thread::get_id()) << c.what;
    // Must come before the join: the worker is blocked inside the store and cannot finish until
    // the latch opens.
    store->release();
    worker.join();
  }
  keychain::install_credential_store(std::move(previous));
}

// Before hosts with an "@" were escaped, "a" at "b@c" and "a@b" at "c" had one identity and
// shared one keyring entry. In the kernel's keyring: the password of a share that alone had the
// old identity moves to its new one at start; of two shares that both had it, the one whose
// identity changed gets no password (it is asked again) and the other keeps its own.
TEST(ConnectionWindow, APasswordUnderACollidedIdentityMovesOnlyWhenOneShareHadIt) {
  auto previous = keychain::install_credential_store(keychain::make_keyutils_store());
  // The process id becomes part of each host, which keeps the keyring entries of test runs going
  // on at the same time apart.
  const std::string tag = std::to_string(::getpid());
  const config::NetworkShare alone{"A", "ftp", "b@c" + tag, 21, "a", {}};
  // Unescaped, user "x" at host "y@z" and user "x@y" at host "z" both read "x@y@z" plus the tag.
  // Only this share's host contains an "@", so only its identity changes with escaping; the next
  // share keeps the shared one.
  const config::NetworkShare changed{"C", "ftp", "y@z" + tag, 21, "x", {}};
  const config::NetworkShare kept{"K", "ftp", "z" + tag, 21, "x@y", {}};
  ASSERT_EQ(changed.unescaped_identity(), kept.identity());
  // Gives different texts for a missing store and a missing entry, so a failed expectation tells
  // which it was.
  auto password = [](const std::string& account) -> std::string {
    auto entry = keychain::keychain_entry(account);
    if (!entry) return "<no store>";
    auto got = entry->get_password();
    return got ? *got : "<none>";
  };
  struct Cleanup {
    std::vector<std::string> accounts;
    ~Cleanup() {
      for (const auto& a : accounts)
        if (auto e = keychain::keychain_entry(a)) (void)e->delete_credential();
    }
  } cleanup{{alone.identity(), alone.unescaped_identity(), changed.identity(), kept.identity()}};
  // Stored under the old identity, as an entry that has not been moved yet; the window's start has
  // to find it there.
  auto stored = keychain::keychain_entry(alone.unescaped_identity())->set_password("pw-alone");
  // On Linux these are EPERM, ENOSYS and EACCES, which a sandbox may answer to keyctl; the test is
  // then skipped. The closing bracket in the pattern keeps "os error 1" from matching 13 as well.
  if (!stored && (stored.error().text.find("os error 1)") != std::string::npos ||
                  stored.error().text.find("os error 38)") != std::string::npos ||
                  stored.error().text.find("os error 13)") != std::string::npos)) {
    keychain::install_credential_store(std::move(previous));
    GTEST_SKIP() << "the kernel refuses keyctl here: " << stored.error().text;
  }
  ASSERT_TRUE(stored) << stored.error().text;
  // This one entry sits under the identity that two shares had in common, so nothing in the
  // keyring tells whose password it is.
  ASSERT_TRUE(keychain::keychain_entry(kept.identity())->set_password("pw-kept"));
  {
    Window w({"ftpbridge"}, [&](config::Config& cfg) {
      cfg.network_shares = {alone, changed, kept};
    });
    // Runs the jobs queued at start, the move of passwords among them, before the keyring is
    // looked at.
    w.settle();
    EXPECT_EQ(password(alone.identity()), "pw-alone");
    EXPECT_EQ(password(alone.unescaped_identity()), "<none>");
    EXPECT_EQ(password(changed.identity()), "<none>");
    EXPECT_EQ(password(kept.identity()), "pw-kept");
    // Editing each share shows the password it has now.
    const std::vector<std::string> expected = {"pw-alone", "", "pw-kept"};
    // The index is both the share's place in the configuration above and the place of its expected
    // password. The changed share shows a blank field, as no entry exists for it.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      w.command(cmd::CommandId::NetworkBrowse);
      w.dialog(dmsg::Network{nm::EditShare{i}});
      // The password is loaded by a job, so the form is looked for only after the queue has been
      // run.
      w.settle();
      auto* form = w.open<dlg::Connect>();
      ASSERT_NE(form, nullptr) << i;
      ASSERT_EQ(form->values.size(), 4u) << i;
      EXPECT_EQ(form->values[3], expected[i]) << i;
      // Clears the form so that the next round's browse command is not ignored.
      w.app.dialogs.current.reset();
    }
  }
  keychain::install_credential_store(std::move(previous));
}

}  // namespace
}  // namespace plimbar::app
