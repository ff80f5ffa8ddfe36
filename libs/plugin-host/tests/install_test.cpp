// Installing and removing plugins with real executables: the built testplug and tarwell, and
// /bin/sh scripts that misbehave in every way the install must survive.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <plugin_host/install.hpp>
#include <testkit/testkit.hpp>

using namespace plugin_host;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is closed at the end of its statement, so the bytes are written and the
// file is no longer open for writing when a test runs it; Linux refuses to execute a file that is
// open for writing. The default mode makes scripts executable.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0755)) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// Extension and type are both derived from the id, so two scripts clash only if they are given the
// same id.
std::string manifest_text(const std::string& id) {
  return "id = \"" + id +
         "\"\nname = \"Script\"\nversion = \"1.0\"\nkind = \"packer\"\nexe = \"x\"\n\n"
         "[packer]\nextensions = [\"" +
         id + "\"]\nmime = [\"application/x-" + id + "\"]\n";
}

// A shell script that writes the manifest of `id` as <name>.toml beside itself, then `tail`.
std::string script_writing(const std::string& id, const std::string& tail = "exit 0") {
  // The quoted 'EOF' stops the shell from expanding anything inside the manifest text. The tail
  // runs after the manifest is written, so a test can add files, hang or leave a child behind with
  // a valid manifest already in place.
  return "#!/bin/sh\nn=$(basename \"$0\")\ncat > \"$n.toml\" <<'EOF'\n" + manifest_text(id) +
         "EOF\n" + tail + "\n";
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Empty folders leave no trace in the map, so tests that care about them check their existence
  // separately.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
  return out;
}

// Gives each test its own temporary tree: a program folder, a per-user folder and a place for
// chosen files. The per-user folder is deliberately not created, so a first install has to cope
// with its absence.
class Install : public testing::Test {
 protected:
  fs::path root, base, user, sources;

  testkit::TempDir tmp_{"plimbar-install"};

  void SetUp() override {
    root = tmp_.path();
    base = root / "bin";
    user = root / "config" / "plugins";
    sources = root / "chosen";
    fs::create_directories(base / "plugins");
    fs::create_directories(sources);
  }

  // A request for `source` as the dialog builds it, with the digest taken when it was chosen.
  InstallRequest request_for(const fs::path& source,
                             std::chrono::milliseconds deadline = INSTALL_DEADLINE) {
    // The digest is taken from the file as it is now. A test that wants a mismatch must change the
    // file after this call.
    auto chosen = probe_executable(source);
    return InstallRequest{source,  install_target(user, source), base, user, chosen.digest,
                          deadline};
  }
  fs::path script(const std::string& name, const std::string& text) {
    const fs::path p = sources / name;
    write_file(p, text);
    return p;
  }
};

