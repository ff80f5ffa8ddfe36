// RemoteVfs over the real test plugin: it must behave like any other store.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <plugin_host/host_log.hpp>
#include <plugin_host/remote_vfs.hpp>

using namespace plugin_host;
namespace pp = plugin_protocol;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string TESTPLUG = std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug";

// Gives a plugin that hangs three seconds at a step instead of stalling the test run, and 300 ms
// to leave once it is being closed.
PluginTimeouts quick_timeouts() {
  PluginTimeouts t;
  t.spawn = t.hello = t.quick = t.slow = 3s;
  t.close_grace = 300ms;
  return t;
}

// Owns a fresh directory and deletes it with its contents on destruction. The tests declare it
// before the hosts and the vfs, so it is destroyed after them and the plugin does not lose its
// store while still in use. A copy would delete the same directory a second time.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in the buffer it is given, so the template has to be
    // a writable string rather than a literal.
    std::string templ = (fs::temp_directory_path() / "ph-remote-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened gives an empty string, so comparing it with expected text fails
// instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The steps build on one another in a single store, so moving or dropping one changes what later
// listings and totals must show.
TEST(RemoteVfs, ListsReadsAndWritesLikeAnyStore) {
  TempDir store, local;
  PluginHosts hosts(quick_timeouts());
  auto vfs = open_plugin_vfs(hosts, TESTPLUG, store.path.string());
  EXPECT_EQ(vfs->scheme(), "plugin");
  EXPECT_EQ(vfs->root_label(), "");
  EXPECT_EQ(vfs->fork_session(), nullptr);  // archives have no second session

  ASSERT_TRUE(vfs->mkdir("/docs"));
  ASSERT_TRUE(vfs->write("/docs/a.txt", bytes("hello world")));
  // Offset 6 is the start of "world", and the five new bytes replace the five old ones. The file
  // keeps its length of 11, which the listing below relies on.
  ASSERT_TRUE(vfs->write_chunk("/docs/a.txt", 6, bytes("WORLD")));
  EXPECT_EQ(*vfs->read("/docs/a.txt", 100), bytes("hello WORLD"));
  // Asking for 100 bytes at offset 6 of an 11-byte file returns the 5 that remain; running past
  // the end is not an error.
  EXPECT_EQ(*vfs->read_range("/docs/a.txt", 6, 100), bytes("WORLD"));
  ASSERT_TRUE(vfs->rename("/docs/a.txt", "/docs/b.txt"));
  auto listing = vfs->list_dir("/docs");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].name, "b.txt");
  EXPECT_EQ((*listing)[0].size, 11u);
  EXPECT_TRUE((*listing)[0].mtime);
  EXPECT_TRUE(vfs->stat("/docs")->is_dir);
  EXPECT_EQ(vfs->stat("/nope").error().kind(), VfsError::Kind::NotFound);
  EXPECT_EQ(vfs->mkdir("/docs").error().kind(), VfsError::Kind::AlreadyExists);

  // Streams, gated requests and local transfers once the capabilities are known.
  const std::string big(700'000, 'z');
  // Written straight into the backing directory, behind the vfs, and then reached through it as
  // "/big.bin".
  std::ofstream(store.path / "big.bin", std::ios::binary) << big;
  auto sid = vfs->open_read_stream("/big.bin");
  ASSERT_TRUE(sid);
  std::string streamed;
  // An empty chunk marks the end of the stream, while a failed read stops the test at the
  // assertion. Comparing the joined chunks with the source catches lost or repeated data.
  for (;;) {
    auto chunk = vfs->read_stream_chunk(*sid);
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    streamed.append(chunk->begin(), chunk->end());
  }
  EXPECT_EQ(streamed, big);
  // The total is b.txt with 11 bytes plus big.bin with 700,000, in two files. The directory /docs
  // adds nothing to the count.
  EXPECT_EQ(*vfs->stat_tree("/"), (TreeStats{11 + 700'000, 2}));
  std::ofstream(local.path / "l.txt") << "local";
  std::vector<ProgressReport> progress;
  // Each pair holds a local source and a target relative to the store. The folder "in" does not
  // exist beforehand, so adding the file has to create it.
  ASSERT_TRUE(vfs->add_local({{(local.path / "l.txt").string(), "in/l.txt"}},
                             [&](const ProgressReport& p) { progress.push_back(p); }));
  EXPECT_EQ(slurp(store.path / "in/l.txt"), "local");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].message, "in/l.txt");
  // The output lies inside the very directory being packed, which then holds l.txt and out.lst.
  ASSERT_TRUE(
      vfs->pack((local.path / "out.lst").string(), {{local.path.string(), "root"}}, {}, {}));
  EXPECT_EQ(slurp(local.path / "out.lst"), "root/\t0\nroot/l.txt\t5\n");  // its own target skipped
  // Recursive mode is needed because b.txt is still inside /docs.
  ASSERT_TRUE(vfs->remove("/docs", RemoveMode::Recursive));
  EXPECT_FALSE(fs::exists(store.path / "docs"));
  EXPECT_EQ(vfs->set_perms("/big.bin", 0644).error().text(), "set_perms not supported");
}

TEST(RemoteVfs, UnsafeNamesAreDroppedWithAWarningEach) {
  TempDir store;
  std::mutex m;
  std::vector<HostLogEvent> events;
  set_host_log_sink([&](const HostLogEvent& e) {
    // The lock keeps the vector consistent if the sink is called from more than one thread.
    std::lock_guard lock(m);
    if (e.message == "dropping plugin listing entry with an unsafe name") events.push_back(e);
  });
  PluginHosts hosts(quick_timeouts());
  auto vfs = open_plugin_vfs(hosts, TESTPLUG, store.path.string());
  auto listing = vfs->list_dir("/.unsafe");
  // The sink refers to local variables, so it is removed before they go out of scope. This has to
  // come before the assertions, since a failing ASSERT leaves the function at once.
  set_host_log_sink({});
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[0].name, std::string(4096, 'y'));
  EXPECT_EQ((*listing)[1].name, "ok");
  ASSERT_EQ(events.size(), 7u);
  // The expected text is escaped: a single backslash in the name is logged as two, and a NUL byte
  // as a backslash followed by 0.
  EXPECT_EQ(events[4].fields.at(0).second, "a\\\\b");
  EXPECT_EQ(events[5].fields.at(0).second, "a\\0b");
  // A name of 4096 characters was accepted above, so length 64 alone would not get this one
  // dropped: the logged value is a shortened form.
  EXPECT_EQ(events[6].fields.at(0).second, std::string(64, 'x'));
  // A reply of the wrong type becomes an error that names the type, not an empty listing.
  EXPECT_EQ(vfs->list_dir("/.ok").error().text(), "plugin returned an unexpected reply: Ok");
}

