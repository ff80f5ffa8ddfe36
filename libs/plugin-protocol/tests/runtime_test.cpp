// The plugin runtime as a host sees it: the real test plugin started as a child process by
// the test kit's plugin host, over an abstract socket.
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <plugin_protocol/runtime.hpp>
#include <testkit/testkit.hpp>

namespace pp = plugin_protocol;
namespace fs = std::filesystem;

namespace {

using testkit::read_file;
using testkit::TempDir;
using testkit::TestHost;
using testkit::write_file;

const std::string TESTPLUG = std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug";

// The reply of one request; a broken exchange fails the test.
pp::Reply call(TestHost& host, pp::Op op) {
  auto reply = host.call(std::move(op));
  if (!reply) {
    ADD_FAILURE() << reply.error();
    // Gives the caller a reply to go on with. The test has already failed, and a caller that
    // expects another kind of reply sees an error.
    return pp::reply::Error{};
  }
  return std::move(*reply);
}

// The next message from the plugin; nullopt (and a failure) on a read error.
std::optional<pp::WireMessage> next(TestHost& host) {
  auto r = host.read_message();
  EXPECT_TRUE(r && std::holds_alternative<pp::WireMessage>(*r)) << "no message from the plugin";
  // EXPECT_TRUE does not stop the function, so the condition is tested again before the message is
  // taken out. An end of stream counts as a failure here too.
  if (!r || !std::holds_alternative<pp::WireMessage>(*r)) return std::nullopt;
  return std::get<pp::WireMessage>(*r);
}

// Whether the plugin ended the connection without another message.
bool ends_stream(TestHost& host) {
  auto r = host.read_message();
  // A read error gives false, so a connection that broke is not taken for an orderly end.
  return r && std::holds_alternative<pp::EndOfStream>(*r);
}

TEST(PluginRuntime, NoArgumentsWritesTheManifestBesideTheProgram) {
  TempDir dir;
  // The last extension is replaced and not kept: tp.bin writes tp.toml.
  const fs::path exe = dir.path() / "tp.bin";
  fs::copy_file(TESTPLUG, exe);
  // An existing manifest must be replaced completely, with nothing of the old text left behind.
  write_file(dir.path() / "tp.toml", "old contents that must go away\n");
  const auto run = testkit::run({exe.string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "wrote " + (dir.path() / "tp.toml").string() + "\n");
  const std::string manifest = read_file(dir.path() / "tp.toml");
  EXPECT_NE(manifest.find("version = \"0.1.0\"\n"), std::string::npos);
  EXPECT_EQ(manifest.find("old contents"), std::string::npos);
  EXPECT_EQ(manifest.find(pp::VERSION_PLACEHOLDER), std::string::npos);
}

TEST(PluginRuntime, ManifestNameFollowsTheStemAndAFailedWriteSaysWhy) {
  TempDir dir;
  const fs::path dotted = dir.path() / ".tp";  // a name whose only dot comes first is its stem
  fs::copy_file(TESTPLUG, dotted);
  auto run = testkit::run({dotted.string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "wrote " + (dir.path() / ".tp.toml").string() + "\n");
  EXPECT_TRUE(fs::exists(dir.path() / ".tp.toml"));

  // A folder where the manifest should go: the file cannot be created.
  const fs::path exe = dir.path() / "tq";
  fs::copy_file(TESTPLUG, exe);
  // Opening a folder for writing fails with EISDIR, whose system text the message must contain.
  // The message names the manifest without its folder.
  fs::create_directory(dir.path() / "tq.toml");
  run = testkit::run({exe.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "error writing tq.toml: " + std::string(std::strerror(EISDIR)) + "\n");
}

TEST(PluginRuntime, RenderManifestReplacesEveryTokenAndRefusesTemplatesWithout) {
  TempDir dir;
  // No such program is created. Only the folder part of the path matters, as it decides where the
  // manifests go.
  const std::string exe = (dir.path() / "prog").string();
  const std::string twice = "a = \"@@PLIMBAR_VERSION@@\"\nversion = \"@@PLIMBAR_VERSION@@\"\n";
  // Ties the token spelled out in the template above to the constant: both are 19 characters long.
  ASSERT_EQ(pp::VERSION_PLACEHOLDER.size(), 19u);
  EXPECT_EQ(pp::render_manifest({{"one.toml", twice}}, "1.2.3", exe), 0);
  EXPECT_EQ(read_file(dir.path() / "one.toml"), "a = \"1.2.3\"\nversion = \"1.2.3\"\n");
  // The first failure stops: the record after it is not written.
  EXPECT_EQ(pp::render_manifest({{"bad.toml", "id = \"x\"\n"}, {"later.toml", twice}}, "1", exe),
            1);
  EXPECT_FALSE(fs::exists(dir.path() / "bad.toml"));
  EXPECT_FALSE(fs::exists(dir.path() / "later.toml"));
  // A program path without a folder part leaves no place for the manifest, so the call fails.
  EXPECT_EQ(pp::render_manifest({{"x.toml", twice}}, "1", "prog"), 1);  // no folder
}

TEST(PluginRuntime, OnlyASocketNameGivesTheUsageText) {
  // The store argument is missing, so the plugin has to stop with its usage text before it tries
  // the socket.
  const auto run = testkit::run({TESTPLUG, "some-socket"});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.output.find("usage: testplug <socket> <store>"), std::string::npos);
}

TEST(PluginRuntime, ArgumentsThatAreNotUtf8AreRefused) {
  // The byte 0xFF never occurs in UTF-8.
  const auto run = testkit::run({TESTPLUG, "sock\xFF", "/tmp"});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.output.find("not valid UTF-8"), std::string::npos) << run.output;
}

TEST(PluginRuntime, ConnectFailureIsReported) {
  const auto run = testkit::run({TESTPLUG, "pp-rt-nobody-listens-here", "/tmp"});
  EXPECT_EQ(run.status, 101);
  // rfind with position 0 can match only at the very start, so this checks the prefix. The reason
  // after it comes from the system and is left open.
  EXPECT_EQ(run.output.rfind("connect to host: ", 0), 0u) << run.output;
  // A Linux socket address has 108 bytes for the name, and an abstract name spends the first on a
  // NUL. That leaves 107, so 108 characters are one too many.
  EXPECT_FALSE(pp::connect_host(std::string(108, 'a')));
  EXPECT_FALSE(pp::connect_host(std::string("a\0b", 3)));
}

TEST(PluginRuntime, HelloThenCleanEndOfStreamExitsZero) {
  TempDir dir;
  // The second argument is more than the plugin asks for and must not prevent the start.
  auto host = TestHost::start(TESTPLUG, {dir.path().string(), "ignored-extra"});
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->hello().version, pp::PROTOCOL_VERSION);
  EXPECT_EQ(host->hello().id, "testplug");
  // Closing between two messages is the orderly way to end, hence status 0. An end inside a
  // message gives 101, as the next test shows.
  EXPECT_EQ(host->close_and_wait(), 0);
}

TEST(PluginRuntime, BadFramesEndWithStatus101AndNoAnswer) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"512 segments", {0xFF, 0x01, 0, 0, 0, 0, 0, 0}},
      {"words over the limit", {0, 0, 0, 0, 0x01, 0, 0x80, 0}},
      {"end of stream inside the header", {0, 0, 0, 0}},
  };
  // A Request whose Op tag is 23, one past the last operation.
  auto tag23 = pp::encode_message(pp::Request{5, pp::op::ListDir{"/"}});
  // Frame header (8 bytes), root pointer and WireMessage (3 words), then the Request's data
  // section, whose second word starts with the Op tag.
  tag23.at(8 + 3 * 8 + 8) = 23;
  // Checks the patch with the project's own decoder first. If the message layout moved, the test
  // would stop here and not pass on a frame that is broken in some other way.
  auto patched = pp::decode_framed(tag23);
  ASSERT_FALSE(patched);
  ASSERT_EQ(patched.error().kind, pp::WireError::Kind::NotInSchema);
  ASSERT_EQ(patched.error().value, 23u);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"Op tag 23", tag23});
  for (const auto& c : all) {
    // A bad frame ends the process, so each case starts a new plugin.
    TempDir dir;
    auto host = TestHost::start(TESTPLUG, {dir.path().string()});
    ASSERT_TRUE(host) << host.error();
    ASSERT_TRUE(host->send_raw(c.bytes)) << c.what;
    // Closes only the sending direction. The plugin then meets the end of the stream inside a
    // short header, and the host can still read whatever it sends.
    host->shutdown_write();
    EXPECT_TRUE(ends_stream(*host)) << c.what;
    EXPECT_EQ(host->close_and_wait(), 101) << c.what;
    EXPECT_NE(host->stderr_text().find("serve: "), std::string::npos) << c.what;
  }
}

