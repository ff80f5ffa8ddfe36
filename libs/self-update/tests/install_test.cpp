// The download, its verification and the replacement, against a real HTTPS server on loopback,
// with a temporary AppImage and keys made by the openssl tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <testkit/testkit.hpp>

#include "server.hpp"

using namespace plimbar::selfupdate;
namespace kit = self_update_kit;
namespace fs = std::filesystem;

namespace {

const std::string OLD_BUILD = "old build\n";

// The folder of the running test binary. Set as APPDIR, it makes this process look like a program
// started from the AppImage's mount.
std::string exe_folder() {
  return fs::read_symlink("/proc/self/exe").parent_path().string();
}

// Gives each test its own folder with a fake installed AppImage, a fresh signing key, and an
// environment in which this process counts as packaged. The settings hold the matching public key,
// so an update from signed_update passes verification unless the test tampers with something.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = tmp_dir_.path().string();
    apps = tmp + "/apps";
    fs::create_directory(apps);
    appimage = apps + "/Foo.AppImage";
    kit::write_file(appimage, OLD_BUILD);
    // The mode matters later: the relaunch test expects the replaced AppImage to have 0755 again.
    chmod(appimage.c_str(), 0755);
    key = kit::make_signing_key(tmp, "publisher");
    env_.set("APPIMAGE", appimage);
    env_.set("APPDIR", exe_folder());
    settings = kit::test_settings(key.public_base64);
  }

  // Publishes `bytes` on the server as a new build; returns its name below the server's root.
  std::string publish(const std::string& bytes) {
    // The file is named after the running test, so tests do not overwrite each other's builds. A
    // second call within one test replaces the first build.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string("builds/") + info->name() + ".bin";
    fs::create_directories(kit::server().root + "/builds");
    kit::write_file(kit::server().root + "/" + name, bytes);
    return name;
  }

  // A correctly signed update for the published file `name`.
  CachedUpdate signed_update(const std::string& name, const std::string& mode = "/files/") {
    const std::string file = kit::server().root + "/" + name;
    CachedUpdate u;
    u.version = "9.0.0";
    u.url = kit::server().url(mode + name);
    u.sha256 = kit::sha256_hex(file);
    // The signature covers the raw SHA-256 digest, not the file and not the hex text. The "signed
    // over the file" row below shows that the other choice is refused.
    u.signature = kit::sign(key, kit::sha256_raw(file), tmp);
    u.size = fs::file_size(file);
    return u;
  }

  // Staging folders beside the AppImage, each with the names of the files inside.
  std::vector<std::pair<std::string, std::vector<std::string>>> staging() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& e : fs::directory_iterator(apps)) {
      const std::string name = e.path().filename().string();
      // The prefix ends in a hyphen, so a plain ".Foo.AppImage.update" is not counted as staging.
      if (!name.starts_with(".Foo.AppImage.update-")) continue;
      std::vector<std::string> files;
      // is_directory follows links, so the second test is needed to keep a planted link from being
      // listed through. Such a link is still reported, with no files.
      if (e.is_directory() && !e.is_symlink()) {
        for (const auto& f : fs::directory_iterator(e.path()))
          files.push_back(f.path().filename().string());
      }
      out.emplace_back(name, files);
    }
    return out;
  }

  // Declared before env_, so it is destroyed after it: the variables are put back while the folder
  // object still exists.
  testkit::TempDir tmp_dir_{"plimbar-update"};
  testkit::ScopedEnv env_;  // APPIMAGE and APPDIR, put back afterwards
  std::string tmp, apps, appimage;
  kit::SigningKey key;
  UpdateSettings settings;
};

// The size is also the seed, so a given size yields the same bytes in each run, and a failure can
// be repeated.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string out(n, '\0');
  for (auto& c : out)
    c = static_cast<char>(rng());
  return out;
}