TEST(RemoteVfs, ErrorRepliesAndTimesMapAsTheSystemExpects) {
  struct Case {
    pp::ErrorCode code;
    VfsError::Kind kind;
  };
  // The mapping is not one to one: Other and TooLarge both become Plugin. The message passes
  // through unchanged.
  const Case cases[] = {
      {pp::ErrorCode::Other, VfsError::Kind::Plugin},
      {pp::ErrorCode::NotFound, VfsError::Kind::NotFound},
      {pp::ErrorCode::WrongType, VfsError::Kind::NotADirectory},
      {pp::ErrorCode::AlreadyExists, VfsError::Kind::AlreadyExists},
      {pp::ErrorCode::ReadOnly, VfsError::Kind::ReadOnly},
      {pp::ErrorCode::Unsupported, VfsError::Kind::Unsupported},
      {pp::ErrorCode::TooLarge, VfsError::Kind::Plugin},
      {pp::ErrorCode::Locked, VfsError::Kind::PasswordRequired},
      {pp::ErrorCode::WrongPassword, VfsError::Kind::WrongPassword},
      {pp::ErrorCode::PermissionDenied, VfsError::Kind::PermissionDenied},
  };
  for (const auto& c : cases) {
    const auto e = error_reply_to_vfs_error(c.code, "why");
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.text(), "why");
  }
  // A text of 2000 characters is cut to its first 1024, and the ellipsis is added on top of that
  // limit.
  EXPECT_EQ(error_reply_to_vfs_error(pp::ErrorCode::Other, std::string(2000, 'a')).text(),
            std::string(1024, 'a') + "\u2026");
  struct Time {
    std::optional<std::int64_t> secs;
    bool kept;
  };
  // Both ends of the accepted range are inclusive: 0 and 253'402'300'799 are kept, while one
  // second below or above leaves the entry without a time. A missing time stays missing.
  const Time times[] = {
      {-1, false}, {0, true}, {253'402'300'799, true}, {253'402'300'800, false}, {{}, false}};
  for (const auto& t : times) {
    pp::Entry e{"n"};
    e.mtime = t.secs;
    EXPECT_EQ(to_vfs_entry(e).mtime.has_value(), t.kept);
  }
}