TEST(PluginRuntime, RequestsAreAnsweredInOrderWithProgressFirst) {
  TempDir dir;
  write_file(dir.path() / "f.txt", "hello");
  auto host = TestHost::start(TESTPLUG, {dir.path().string()});
  ASSERT_TRUE(host) << host.error();
  // Host-sent Hello and Progress get no answer; the next request is still served.
  ASSERT_TRUE(host->send_message(pp::Hello{1, "host"}));
  ASSERT_TRUE(host->send_message(pp::Progress{9, 1, "x"}));
  // The test plugin reports ten steps for this path before it answers. The host keeps them apart
  // from the reply.
  auto listing = call(*host, pp::op::ListDir{"/.slow"});
  const auto& progress = host->progress();
  // The Progress sent by the host itself is not among these ten.
  ASSERT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress.back().done, 10u);
  ASSERT_TRUE(std::holds_alternative<pp::reply::Entries>(listing));
  EXPECT_EQ(std::get<pp::reply::Entries>(listing).entries.at(0).name, "f.txt");

  // Two requests in one write: both answered, in order.
  auto a = pp::encode_message(pp::Request{11, pp::op::Read{"/f.txt", 100}});
  auto b = pp::encode_message(pp::Request{12, pp::op::Stat{"/f.txt"}});
  // Joined into one buffer, the second frame can reach the plugin together with the first. Bytes
  // read beyond the first frame must not be lost.
  a.insert(a.end(), b.begin(), b.end());
  ASSERT_TRUE(host->send_raw(a));
  auto first_message = next(*host);
  auto second_message = next(*host);
  ASSERT_TRUE(first_message && second_message);
  auto first = std::get<pp::Response>(*first_message);
  auto second = std::get<pp::Response>(*second_message);
  EXPECT_EQ(first.id, 11u);
  EXPECT_EQ(first.reply, pp::Reply(pp::reply::Bytes{{'h', 'e', 'l', 'l', 'o'}}));
  EXPECT_EQ(second.id, 12u);
  EXPECT_EQ(std::get<pp::reply::Entry>(second.reply).entry.size, 5u);
  EXPECT_EQ(host->close_and_wait(), 0);
}

