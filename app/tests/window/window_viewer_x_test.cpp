// F3 in the real program on a virtual X server opens the real viewer program: a local text
// file (its text read back from the screen), a ZIP member (staged copy), a plain TAR member and
// a file of an SFTP share (access manifests); Escape ends a viewer with status 0, its folder
// goes at the next F3, and killing the program outright ends every viewer; a preview plugin's
// picture shows in the viewer.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "keychain/keychain.hpp"
#include "net_testkit/servers.hpp"
#include "test_env.hpp"
#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plimbar::testing::eventually;
using plimbar::testing::have_tool;
using plimbar::testing::run_shell;
using plimbar::testing::shell_word;
using plimbar::testing::XSession;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The viewer processes whose parent is `parent`, by /proc.
std::vector<pid_t> viewer_children(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = slurp(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "plimbar_viewer") continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Gone, or a zombie nobody reaped yet: either way no longer running.
bool ended(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// The first visible window of a process.
std::string window_of(const XSession& x, pid_t pid) {
  const std::string out = x.xdotool("search --onlyvisible --pid " + std::to_string(pid));
  return out.substr(0, out.find('\n'));
}

// The one new viewer of the program after F3, with a visible window.
std::pair<pid_t, std::string> await_viewer(const XSession& x, const std::vector<pid_t>& before) {
  pid_t pid = -1;
  std::string window;
  eventually(
      [&] {
        for (pid_t p : viewer_children(x.pid()))
          if (std::find(before.begin(), before.end(), p) == before.end()) pid = p;
        if (pid > 0) window = window_of(x, pid);
        return !window.empty();
      },
      30s);
  return {pid, window};
}

std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diag + (std::toupper(a[i - 1]) == std::toupper(b[j - 1]) ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Whether OCR of the window finds `word` (two mistakes allowed), within a few tries.
bool window_reads(const XSession& x, const std::string& window, const std::string& word,
                  const fs::path& scratch, std::string& text) {
  const std::string shot = (scratch / "viewer.png").string();
  return eventually(
      [&] {
        run_shell("xwd -silent -display " + x.display + " -id " + window + " | convert xwd:- " +
                  shell_word(shot));
        text = run_shell("convert " + shell_word(shot) +
                         " -resize 200% png:- | OMP_THREAD_LIMIT=1 tesseract stdin stdout "
                         "2>/dev/null");
        std::istringstream in(text);
        for (std::string token; in >> token;)
          if (edit_distance(token, word) <= 2) return true;
        return false;
      },
      30s);
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

bool ocr_tools() {
  return have_tool("xwd") && have_tool("convert") && have_tool("tesseract");
}

// A local text file, a ZIP member and a plain TAR member each open a viewer window; Escape
// ends one with status 0 and its folder goes at the next F3; kill -9 of the program ends the
// rest.
TEST(WindowViewer, F3OpensViewersThatEndWithTheProgram) {
  if (!XSession::tools_present() || !ocr_tools()) GTEST_SKIP() << "X or OCR tools missing";
  XSession x;
  const fs::path src = x.root.path / "src";
  fs::create_directories(src);
  std::ofstream(src / "member.txt") << "ZIPMEMBER line\n";
  std::ofstream(src / "tarred.txt") << "TARMEMBER line\n";
  ASSERT_EQ(std::system(("cd " + shell_word(src.string()) + " && zip -q " +
                         shell_word((x.left / "b.zip").string()) + " member.txt")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("tar -cf " + shell_word((x.left / "a.tar").string()) + " -C " +
                         shell_word(src.string()) + " tarred.txt")
                            .c_str()),
            0);
  std::ofstream(x.left / "c.txt") << "HELLOVIEWER first line\nsecond line\n";
  // Private folders go to a temporary folder of this test only.
  const fs::path tmp = x.root.path / "tmp";
  fs::create_directories(tmp);
  plimbar::testing::ScopedEnv env;
  env.set("TMPDIR", tmp.string());
  ASSERT_TRUE(x.start()) << x.why;
  const std::string archive_root = "folder listed path=/ entries=1";
  auto folders = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("plimbar-viewer-")) out.push_back(e.path());
    return out;
  };

  // Rows: "..", a.tar, b.zip, c.txt. The local file opens by path: no folder.
  x.key("End F3");
  auto [local_pid, local_window] = await_viewer(x, {});
  ASSERT_FALSE(local_window.empty()) << x.log_text();
  EXPECT_TRUE(folders().empty());
  std::string text;
  EXPECT_TRUE(window_reads(x, local_window, "HELLOVIEWER", x.root.path, text)) << text;

  // Escape in the viewer ends it with status 0; the program notes it at the next F3.
  x.xdotool("windowfocus --sync " + local_window);
  x.xdotool("key Escape");
  EXPECT_TRUE(eventually([&] { return ended(local_pid); }, 15s));

  // A ZIP member is copied into a private folder first.
  x.key("Up Return");
  ASSERT_TRUE(eventually([&] { return count(x.log_text(), archive_root) >= 1; })) << x.log_text();
  x.key("End F3");
  auto [zip_pid, zip_window] = await_viewer(x, {local_pid});
  ASSERT_FALSE(zip_window.empty()) << x.log_text();
  EXPECT_TRUE(x.logged("viewer ended pid=" + std::to_string(local_pid) + " status=exit status: 0"))
      << x.log_text();
  EXPECT_TRUE(x.logged("staged for viewer")) << x.log_text();
  EXPECT_EQ(folders().size(), 1u);
  EXPECT_TRUE(window_reads(x, zip_window, "ZIPMEMBER", x.root.path, text)) << text;

  // A plain TAR member goes by access manifest, read by the viewer's own plugin.
  x.key("BackSpace");
  ASSERT_TRUE(eventually([&] { return x.listings(x.left) >= 2; })) << x.log_text();
  x.key("Home Down Return");
  ASSERT_TRUE(eventually([&] { return count(x.log_text(), archive_root) >= 2; })) << x.log_text();
  x.key("End F3");
  auto [tar_pid, tar_window] = await_viewer(x, {local_pid, zip_pid});
  ASSERT_FALSE(tar_window.empty()) << x.log_text();
  EXPECT_TRUE(x.logged("prepared manifest for viewer")) << x.log_text();
  EXPECT_TRUE(window_reads(x, tar_window, "TARMEMBER", x.root.path, text)) << text;
  EXPECT_EQ(folders().size(), 2u);

  // Killed outright, the program leaves no viewer behind.
  ASSERT_EQ(::kill(x.pid(), SIGKILL), 0);
  EXPECT_TRUE(x.wait_exit(15s).has_value());
  EXPECT_TRUE(eventually([&] { return ended(zip_pid) && ended(tar_pid); }, 15s));
}

// A file of a saved SFTP share whose password lies in the credential store opens in a viewer
// that signs in to the share itself with the secret the manifest carried.
TEST(WindowViewer, F3OnASharedFileOpensAViewerThatSignsInItself) {
  if (!XSession::tools_present() || !ocr_tools()) GTEST_SKIP() << "X or OCR tools missing";
  auto server = net_testkit::start_ssh_server();
  if (!server) GTEST_SKIP() << server.error();
  XSession x;
  std::ofstream(fs::path(server->root) / "remote.txt") << "SHAREDTEXT over sftp\n";
  config::NetworkShare share;
  share.label = "test share";
  share.scheme = "sftp";
  share.host = "127.0.0.1";
  share.port = static_cast<std::uint16_t>(server->port);
  share.user = server->user.name;
  x.config.network_shares = {share};
  x.config.left_tabs = {"sftp://" + share.user + "@127.0.0.1:" + std::to_string(server->port) +
                        server->root};
  x.left = server->root;  // the listing the harness waits for
  // The password in the kernel's user keyring, where the program looks when no Secret Service
  // answers on the (deliberately missing) session bus.
  auto store = keychain::make_keyutils_store();
  ASSERT_TRUE(store->set(keychain::kKeychainService, share.identity(), server->user.password));
  struct Forget {
    keychain::CredentialStore& store;
    std::string account;
    ~Forget() { (void)store.remove(keychain::kKeychainService, account); }
  } forget{*store, share.identity()};
  plimbar::testing::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (x.root.path / "no-bus").string());
  const fs::path tmp = x.root.path / "tmp";
  fs::create_directories(tmp);
  env.set("TMPDIR", tmp.string());
  ASSERT_TRUE(x.start()) << x.why;

  x.key("End F3");
  auto [pid, window] = await_viewer(x, {});
  ASSERT_FALSE(window.empty()) << x.log_text();
  EXPECT_TRUE(x.logged("prepared manifest for viewer")) << x.log_text();
  std::string text;
  EXPECT_TRUE(window_reads(x, window, "SHAREDTEXT", x.root.path, text)) << text;
}

// A file claimed by a preview plugin opens in a viewer that shows the plugin's picture: the
// test plugin's bitmap, whose red and green channels count the columns and rows, appears with
// its four corners' colours on the screen.
TEST(WindowViewer, F3OnAPreviewFileShowsThePluginsPicture) {
  if (!XSession::tools_present() || !have_tool("xwd") || !have_tool("convert"))
    GTEST_SKIP() << "X or screenshot tools missing";
  XSession x;
  // Installed for this session's user only, as a user installs a plugin.
  const fs::path plugin = x.config_dir / "plimbar" / "plugins" / "testpreview";
  fs::create_directories(plugin);
  fs::copy_file(TESTPREVIEW_EXE, plugin / "testpreview");
  std::ofstream(plugin / "testpreview.toml") << R"(id = "testpreview"
name = "Test preview"
version = "1.0.0"
kind = "viewer"
exe = "testpreview"

[viewer]
extensions = ["tpv"]
mime = ["text/plain"]
)";
  std::ofstream(x.left / "picture.tpv") << "bitmap 256 256\n";
  ASSERT_TRUE(x.start()) << x.why;
  x.key("End F3");
  auto [pid, window] = await_viewer(x, {});
  ASSERT_FALSE(window.empty()) << x.log_text();

  // The colours on the viewer's window, one "(r,g,b)" per line.
  const fs::path shot = x.root.path / "shot.png";
  auto corners_shown = [&] {
    run_shell("xwd -silent -display " + x.display + " -id " + window + " | convert xwd:- " +
              shell_word(shot.string()));
    const std::string colours = run_shell("convert " + shell_word(shot.string()) +
                                          " -depth 8 -unique-colors txt:- 2>/dev/null");
    bool dark = false, red = false, green = false, yellow = false;
    std::istringstream in(colours);
    for (std::string line; std::getline(in, line);) {
      unsigned r = 0, g = 0, b = 0;
      const auto open = line.find('(');
      if (open == std::string::npos ||
          std::sscanf(line.c_str() + open, "(%u,%u,%u", &r, &g, &b) != 3 || b != 0)
        continue;
      dark |= r < 16 && g < 16;
      red |= r > 240 && g < 16;
      green |= r < 16 && g > 240;
      yellow |= r > 240 && g > 240;
    }
    return dark && red && green && yellow;
  };
  EXPECT_TRUE(eventually(corners_shown, 30s)) << x.log_text();
}

}  // namespace
}  // namespace plimbar::app
