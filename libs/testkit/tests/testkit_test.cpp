/*
 * Checks the test helpers against real folders, programs and environment variables, then drives a
 * real plugin process through TestHost. The TestKit tests need nothing but common command-line
 * tools, among them tar and bsdtar. The TestKitHost tests start the testplug program on a
 * temporary store folder and compare its replies with what is on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/testkit.hpp"

namespace {

TEST(TestKit, TempDirIsRemovedWithUnreadableContents) {
  testkit::fs::path kept;
  {
    testkit::TempDir dir("testkit-self");
    // A copy of the path, needed because the check runs after the inner scope has destroyed `dir`.
    kept = dir.path();
    testkit::write_file(dir.path() / "a/b/c.txt", "x");
    // With no rights on "a", its contents cannot be reached until the destructor restores them.
    // names() still works, as it reads only the parent folder.
    testkit::fs::permissions(dir.path() / "a", testkit::fs::perms::none);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a"});
  }
  EXPECT_FALSE(testkit::fs::exists(kept));
}

TEST(TestKit, FilesRoundTripBytes) {
  testkit::TempDir dir;
  // The explicit length 4 keeps the zero byte and what follows; without it the string would stop
  // after "a".
  const std::string data = std::string("a\0b\n", 4) + testkit::random_bytes(1000, 7);
  testkit::write_file(dir.path() / "f", data);
  EXPECT_EQ(testkit::read_file(dir.path() / "f"), data);
  EXPECT_FALSE(testkit::try_read_file(dir.path() / "missing"));
}

TEST(TestKit, ShellQuotingKeepsHostileArgumentsWhole) {
  for (std::string arg : {"plain", "two words", "it's", "$(echo no)", "`x`", "a\"b", "-n", ""}) {
    // The format '%s' adds no newline, so the output must equal the argument exactly. It also
    // comes first, so "-n" is plain data and not an option.
    auto r = testkit::shell("printf '%s' " + testkit::shell_quote(arg));
    EXPECT_TRUE(r.ok()) << arg;
    EXPECT_EQ(r.output, arg);
  }
}

TEST(TestKit, RunReportsStatusSignalAndFolder) {
  testkit::TempDir dir;
  EXPECT_EQ(testkit::run({"sh", "-c", "exit 3"}).status, 3);
  // $$ is the shell's own process id, so the shell itself dies from signal 9.
  EXPECT_EQ(testkit::run({"sh", "-c", "kill -9 $$"}).status, -9);
  // pwd -P prints the path with links resolved, so the expected side is made canonical too, in
  // case the temporary folder lies behind a link.
  EXPECT_EQ(testkit::run({"pwd", "-P"}, dir.path().string()).output,
            testkit::fs::canonical(dir.path()).string() + "\n");
}

TEST(TestKit, BsdtarExtractsAMemberWhateverItsName) {
  testkit::TempDir dir;
  // The apostrophe and the space would split or break an unquoted command line, so this exercises
  // the quoting inside bsdtar_member.
  const std::string name = "it's one.txt";
  testkit::write_file(dir.path() / name, "member\n");
  // Running tar inside the folder stores the member under its bare name, the same name that is
  // asked for below.
  ASSERT_TRUE(testkit::run({"tar", "-cf", dir / "a.tar", name}, dir.path()).ok());
  EXPECT_EQ(testkit::bsdtar_member(dir / "a.tar", name), "member\n");
  EXPECT_EQ(testkit::bsdtar_member(dir / "a.tar", "missing"), "");
}

TEST(TestKit, EntryNamesMarkFolders) {
  std::vector<plugin_host::VfsEntry> entries(3);
  entries[0].name = "docs";
  entries[0].is_dir = true;
  entries[1].name = "a.txt";
  entries[2].name = "";
  EXPECT_EQ(testkit::entry_names(entries), (std::vector<std::string>{"docs/", "a.txt", ""}));
}

TEST(TestKit, ScopedEnvPutsOldValuesBack) {
  ::setenv("TESTKIT_A", "old", 1);
  ::unsetenv("TESTKIT_B");
  {
    testkit::ScopedEnv env("TESTKIT_A", "new");
    env.set("TESTKIT_B", "set");
    // The second change to the same variable: saved_ now holds "old", unset (for TESTKIT_B) and
    // "new", so only undoing in reverse order ends with "old".
    env.set("TESTKIT_A", std::nullopt);
    EXPECT_EQ(std::getenv("TESTKIT_A"), nullptr);
    EXPECT_STREQ(std::getenv("TESTKIT_B"), "set");
  }
  EXPECT_STREQ(std::getenv("TESTKIT_A"), "old");
  EXPECT_EQ(std::getenv("TESTKIT_B"), nullptr);
}

}  // namespace

namespace {

namespace pp = plugin_protocol;
// The plugin program that both host tests start.
const std::string TESTPLUG = std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug";

TEST(TestKitHost, DrivesAPluginRequestByRequest) {
  // `store` is the folder the plugin is started on; `local` holds the source files to be added to
  // it.
  testkit::TempDir store, local;
  testkit::write_file(store.path() / "a.txt", "alpha");
  for (int i = 0; i < 3; ++i)
    testkit::write_file(local.path() / ("in/f" + std::to_string(i)), "x");
  auto host = testkit::TestHost::start(TESTPLUG, {store.path().string()});
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->read_stream("/a.txt"), "alpha");
  EXPECT_EQ(testkit::names_of(*host->call(pp::op::ListDir{"/"})),
            std::vector<std::string>{"a.txt"});

  // A request sent without waiting: its first Progress, then its Response.
  auto id = host->send(pp::op::AddLocal{true, {{(local.path() / "in").string(), "in"}}});
  ASSERT_TRUE(id) << id.error();
  auto first = host->wait_progress(*id);
  ASSERT_TRUE(first) << first.error();
  auto reply = host->wait_reply(*id);
  // Getting a reply only shows that the exchange worked; is_ok below tells whether the request
  // succeeded.
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(testkit::is_ok(*reply)) << testkit::bytes_of(*reply);
  EXPECT_EQ(testkit::read_file(store.path() / "in/f2"), "x");
  // Asked before kill_now(), while the process still exists.
  EXPECT_GT(testkit::bytes_written_by(host->pid()), 0u);

  host->kill_now();
  EXPECT_EQ(host->close_and_wait(), -1);  // already reaped
}

TEST(TestKitHost, KillsAfterWritingOrSeesTheAnswerFirst) {
  testkit::TempDir store, local;
  testkit::write_file(local.path() / "f", "x");
  auto host = testkit::TestHost::start(TESTPLUG, {store.path().string()});
  ASSERT_TRUE(host) << host.error();
  // The answer comes long before a terabyte is written.
  auto answered =
      host->kill_after_writing(pp::op::AddLocal{false, {{(local.path() / "f").string(), "f"}}},
                               std::uint64_t{1} << 40, std::chrono::seconds(10));
  // The call succeeds, but its value is false: the answer came before 2^40 bytes were written, so
  // the plugin was not killed and can take the next request.
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_FALSE(*answered);
  // Shows that "f" was added, and serves as the baseline for the check after the kill.
  const auto before = testkit::folder_snapshot(store.path());
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0], (std::pair<std::string, std::string>{"f", "x"}));
  // No byte needed: killed at once.
  auto killed = host->kill_after_writing(pp::op::ListDir{"/"}, 0);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_TRUE(*killed);
  EXPECT_EQ(host->close_and_wait(), -1);
  // Listing changes nothing, so the store must match the earlier snapshot even though the plugin
  // was killed.
  EXPECT_EQ(testkit::folder_snapshot(store.path()), before);
}

}  // namespace