// Runs the download through one table of good and bad inputs and checks three things for each row:
// the result, what is left in the staging area, and that the installed AppImage is unchanged.
TEST_F(Install, DownloadOutcomes) {
  const std::string build = random_bytes(3 << 20);
  const std::string name = publish(build);
  const std::string file = kit::server().root + "/" + name;
  const kit::SigningKey other = kit::make_signing_key(tmp, "other");
  const std::string good_sig = kit::sign(key, kit::sha256_raw(file), tmp);
  // Read right after the good signature is made, because the rows below sign again in the same
  // folder. The raw bytes are needed to build signatures that are one byte too short or too long.
  const std::string raw_sig = kit::read_file(tmp + "/signature.bin");
  ASSERT_EQ(raw_sig.size(), 64u);
  std::string upper = kit::sha256_hex(file);
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Verified is one folder with one file. Partial allows at most one folder with at most one file,
  // since an interrupted transfer may leave its piece behind. Nothing means no staging entry at
  // all.
  enum class Left { Verified, Nothing, Partial };
  struct Case {
    std::string what;
    std::string url;  // path on the server
    std::string sha256;
    std::string signature;
    std::uint64_t size;
    std::uint64_t max;  // 0: the default bound
    bool no_key;
    std::string text;  // empty: success; otherwise the start of the failure text
    Left left;
  };
  const std::string sha = kit::sha256_hex(file);
  const std::uint64_t n = build.size();
  // 64 bytes encode to 88 characters ending in "==". Cut at the first '=', 86 remain, which is not
  // a multiple of four and so is not strict Base64.
  const std::string nopad = good_sig.substr(0, good_sig.find('='));
  // Each failing row spoils one thing and keeps the rest valid, so the expected text points at a
  // single cause. In "wrong sha256" the signature still fits the real file, which isolates the
  // hash comparison. The build is 3 << 20 = 3145728 bytes, so a bound of 1 << 20 is exceeded both
  // by the stated length and by counting.
  const Case cases[] = {
      {"good", "/files/", sha, good_sig, n, 0, false, "", Left::Verified},
      {"upper-case sha256 with a newline", "/files/", upper + "\n", " " + good_sig + "\n", n, 0,
       false, "", Left::Verified},
      {"through a redirect", "/redirect/files/", sha, good_sig, n, 0, false, "", Left::Verified},
      {"no length, no size", "/nolen/", sha, good_sig, 0, 0, false, "", Left::Verified},
      {"more bytes than size", "/nolen/", sha, good_sig, 10, 0, false, "", Left::Verified},
      {"Base64 without =", "/files/", sha, nopad, n, 0, false, "malformed signature encoding",
       Left::Nothing},
      {"63 bytes", "/files/", sha, kit::base64(raw_sig.substr(0, 63)), n, 0, false,
       "malformed signature encoding", Left::Nothing},
      {"65 bytes", "/files/", sha, kit::base64(raw_sig + "x"), n, 0, false,
       "malformed signature encoding", Left::Nothing},
      {"signed over the file", "/files/", sha, kit::sign(key, build, tmp), n, 0, false,
       "signature verification failed", Left::Nothing},
      {"another key", "/files/", sha, kit::sign(other, kit::sha256_raw(file), tmp), n, 0, false,
       "signature verification failed", Left::Nothing},
      {"no public key", "/files/", sha, good_sig, n, 0, true, "signature verification failed",
       Left::Nothing},
      {"wrong sha256", "/files/", std::string(64, '0'), good_sig, n, 0, false,
       "integrity check failed: SHA-256 mismatch", Left::Nothing},
      {"too long without a length", "/nolen/", sha, good_sig, n, 1 << 20, false,
       "network error: the download is longer than 1048576 bytes", Left::Partial},
      {"stated length over the bound", "/files/", sha, good_sig, n, 1 << 20, false,
       "network error: the answer is 3145728 bytes long", Left::Nothing},
      {"a terabyte stated", "/biglen/", sha, good_sig, n, 0, false,
       "network error: the answer is 1099511627776 bytes long", Left::Nothing},
      {"endless body", "/endless?", sha, good_sig, 0, 4 << 20, false,
       "network error: the download is longer than 4194304 bytes", Left::Partial},
      {"stalled", "/stall/", sha, good_sig, n, 0, false,
       "network error: no data received for 1000 ms", Left::Partial},
      {"404", "/status/404/", sha, good_sig, n, 0, false, "network error: HTTP status 404",
       Left::Nothing},
      {"redirect to http", "/redirect-http/files/", sha, good_sig, n, 0, false,
       "network error: ", Left::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The name is appended to the server path; after "/endless?" it becomes a query string and
    // does not change the path.
    CachedUpdate u{"9.0.0", "", kit::server().url(c.url + name), c.sha256, c.signature, c.size};
    // A copy per row, so a lowered bound or a cleared key does not leak into the next row.
    UpdateSettings s = settings;
    if (c.max != 0) s.download_max_bytes = c.max;
    if (c.no_key) s.public_key.clear();
    std::vector<UpdateProgress> reports;
    auto r =
        download_and_apply_update(s, u, [&](const UpdateProgress& p) { reports.push_back(p); });
    // Holds for successes too: downloading only stages the new build, and replacing the AppImage
    // is left to replace_and_relaunch.
    EXPECT_EQ(kit::read_file(appimage), OLD_BUILD);
    const auto left = staging();
    if (c.text.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->update, u);
      EXPECT_EQ(kit::read_file(r->path.string()), build);
      // The rows share one folder and several successes follow each other, so a count of one also
      // shows that the previous row's staging folder was removed.
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].second.size(), 1u);
      EXPECT_EQ(r->path.parent_path().filename().string(), left[0].first);
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().downloaded, n);
      // A length from the server is the total. Without one, the manifest's size is used, and a
      // size of 0 means unknown. In the "more bytes than size" row the total therefore stays at 10
      // while the downloaded count ends at 3145728.
      const std::optional<std::uint64_t> total =
          c.url == "/nolen/" ? (c.size == 0 ? std::nullopt : std::optional(c.size))
                             : std::optional(n);
      for (const auto& p : reports)
        EXPECT_EQ(p.total, total);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
      if (c.left == Left::Nothing) {
        // The streamed message is evaluated only when the expectation fails, and then left has a
        // first element.
        EXPECT_TRUE(left.empty()) << left.size() << " " << left[0].first;
      } else {
        // Left::Partial accepts an empty area as well, hence upper bounds and not exact counts.
        ASSERT_LE(left.size(), 1u);
        if (!left.empty()) {
          EXPECT_LE(left[0].second.size(), 1u);
        }
      }
    }
  }
}

