/*
 * Checks how account keys are built, how secrets are stored, replaced and removed, and which
 * credential store gets registered. The tests that need a particular session environment come in
 * pairs. The outer one starts this same binary again through run_self with a marker variable set,
 * and the inner one skips itself unless it finds that marker. The outer test then judges the child
 * by its wait status and its printed output. Inside the child, LogCapture collects the log text
 * that the assertions search.
 */
#include "keychain/keychain.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "runtime/logging.hpp"
#include "test_env.hpp"

extern char** environ;

using namespace plimbar;
using plimbar::testing::TempDir;

namespace {

// Runs this test binary again with one test filter and extra environment, through `prefix`
// (a command line that ends with the binary's arguments); returns (exit status, output).
std::pair<int, std::string> run_self(const std::vector<std::string>& prefix,
                                     const std::string& filter,
                                     const std::vector<std::string>& env_extra,
                                     const std::vector<std::string>& env_drop = {}) {
  // The link is resolved here because /proc/self/exe names whichever process opens it; passed on
  // as it is, it would mean the shell or session runner in the prefix.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = prefix;
  args.push_back(self);
  args.push_back("--gtest_filter=" + filter);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool drop = false;
    // The equals sign is part of the prefix, so dropping "DISPLAY" does not touch a longer name
    // that begins the same way.
    for (const auto& d : env_drop)
      drop |= kv.starts_with(d + "=");
    // An inherited value gives way to the extra one, since with two entries of one name it would
    // be unclear which the child's getenv finds. For "HOME=/x" the compared prefix is "HOME="; an
    // extra entry therefore has to contain an equals sign.
    for (const auto& x : env_extra)
      drop |= kv.starts_with(x.substr(0, x.find('=') + 1));
    if (!drop) env.push_back(kv);
  }
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  // These arrays only point into the strings of args and env, so neither vector may change between
  // here and the spawn. Both arrays end with a null pointer, as exec requires.
  std::vector<char*> argv, envp;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output and standard error share the one pipe, so failure messages land in the
  // returned text beside the gtest report.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end has to be closed before reading. While it stays open the
  // pipe has a writer, and the read loop would never see the end of the output.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    // The output is drained before waitpid: a child that filled the pipe would block in write
    // while the parent waited for its exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // This is a raw wait status, not an exit code. If the spawn fails it stays -1, which WIFEXITED
  // does not accept, so the callers' assertion fails.
  int status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  return {status, out};
}

// Only the presence of the variable counts; its value is not looked at.
bool in_child(const char* marker) {
  return std::getenv(marker) != nullptr;
}

struct LogCapture {
  std::ostringstream out;
  // Declared after the stream so that it is destroyed first, while the stream the sink writes to
  // still exists.
  runtime::LoggingGuard guard;
  LogCapture() {
    runtime::LogSettings s;
    s.console = false;
    s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    guard = runtime::install_logging(s);
  }
};

}  // namespace

TEST(Keychain, ShareAccountKey) {
  // Values belong to these fields by position. A port equal to the field's own 445 is left out of
  // the key, while 4445 is written as ":4445". Without a host there is no key at all.
  std::vector<keychain::ConnectionField> smb{
      {"host", ""}, {"port", "445"}, {"user", ""}, {"share", ""}};
  struct Case {
    std::vector<std::string> values;
    const char* key;
  };
  const Case cases[] = {
      {{"nas", "445", "", "data"}, "smb://nas/data"},
      {{"nas", "4445", "", "data"}, "smb://nas:4445/data"},
      {{"nas", "4445", "guest", "data"}, "smb://guest@nas:4445/data"},
      {{"", "445", "guest", "data"}, ""},
      {{"nas"}, "smb://nas"},  // positions without a value count as empty
  };
  for (const auto& c : cases)
    EXPECT_EQ(keychain::share_account_key("smb", smb, c.values), c.key);
  std::vector<keychain::ConnectionField> no_port{{"host", ""}, {"user", ""}};
  EXPECT_EQ(keychain::share_account_key("ftp", no_port, {"h", "u"}), "ftp://u@h");
  EXPECT_EQ(keychain::share_account_key("ftp", std::nullopt, {"h"}), "");
  // A port value without a port field is written whatever it is.
  std::vector<keychain::ConnectionField> odd{{"host", ""}, {"user", ""}, {"x", ""}};
  EXPECT_EQ(keychain::share_account_key("sftp", odd, {"h", "", ""}), "sftp://h");
}

TEST(Keychain, KeyutilsRoundTrip) {
  auto store = keychain::make_keyutils_store();
  // The process id keeps test runs at the same time from working on one another's entry.
  const std::string account = "test:" + std::to_string(getpid()) + "@h:1";
  auto set = store->set(keychain::kKeychainService, account, "s3cret");
  // On Linux these numbers are EPERM, ENOSYS and EACCES, the ways a container or kernel turns
  // keyctl down. The closing parenthesis keeps "os error 1)" from matching 13 or 110. Other errors
  // fail the assertion below.
  if (!set && (set.error().text.find("os error 1)") != std::string::npos ||
               set.error().text.find("os error 38)") != std::string::npos ||
               set.error().text.find("os error 13)") != std::string::npos)) {
    GTEST_SKIP() << "the kernel refuses keyctl here: " << set.error().text;
  }
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(store->get(keychain::kKeychainService, account), "s3cret");
  ASSERT_TRUE(store->set(keychain::kKeychainService, account, "changed"));
  EXPECT_EQ(store->get(keychain::kKeychainService, account), "changed");
  ASSERT_TRUE(store->remove(keychain::kKeychainService, account));
  auto gone = store->get(keychain::kKeychainService, account);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().no_entry) << gone.error().text;
  // Removing an entry that is already gone is reported as an error marked no_entry, not as
  // success.
  EXPECT_TRUE(store->remove(keychain::kKeychainService, account).error().no_entry);
}