TEST(InstallDigest, HexBytesAndTheFileDigest) {
  // Each byte must give two digits, with a leading zero where needed; otherwise a digest could be
  // shorter than the 64 characters expected below.
  EXPECT_EQ(hex_byte(0x00), "00");
  EXPECT_EQ(hex_byte(0x0a), "0a");
  EXPECT_EQ(hex_byte(0xff), "ff");
  const testkit::TempDir tmp("plimbar-digest");
  const fs::path& dir = tmp.path();
  write_file(dir / "abc", "abc", fs::perms(0644));
  EXPECT_EQ(file_sha256(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read of 64 KiB.
  write_file(dir / "big", std::string(200000, 'a'), fs::perms(0644));
  auto big = probe_executable(dir / "big");
  EXPECT_EQ(big.size, 200000u);
  EXPECT_EQ(big.digest.size(), 64u);
  EXPECT_EQ(big.digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A file that cannot be read gives size 0 and the error marker instead of an exception.
  auto missing = probe_executable(dir / "missing");
  EXPECT_EQ(missing.size, 0u);
  EXPECT_EQ(missing.digest, DIGEST_ERROR);
  // A folder opens but cannot be read.
  EXPECT_EQ(file_sha256(dir), DIGEST_ERROR);
}

// The file name is used twice, as folder and as file within it. A source ending in ".." or naming
// the root has no usable file name, and the empty path stands for "no target", as it does without
// a per-user folder.
TEST(InstallTarget, EachPluginGetsAFolderOfItsOwn) {
  EXPECT_EQ(install_target(fs::path("/u/plugins"), "/x/tool"), fs::path("/u/plugins/tool/tool"));
  EXPECT_EQ(install_target(std::nullopt, "/x/tool"), fs::path());
  EXPECT_EQ(install_target(fs::path("/u/plugins"), "/x/.."), fs::path());
  EXPECT_EQ(install_target(fs::path("/u/plugins"), "/"), fs::path());
}

TEST_F(Install, BuiltPluginsInstallAndRemovingOneLeavesTheOther) {
  const fs::path testplug = fs::path(PLIMBAR_TEST_PLUGIN_DIR) / "testplug" / "testplug";
  const fs::path tarwell = fs::path(PLIMBAR_PLUGIN_DIR) / "tarwell" / "tarwell";
  ASSERT_TRUE(fs::is_regular_file(testplug));
  ASSERT_TRUE(fs::is_regular_file(tarwell));

  auto a = install_plugin(request_for(testplug));
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].id, "testplug");
  EXPECT_EQ((*a)[0].dir, user / "testplug");
  struct stat st {};
  ASSERT_EQ(::stat((user / "testplug" / "testplug").c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the installed file must have exactly mode
  // 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto b = install_plugin(request_for(tarwell));
  ASSERT_TRUE(b) << b.error();
  std::set<std::string> ids;
  for (const auto& m : *b) {
    ids.insert(m.id);
    EXPECT_EQ(m.dir, user / "tarwell");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"tar", "tar.gz", "tgz", "tar.bz2", "tar.xz", "tar.zst"}));

  // Both are found again at the next start.
  EXPECT_EQ(load_plugin_registry(base, user).size(), 7u);

  // Installing the same name again touches nothing.
  const auto before = snapshot(user);
  auto again = install_plugin(request_for(testplug));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "'testplug' is already installed — remove it first to reinstall.");
  EXPECT_EQ(snapshot(user), before);

  // Removing testplug leaves tarwell byte for byte.
  const auto tarwell_files = snapshot(user / "tarwell");
  std::vector<std::pair<std::string, std::string>> failures;
  ASSERT_TRUE(remove_plugin_folder(user / "testplug", user, failures));
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(fs::exists(user / "testplug"));
  EXPECT_EQ(snapshot(user / "tarwell"), tarwell_files);
  auto left = load_plugin_registry(base, user);
  ids.clear();
  for (const auto& m : left)
    ids.insert(m.id);
  EXPECT_EQ(ids, (std::set<std::string>{"tar", "tar.gz", "tgz", "tar.bz2", "tar.xz", "tar.zst"}));
}