// Replies the host's reader would refuse (a listing of more entries than one carries, more
// bytes than one message holds) go out as error replies that say so, and serving goes on:
// the host would otherwise take the refusal for a lost plugin and start it again.
TEST(PluginRuntime, RepliesTooLargeForTheHostBecomeErrorReplies) {
  TempDir dir;
  write_file(dir.path() / "f.txt", "hello");
  auto host = TestHost::start(TESTPLUG, {dir.path().string()});
  ASSERT_TRUE(host) << host.error();
  // The listing has 500001 entries, exactly one above the limit.
  auto many = call(*host, pp::op::ListDir{"/.many"});
  ASSERT_TRUE(std::holds_alternative<pp::reply::Error>(many));
  EXPECT_EQ(std::get<pp::reply::Error>(many).message,
            "the folder holds 500001 entries, more than the 500000 one listing can carry");
  auto huge = call(*host, pp::op::Read{"/.huge", UINT64_MAX});
  ASSERT_TRUE(std::holds_alternative<pp::reply::Error>(huge));
  // Only the start of the text is compared, because the sizes after it are not fixed here.
  EXPECT_TRUE(std::get<pp::reply::Error>(huge).message.starts_with(
      "the reply is too large for one message: message of "))
      << std::get<pp::reply::Error>(huge).message;
  // A small read on the same connection shows that the two refusals did not end the plugin.
  EXPECT_EQ(call(*host, pp::op::Read{"/f.txt", 100}),
            pp::Reply(pp::reply::Bytes{{'h', 'e', 'l', 'l', 'o'}}));
  EXPECT_EQ(host->close_and_wait(), 0);
}