// Sets up links at the names a staging step might use, all leading to a folder outside, and checks
// that neither cleaning nor writing goes through them.
TEST_F(Install, StagingIsPrivateAndPlantedLinksAreNeverFollowed) {
  const std::string victim = tmp + "/victim";
  fs::create_directory(victim);
  kit::write_file(victim + "/precious", "precious\n");
  // Three traps: a link at the plain name, a link that looks like a staging folder, and a real
  // leftover folder with links inside. A cleanup that followed the second or the inner ones would
  // delete the precious file, and a write through a link to it would overwrite it.
  fs::create_symlink(victim + "/precious", apps + "/.Foo.AppImage.update");
  fs::create_symlink(victim, apps + "/.Foo.AppImage.update-planted");
  fs::create_directory(apps + "/.Foo.AppImage.update-old");
  fs::create_symlink(victim, apps + "/.Foo.AppImage.update-old/inner");
  fs::create_symlink(victim + "/precious", apps + "/.Foo.AppImage.update-old/.Foo.AppImage.update");

  const CachedUpdate u = signed_update(publish(random_bytes(100'000)));
  auto r = download_and_apply_update(settings, u, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(kit::read_file(victim + "/precious"), "precious\n");
  // Without the trailing hyphen this name is not a staging folder, so the cleanup leaves it alone.
  EXPECT_TRUE(fs::is_symlink(apps + "/.Foo.AppImage.update"));
  EXPECT_EQ(kit::read_file(appimage), OLD_BUILD);
  const auto left = staging();
  ASSERT_EQ(left.size(), 1u);  // the planted link and the old folder are gone, not followed
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and hide that the folder had been
  // swapped for one.
  ASSERT_EQ(lstat(r->path.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0700: only the owner
  // can enter the folder. The file inside is 0600, not yet executable.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(r->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The staging folder lies directly beside the AppImage, not in a general temporary folder.
  EXPECT_EQ(r->path.parent_path().parent_path(), fs::path(apps));
}

// Time may pass between the download and the restart, so replace_and_relaunch must check the
// staged file again and not rely on the earlier result.
TEST_F(Install, StagedFileChangedAfterReadyIsRefused) {
  const CachedUpdate u = signed_update(publish(random_bytes(50'000)));
  auto r = download_and_apply_update(settings, u, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  {
    // One appended byte is enough to change the digest while the rest of the build stays intact.
    const int fd = open(r->path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
  }
  EXPECT_EQ(replace_and_relaunch(*r).text(), "integrity check failed: SHA-256 mismatch");
  EXPECT_EQ(kit::read_file(appimage), OLD_BUILD);
  // The file that failed the check is deleted, so it cannot be picked up again.
  EXPECT_FALSE(fs::exists(r->path));

  // A staged file swapped for a link is not opened through it.
  auto again = download_and_apply_update(settings, u, {});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // The copy has the right content and would pass the hash check, so the failure can only come
  // from the path being a link.
  const std::string copy = tmp + "/copy";
  fs::copy_file(again->path, copy);
  fs::remove(again->path);
  fs::create_symlink(copy, again->path);
  EXPECT_TRUE(replace_and_relaunch(*again).text().starts_with("io error: "));
  EXPECT_EQ(kit::read_file(appimage), OLD_BUILD);
}

// Both entry points must refuse when the process does not run from the AppImage named in the
// environment, and the download must do so before it creates a staging folder.
TEST_F(Install, ForeignOrMissingAppImageIsRefused) {
  const CachedUpdate u = signed_update(publish("new\n"));
  env_.set("APPDIR", tmp);  // another AppImage's mount: this executable is not in it
  auto r = download_and_apply_update(settings, u, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("app is not packaged for self-update: "))
      << r.error().text();
  EXPECT_TRUE(staging().empty());
  env_.set("APPDIR", std::nullopt);
  EXPECT_EQ(appimage_path().error().kind, UpdateError::Kind::NotPackaged);
  // This path does not exist, yet the expected kind is NotPackaged and not Io: the environment is
  // checked before the staged file is opened.
  StagedUpdate fake{apps + "/x", u, {}};
  EXPECT_EQ(replace_and_relaunch(fake).kind, UpdateError::Kind::NotPackaged);

  // An empty APPIMAGE and an unset one must give the same message. The cast gives both list
  // elements one type, which the loop needs to deduce it.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    // APPDIR is made valid again, so APPIMAGE is the only thing wrong in this loop.
    env_.set("APPDIR", exe_folder());
    env_.set("APPIMAGE", value == nullptr ? std::nullopt : std::optional<std::string>(value));
    auto missing = download_and_apply_update(settings, u, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(),
              "app is not packaged for self-update: APPIMAGE is not set — not running as an "
              "AppImage");
  }
  EXPECT_EQ(kit::read_file(appimage), OLD_BUILD);
}

TEST_F(Install, CancelStopsAtTheNextChunk) {
  // 8 MiB is meant to span many chunks, so that there is still data to come when the flag is set.
  const CachedUpdate u = signed_update(publish(random_bytes(8 << 20)));
  std::atomic<bool> cancel{false};
  int reports = 0;
  auto r = download_and_apply_update(
      settings, u,
      [&](const UpdateProgress&) {
        ++reports;
        // Set from inside the progress callback, which makes the moment of cancelling exact: after
        // the first report and before the next chunk.
        cancel = true;
      },
      &cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "network error: the download was cancelled");
  // Exactly one report shows that no further chunk was reported once the flag was set.
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(kit::read_file(appimage), OLD_BUILD);
}

TEST_F(Install, RelaunchReplacesTheAppImageAndStartsItWithoutArguments) {
  // The new build is a shell script that writes its argument count here. It writes a ".tmp" file
  // and then renames it, so the marker appears with its content complete and waiting for its
  // existence is enough.
  const std::string marker = tmp + "/arguments";
  const CachedUpdate u =
      signed_update(publish("#!/bin/sh\necho \"$#\" > '" + marker + ".tmp' && mv '" + marker +
                            ".tmp' '" + marker + "'\n"));
  auto staged = download_and_apply_update(settings, u, {});
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  // Read before the replacement, because afterwards the staging area is gone and only the AppImage
  // is left to compare.
  const std::string new_build = kit::read_file(staged->path.string());

  // A successful relaunch does not return to its caller, so it runs in a child process and the
  // test itself goes on.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int ran = 0;
    replace_and_relaunch(*staged, [&] { ran = 1; });
    // The codes tell the two failures apart: 3 means that the callback had run, 4 that it had not.
    // _exit skips the exit handlers inherited from the test program, which belong to the parent.
    _exit(ran == 1 ? 3 : 4);  // reached only when the relaunch failed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(kit::read_file(appimage), new_build);
  struct stat st {};
  ASSERT_EQ(stat(appimage.c_str(), &st), 0);
  // A staged file has mode 0600, so this shows that the replacement also makes the new build
  // executable, with the old AppImage's mode.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(staging().empty());
  // The child's exit need not mean that the script has finished, so this waits up to 500 times 20
  // ms, about 10 seconds, for the marker.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(kit::read_file(marker), "0\n");
}

// The content has neither a "#!" line nor a known executable header, so the system refuses to run
// it. The relaunch then returns, which is why this test needs no child process.
TEST_F(Install, RelaunchFailureLeavesTheNewFileInPlace) {
  const CachedUpdate u = signed_update(publish("not a program\n"));
  auto staged = download_and_apply_update(settings, u, {});
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  bool ran = false;
  const UpdateError e = replace_and_relaunch(*staged, [&] { ran = true; });
  EXPECT_EQ(e.text(), "apply failed: relaunch: Exec format error");
  // The callback runs before the relaunch is attempted, so its effects stand even when the
  // relaunch fails.
  EXPECT_TRUE(ran);
  // The replacement is not rolled back: by this point the build has passed verification, and the
  // old one is gone from this path.
  EXPECT_EQ(kit::read_file(appimage), "not a program\n");
}

}  // namespace