TEST_F(Install, FailuresLeaveNoFolderBehind) {
  // A plugin of the program's own folder whose id a script will claim.
  fs::create_directories(base / "plugins" / "own");
  write_file(base / "plugins" / "own" / "own.toml", manifest_text("taken"), fs::perms(0644));
  struct Case {
    const char* name;
    std::string text;
    std::string error;
    std::chrono::milliseconds deadline = INSTALL_DEADLINE;
  };
  // Text on the error stream is trimmed and added after a colon, which is left out if there is
  // none. Death by a signal is reported as code -1. Only a lower-case .toml directly in the
  // install folder counts as a manifest, so capital.TOML and sub/nested.toml do not. In the
  // garbage case one file is not TOML at all, and the other is valid TOML whose id is a number.
  const std::vector<Case> cases = {
      {"exit3", "#!/bin/sh\necho '  it broke  ' >&2\nexit 3\n",
       "binary exited with code 3: it broke"},
      {"quiet3", "#!/bin/sh\nexit 3\n", "binary exited with code 3"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", "binary exited with code -1"},
      {"forever", "#!/bin/sh\nexec sleep 100\n",
       "timed out after 0.5s — binary did not emit a manifest", std::chrono::milliseconds(500)},
      // It exits at once, but a child it left behind holds the output pipe open.
      {"holder", script_writing("holder", "sleep 100 &\nexit 0"),
       "timed out after 0.5s — binary did not emit a manifest", std::chrono::milliseconds(500)},
      {"silent", "#!/bin/sh\nexit 0\n", "binary ran but wrote no .toml manifest file"},
      {"capital", "#!/bin/sh\necho 'id = \"c\"' > capital.TOML\n",
       "binary ran but wrote no .toml manifest file"},
      {"nested",
       "#!/bin/sh\nmkdir sub\ncat > sub/nested.toml <<'EOF'\n" + manifest_text("nested") + "EOF\n",
       "binary ran but wrote no .toml manifest file"},
      {"garbage", "#!/bin/sh\necho 'not [ toml' > garbage.toml\necho 'id = 3' > other.toml\n",
       "could not parse any of the emitted manifest files"},
      {"clash", script_writing("taken"),
       "a plugin with id 'taken' is already installed — remove it first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = install_plugin(request_for(script(c.name, c.text), c.deadline));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // Several cases fail after files were already written, so this checks that the whole folder is
    // taken away again.
    EXPECT_FALSE(fs::exists(user / c.name));
  }
  // Nothing else was made in the per-user folder.
  EXPECT_TRUE(fs::is_empty(user));
}

TEST_F(Install, ClashWithADisabledOrPerUserPluginIsRefusedToo) {
  auto first = install_plugin(request_for(script("first", script_writing("dup"))));
  ASSERT_TRUE(first) << first.error();
  // The file names differ, so the target folders do too; only the shared id can cause the refusal.
  // The checks below make sure that cleaning up the second install leaves the first alone.
  auto second = install_plugin(request_for(script("second", script_writing("dup"))));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a plugin with id 'dup' is already installed — remove it first.");
  EXPECT_FALSE(fs::exists(user / "second"));
  EXPECT_TRUE(fs::exists(user / "first" / "first.toml"));
}

TEST_F(Install, OneGoodAndOneBadManifestInstallsTheGoodOneAndKeepsBoth) {
  // The tail adds a second file with an unclosed array. One readable manifest is enough for
  // success, and the broken file is neither reported as an error nor deleted.
  auto r = install_plugin(
      request_for(script("mixed", script_writing("good", "echo 'broken = [' > zz-bad.toml"))));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "good");
  EXPECT_TRUE(fs::exists(user / "mixed" / "mixed.toml"));
  EXPECT_TRUE(fs::exists(user / "mixed" / "zz-bad.toml"));
}

TEST_F(Install, TheRunSeesOnlyPathHomeAndTmpdirInItsOwnFolder) {
  // Reading /proc/$$/environ shows the environment the shell was started with, without variables
  // it sets for itself, such as PWD. Entries there are separated by zero bytes, which tr turns
  // into lines.
  auto r = install_plugin(
      request_for(script("envy", script_writing("envy",
                                                "tr '\\000' '\\n' < /proc/$$/environ > env.txt\n"
                                                "pwd > pwd.txt\nexit 0"))));
  ASSERT_TRUE(r) << r.error();
  std::set<std::string> names;
  std::istringstream lines(slurp(user / "envy" / "env.txt"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.insert(line.substr(0, line.find('=')));
  EXPECT_EQ(names, (std::set<std::string>{"PATH", "HOME", "TMPDIR"}));
  // The plugin ran with its final install folder as working directory, which is why manifests
  // written to a relative path end up there.
  EXPECT_EQ(slurp(user / "envy" / "pwd.txt"), (user / "envy").string() + "\n");
}

TEST_F(Install, ASourceSwappedAfterChoosingIsRefusedAndNeverRuns) {
  const fs::path src = script("swap", script_writing("swap"));
  InstallRequest req = request_for(src);
  // The marker lies outside the install folder, so it would survive the clean-up and betray a run.
  const fs::path marker = root / "ran";
  // The request already holds the digest of the old text; only the file changes now.
  write_file(src, script_writing("swap", "touch '" + marker.string() + "'\nexit 0"));
  auto r = install_plugin(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the file changed after it was chosen")) << r.error();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(user / "swap"));

  // A digest that could not be computed at choosing time is refused the same way.
  req = request_for(src);
  req.digest = std::string(DIGEST_ERROR);
  r = install_plugin(req);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(user / "swap"));
}

TEST_F(Install, WithoutAPerUserFolderNothingIsInstalled) {
  const fs::path src = script("lost", script_writing("lost"));
  InstallRequest req = request_for(src);
  req.user_dir.reset();
  req.target = "lost";  // what an empty folder part would have given
  const auto cwd = fs::current_path();
  // A relative target would be created in the working directory, so that is moved into the
  // temporary tree, where a stray file can be found.
  fs::current_path(root);
  auto r = install_plugin(req);
  // Restored before the assertion, because a failing ASSERT leaves the test at once and later
  // tests would run in the wrong folder.
  fs::current_path(cwd);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(root / "lost"));
  EXPECT_FALSE(fs::exists(root / "lost.toml"));
  // A target that is not a folder of its own below the per-user folder is refused as well.
  req = request_for(src);
  // This target would put the executable and its manifest straight into the per-user root, without
  // a folder of their own.
  req.target = user / "lost";
  EXPECT_FALSE(install_plugin(req));
  // Once simplified, this path is user/b/lost, which has the right shape, yet the ".." in it is
  // enough for a refusal.
  req.target = user / "a" / ".." / "b" / "lost";
  EXPECT_FALSE(install_plugin(req));
  EXPECT_FALSE(fs::exists(user / "lost.toml"));
}

TEST_F(Install, RemovalOnlyStrictlyBelowThePerUserFolder) {
  // A manifest placed by hand in the plugins root, the program's own plugins, a link out.
  fs::create_directories(user);
  write_file(user / "loose.toml", manifest_text("loose"), fs::perms(0644));
  write_file(user / "loose", "#!/bin/sh\n");
  fs::create_directories(base / "plugins" / "own");
  write_file(base / "plugins" / "own" / "own.toml", manifest_text("own"), fs::perms(0644));
  fs::create_directory_symlink(base / "plugins" / "own", user / "link");
  fs::create_directories(user / "real");
  const auto user_before = snapshot(user);
  const auto base_before = snapshot(base);
  // Besides the root itself, with and without a trailing slash, the list holds a link whose target
  // is the program's own plugin, a path that climbs out and returns to the root through "..", a
  // relative path and an empty one. Each must be refused with nothing deleted.
  for (const fs::path& p :
       {user, user / "", base / "plugins" / "own", user / "link",
        user / "real" / ".." / ".." / "plugins", fs::path("real"), fs::path()}) {
    SCOPED_TRACE(p.string());
    std::vector<std::pair<std::string, std::string>> failures;
    EXPECT_FALSE(remove_plugin_folder(p, user, failures));
  }
  std::vector<std::pair<std::string, std::string>> failures;
  EXPECT_FALSE(remove_plugin_folder(user / "real", std::nullopt, failures));
  EXPECT_EQ(snapshot(user), user_before);
  EXPECT_EQ(snapshot(base), base_before);
  // Checked on its own, because "real" is empty and the snapshots would not notice its loss.
  EXPECT_TRUE(fs::exists(user / "real"));

  // These folders do not exist, so the answer does not depend on the folder being there.
  EXPECT_TRUE(plugin_folder_removable(user / "a", user));
  EXPECT_TRUE(plugin_folder_removable(user / "a" / "b", user));
  EXPECT_FALSE(plugin_folder_removable(user, user));
  // The name plugins2 begins with the same letters as plugins, so a plain text prefix test would
  // wrongly accept this path.
  EXPECT_FALSE(plugin_folder_removable(root / "config" / "plugins2" / "a", user));
}

// Removal takes the files directly in the folder and does not descend, so "keep" and the plugin
// folder around it remain. That leftover is not listed as a failure.
TEST_F(Install, RemovalKeepsSubfoldersAndDeletesFilesAndManifests) {
  fs::create_directories(user / "p" / "keep");
  write_file(user / "p" / "p", "x");
  write_file(user / "p" / "p.toml", manifest_text("p"), fs::perms(0644));
  write_file(user / "p" / "keep" / "inner.txt", "i", fs::perms(0644));
  write_file(root / "outside.txt", "o", fs::perms(0644));
  // Removal must delete the link itself and not follow it; the outside file is read back below to
  // prove that.
  fs::create_symlink(root / "outside.txt", user / "p" / "link.toml");
  std::vector<std::pair<std::string, std::string>> failures;
  ASSERT_TRUE(remove_plugin_folder(user / "p", user, failures));
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(fs::exists(user / "p" / "p"));
  EXPECT_FALSE(fs::exists(user / "p" / "p.toml"));
  EXPECT_FALSE(fs::is_symlink(user / "p" / "link.toml"));
  EXPECT_EQ(slurp(root / "outside.txt"), "o");
  EXPECT_EQ(slurp(user / "p" / "keep" / "inner.txt"), "i");
}

}  // namespace