TEST(PluginRuntime, AHandlerThatFailsWithoutAReplyEndsTheProcess) {
  TempDir dir;
  auto host = TestHost::start(TESTPLUG, {dir.path().string()});
  ASSERT_TRUE(host) << host.error();
  // Uses send, not call, because no reply will come and call would report that as a failure.
  ASSERT_TRUE(host->send(pp::op::Stat{"/.throw"}));
  EXPECT_TRUE(ends_stream(*host));  // no Response at all
  EXPECT_EQ(host->close_and_wait(), 101);
  EXPECT_NE(host->stderr_text().find("testplug failed on request"), std::string::npos);
}

TEST(PluginRuntime, ArgumentsAndStandardInputReachTheOpeningStep) {
  TempDir dir;
  // The empty argument has to keep its place. Joined by newlines it shows as the blank line
  // between "host.example" and "share".
  auto host = TestHost::start(TESTPLUG, {dir.path().string(), "host.example", "", "share"},
                              {"s3cret", "second"});
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(testkit::bytes_of(call(*host, pp::op::Read{"/.args", 1000})),
            dir.path().string() + "\nhost.example\n\nshare");
  // The two lines given to standard input come back joined by one newline, with none at the end.
  EXPECT_EQ(testkit::bytes_of(call(*host, pp::op::Read{"/.stdin", 1000})), "s3cret\nsecond");
}

TEST(PluginRuntime, AnArchiveProgramOpensThePathGiven) {
  // Records the path it is opened with. Its handle is needed only to satisfy the interface and is
  // not called in this test.
  class Opened : public pp::RequestHandler {
   public:
    explicit Opened(std::string path) : path(std::move(path)) {}
    pp::Reply handle(std::uint64_t, pp::Op&, const pp::ProgressSink&) override { return {}; }
    std::string path;
  };
  auto program = pp::archive_program(
      "x", "usage: x <socket> <archive>", {{"", "id = \"x\""}},
      [](const std::string& archive) { return std::make_unique<Opened>(archive); });
  EXPECT_EQ(program.hello_id, "x");
  EXPECT_EQ(program.usage, "usage: x <socket> <archive>");
  ASSERT_EQ(program.manifests.size(), 1u);
  EXPECT_EQ(program.manifests[0].template_text, "id = \"x\"");
  EXPECT_EQ(program.kind, pp::PluginKind::Archive);
  // The arguments hold the archive path alone, without the socket name that comes first on the
  // command line.
  pp::PluginArguments args{{"/a/b.zip"}, {}};
  auto handler = program.open(args);
  ASSERT_TRUE(handler);
  // The first star opens the result and the second the pointer inside. The cast throws if open
  // returned another type of handler.
  EXPECT_EQ(dynamic_cast<Opened&>(**handler).path, "/a/b.zip");
}

TEST(PluginRuntime, MemberDataStreamsThroughTheBoundedChannel) {
  TempDir dir;
  std::string data(600'000, '\0');
  // i * 7 alone would repeat every 256 bytes. The added i / 1000 shifts the pattern, so chunks
  // that are lost or swapped are more likely to show.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 + i / 1000);
  write_file(dir.path() / "big.bin", data);
  auto host = TestHost::start(TESTPLUG, {dir.path().string()});
  ASSERT_TRUE(host) << host.error();
  auto opened = call(*host, pp::op::OpenStream{"/big.bin"});
  ASSERT_TRUE(std::holds_alternative<pp::reply::StreamId>(opened));
  const auto sid = std::get<pp::reply::StreamId>(opened).id;
  std::string got;
  // An empty chunk is the end of the data. An error reply fails the assertion and leaves the test,
  // so the loop can't run on after a failure.
  for (;;) {
    auto r = call(*host, pp::op::ReadStream{sid});
    ASSERT_TRUE(std::holds_alternative<pp::reply::Bytes>(r));
    const auto& chunk = std::get<pp::reply::Bytes>(r).data;
    if (chunk.empty()) break;
    EXPECT_LE(chunk.size(), pp::STREAM_CHUNK_SIZE);
    got.append(chunk.begin(), chunk.end());
  }
  EXPECT_EQ(got, data);
  // The empty chunk has already removed the stream, so reading once more finds no such id.
  EXPECT_EQ(
      call(*host, pp::op::ReadStream{sid}),
      pp::Reply(pp::reply::Error{pp::ErrorCode::Other, "unknown stream " + std::to_string(sid)}));
}

}  // namespace