// Runs inside a private session bus with an unlocked gnome-keyring (started by the next test).
TEST(KeychainSecretService, InsideSession) {
  if (!in_child("PLIMBAR_KEYCHAIN_SESSION")) GTEST_SKIP() << "run by SecretServiceRoundTrip";
  LogCapture log;
  ASSERT_EQ(keychain::register_credential_store(), "secret-service") << log.out.str();
  // The log assertions below show the account this share gets, smb:ann@nas:445#share=data. Unlike
  // share_account_key, it spells out port 445, and the display name "NAS" is not part of it.
  config::NetworkShare share{"NAS", "smb", "nas", 445, "ann", {{"share", "data"}}};
  EXPECT_EQ(keychain::load_secret(share), std::nullopt);
  keychain::save_secret(share, "pw1");
  EXPECT_EQ(keychain::load_secret(share), "pw1");
  keychain::save_secret(share, "pw2");  // replaces
  EXPECT_EQ(keychain::load_secret(share), "pw2");
  keychain::forget_secret(share);
  EXPECT_EQ(keychain::load_secret(share), std::nullopt);
  keychain::forget_secret(share);  // nothing stored: silent
  std::string text = log.out.str();
  for (const char* secret : {"pw1", "pw2"})
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret reached the log: " << text;
  EXPECT_NE(text.find("INFO plimbar::keychain: keychain: credential store registered "
                      "store=secret-service"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("WARN plimbar::config: keychain: no entry found for "
                      "smb:ann@nas:445#share=data\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("INFO plimbar::config: keychain: loaded secret for smb:ann@nas:445#share=data"),
      std::string::npos);
}

TEST(KeychainSecretService, SecretServiceRoundTrip) {
  if (in_child("PLIMBAR_KEYCHAIN_SESSION")) GTEST_SKIP() << "outer half only";
  TempDir home;
  std::filesystem::create_directories(home.path() / "run");
  // The runtime directory is narrowed to its owner, whatever the umask left on it.
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  // With sh -c, the first argument after the script becomes $0 and the rest $@, so the last exec
  // turns the shell into this test binary with its filter. The eval takes over the variables the
  // daemon prints. HOME and the XDG folders lie in the temporary folder, which keeps the user's
  // own keyring out of the test.
  auto [status, out] =
      run_self({"dbus-run-session", "--", "sh", "-c",
                "eval \"$(printf pw | gnome-keyring-daemon --unlock --components=secrets)\"; "
                "exec \"$0\" \"$@\""},
               "KeychainSecretService.InsideSession",
               {"PLIMBAR_KEYCHAIN_SESSION=1", "HOME=" + home.path().string(),
                "XDG_DATA_HOME=" + (home.path() / "data").string(),
                "XDG_RUNTIME_DIR=" + (home.path() / "run").string()});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // A skipped test also exits with 0, so the status alone does not prove that the inner test ran.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

TEST(KeychainNoBus, InsideChild) {
  if (!in_child("PLIMBAR_KEYCHAIN_NOBUS")) GTEST_SKIP() << "run by FallsBackToKeyutils";
  LogCapture log;
  EXPECT_EQ(keychain::register_credential_store(), "linux-keyutils");
  EXPECT_EQ(keychain::register_credential_store(), "linux-keyutils");  // registered once
  std::string text = log.out.str();
  EXPECT_NE(text.find(" WARN plimbar::keychain: keychain: Secret Service unavailable ("),
            std::string::npos)
      << text;
  // The text is searched in two pieces because the reason between the parentheses depends on the
  // machine.
  EXPECT_NE(text.find("); trying kernel keyutils\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO plimbar::keychain: keychain: credential store registered "
                      "store=linux-keyutils\n"),
            std::string::npos)
      << text;
}

TEST(KeychainNoBus, FallsBackToKeyutils) {
  if (in_child("PLIMBAR_KEYCHAIN_NOBUS")) GTEST_SKIP() << "outer half only";
  // The bus address names a socket that does not exist and the display variables are removed, so
  // the child does not end up on the desktop's session bus. The prefix is empty, which makes the
  // binary itself argv[0].
  auto [status, out] =
      run_self({}, "KeychainNoBus.InsideChild",
               {"PLIMBAR_KEYCHAIN_NOBUS=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"},
               {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(Keychain, NoStoreRegisteredMeansNoEntry) {
  // Only meaningful in a process that registered nothing (every test runs alone under ctest).
  if (in_child("PLIMBAR_KEYCHAIN_NOBUS") || in_child("PLIMBAR_KEYCHAIN_SESSION")) GTEST_SKIP();
  auto e = keychain::keychain_entry("x");
  if (e) GTEST_SKIP() << "a store was registered earlier in this process";
  EXPECT_EQ(e.error().text, "no credential store registered");
}