// One locked store is taken through refusal, unlocking, a killed process and a fork; the later
// stages depend on the password accepted earlier.
TEST(RemoteVfs, GatesPasswordsAndForkedSessions) {
  TempDir store;
  // The plugin takes the store's password from this file. The trailing newline is not part of it,
  // as "sesame" alone unlocks the store below.
  std::ofstream(store.path / ".testplug-password") << "sesame\n";
  std::ofstream(store.path / "f") << "secret data";
  PluginHosts hosts(quick_timeouts());
  auto vfs = RemoteVfs::create(hosts, TESTPLUG, {store.path.string()}, {}, "tp://store");
  // Nothing is known, nothing is started.
  EXPECT_EQ(vfs->stat_tree("/").error().text(), "stat_tree not supported");
  EXPECT_EQ(vfs->host()->pid(), 0);

  // This read needs a running plugin, so it starts one and gets as far as the password check.
  EXPECT_EQ(vfs->read("/f", 100).error().kind(), VfsError::Kind::PasswordRequired);
  EXPECT_EQ(vfs->unlock("wrong").error().kind(), VfsError::Kind::WrongPassword);
  // A rejected password must not be kept, or a restart would replay it.
  EXPECT_EQ(vfs->host()->remembered_password(), std::nullopt);
  ASSERT_TRUE(vfs->unlock("sesame"));
  EXPECT_EQ(*vfs->read("/f", 100), bytes("secret data"));
  EXPECT_EQ(vfs->spawn_info()->password, "sesame");

  // After a restart the remembered password opens the store again by itself.
  const pid_t first = vfs->host()->pid();
  ::kill(first, SIGKILL);
  // The caller sees no error from the kill: the read brings up a new process, which is unlocked
  // before the data is fetched.
  EXPECT_EQ(*vfs->read("/f", 100), bytes("secret data"));
  EXPECT_NE(vfs->host()->pid(), first);

  auto forked = vfs->fork_session();
  ASSERT_NE(forked, nullptr);
  EXPECT_EQ(forked->root_label(), "tp://store");
  EXPECT_TRUE(forked->caps().stat_tree);  // copied, no process yet
  // The fork was never unlocked here, so this read succeeds only if it took over the remembered
  // password.
  EXPECT_EQ(*forked->read("/f", 100), bytes("secret data"));
  EXPECT_NE(std::static_pointer_cast<const RemoteVfs>(forked)->host()->pid(), vfs->host()->pid());
  EXPECT_EQ(hosts.live_hosts().size(), 1u);  // the fork is not registered
}

}  // namespace
