/*
 * Tests the plugin at two levels: argument parsing, path splitting and URL building are called
 * directly, while the other tests start the plugin executable and send it protocol operations.
 * SmbServerTest starts a server for each test, and connect() starts a plugin process signed in to
 * it. Results are checked both in the replies and in the share's local folder, which shows what
 * really reached the server. Operations within a test build on files left by earlier ones, so
 * their order matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "net_testkit/servers.hpp"
#include "plugin_testhost/test_host.hpp"
#include "smb_session.hpp"

namespace fs = std::filesystem;
namespace pp = plugin_protocol;
using plugin_testhost::bytes;
using plugin_testhost::error_of;
using plugin_testhost::is_ok;
using plugin_testhost::slurp;
using plugin_testhost::TestHost;
using plugin_testhost::text;

namespace {

const std::string EXE = std::string(PLIMBAR_PLUGIN_DIR) + "/smbridge/smbridge";

// The names are sorted because the order of a listing is up to the server. An Error reply makes
// std::get throw, which fails the test.
std::vector<std::string> names(const pp::Reply& r) {
  std::vector<std::string> out;
  for (auto& e : std::get<pp::reply::Entries>(r).entries)
    out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

class SmbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = net_testkit::start_smb_server();
    // Skipping in SetUp also keeps the test body from running, so the bodies can use server_
    // without checking it.
    if (!s) GTEST_SKIP() << "cannot run smbd here: " << s.error();
    server_.emplace(std::move(*s));
  }

  TestHost connect(const std::string& share, const std::string& password) {
    // The values follow the order host, port, user, password, share. The password slot stays empty
    // because the secret is passed separately in the second list.
    auto h = TestHost::start(
        EXE, {"127.0.0.1", std::to_string(server_->port), server_->user.name, "", share},
        {password});
    if (!h) ADD_FAILURE() << h.error();
    return std::move(*h);
  }
  TestHost connect(const std::string& share = "") { return connect(share, server_->password); }

  // Only a failed exchange with the plugin process is recorded here. An Error reply counts as an
  // answer and is returned for the test to judge.
  pp::Reply call(TestHost& h, pp::Op op) {
    auto r = h.call(std::move(op));
    if (!r) ADD_FAILURE() << r.error();
    return r ? *r : pp::Reply{};
  }

  std::optional<net_testkit::SmbServer> server_;
};

}  // namespace

TEST(SmbArguments, PortsUsersAndShares) {
  struct PortCase {
    const char* text;
    std::uint16_t port;
  };
  // A bad port falls back to 445 as a whole: "12a" does not become 12, and 70000 does not wrap at
  // 65535 to 4464. "0" is a valid number and is kept.
  for (auto c : std::vector<PortCase>{{"+445", 445},
                                      {"-1", 445},
                                      {"70000", 445},
                                      {"", 445},
                                      {"139", 139},
                                      {"0", 0},
                                      {"+", 445},
                                      {"12a", 445}})
    EXPECT_EQ(smbridge::parse_arguments({"h", c.text}, "").port, c.port) << c.text;

  struct UserCase {
    const char* arg;
    const char* domain;
    const char* user;
  };
  // Either side of the backslash may be empty, and only the first one splits: A\B\C keeps B\C as
  // the user.
  for (auto c : std::vector<UserCase>{{"CORP\\jan", "CORP", "jan"},
                                      {"jan", "", "jan"},
                                      {"\\jan", "", "jan"},
                                      {"CORP\\", "CORP", ""},
                                      {"A\\B\\C", "A", "B\\C"}}) {
    auto s = smbridge::parse_arguments({"h", "445", c.arg, "", ""}, "pw");
    EXPECT_EQ(s.domain, c.domain) << c.arg;
    EXPECT_EQ(s.user, c.user) << c.arg;
    EXPECT_EQ(s.password, "pw");
    // The fifth value is present but empty, which must give no share rather than a share with an
    // empty name.
    EXPECT_FALSE(s.share.has_value());
  }
  // A list that ends early is accepted, and the absent values keep their defaults.
  EXPECT_EQ(smbridge::parse_arguments({"h"}, "").port, 445);
  EXPECT_EQ(smbridge::parse_arguments({"h", "1", "u", "", "docs"}, "").share, "docs");
}

TEST(SmbArguments, SharePaths) {
  using K = smbridge::SharePath::Kind;
  // No server is needed here: the constructor only stores the settings, and split() and url()
  // never create the context.
  smbridge::SmbSession none(smbridge::parse_arguments({"h"}, ""));
  smbridge::SmbSession docs(smbridge::parse_arguments({"h", "", "", "", "docs"}, ""));
  EXPECT_EQ(docs.split("/a/b.txt"), (smbridge::SharePath{K::Inside, "docs", "a/b.txt"}));
  EXPECT_EQ(docs.split("/"), (smbridge::SharePath{K::ShareRoot, "docs", ""}));
  // The same file as above, reached through the server root: the share now comes from the path
  // instead of the settings.
  EXPECT_EQ(none.split("/docs/a/b.txt"), (smbridge::SharePath{K::Inside, "docs", "a/b.txt"}));
  EXPECT_EQ(none.split("//docs"), (smbridge::SharePath{K::ShareRoot, "docs", ""}));
  // The trailing slash makes this Inside with an empty path, unlike "//docs" above, which is a
  // ShareRoot.
  EXPECT_EQ(none.split("/docs/"), (smbridge::SharePath{K::Inside, "docs", ""}));
  EXPECT_EQ(none.split("/"), (smbridge::SharePath{K::Root, "", ""}));
  // Names never reach into the URL's structure.
  EXPECT_EQ(none.url("a/b", "x y/%z"), "smb://h/a%2Fb/x%20y/%25z");
}

TEST(SmbBridge, WritesItsManifestAndAnswersCapsWithoutAServer) {
  // Run without arguments, the executable writes its manifest beside itself and exits with 0, so
  // the file read next is the one just written.
  ASSERT_EQ(std::system((EXE + " 2>/dev/null").c_str()), 0);
  std::string manifest = slurp(fs::path(EXE).parent_path() / "smbridge.toml");
  EXPECT_NE(manifest.find("id = \"smb\""), std::string::npos);
  EXPECT_NE(manifest.find("version = \"1.2.7\""), std::string::npos);
  EXPECT_NE(manifest.find("{ key = \"password\", label = \"Password\", kind = \"secret\" }"),
            std::string::npos);

  // Nothing listens on port 1: Caps still answers, a listing fails cleanly.
  auto h = TestHost::start(EXE, {"127.0.0.1", "1", "u", "", ""}, {"pw"});
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->hello().id, "smb");
  auto caps = h->call(pp::op::Caps{});
  ASSERT_TRUE(caps);
  // The whole bit set is compared, so a capability added or dropped fails the test until this
  // value is changed with it. Bits 0, 3, 4, 6 and 8 are set.
  EXPECT_EQ(std::get<pp::reply::Caps>(*caps).caps.to_bits(), 0b00101011001);
  auto list = h->call(pp::op::ListDir{"/"});
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::holds_alternative<pp::reply::Error>(*list));
  // A failed listing must not end the process or change its exit status.
  EXPECT_EQ(h->close_and_wait(), 0);
}

TEST_F(SmbServerTest, SharesRefusalsAndSignIn) {
  auto h = connect();
  // "closed" is listed although opening it is refused further down, because listing the shares
  // does not open them. The server's IPC$ share is filtered out.
  EXPECT_EQ(names(call(h, pp::op::ListDir{"/"})), (std::vector<std::string>{"closed", "data"}));

  struct Refusal {
    pp::Op op;
    pp::ErrorCode code;
    const char* message;
  };
  // The messages are compared in full, so rewording one in the handler means changing it here too.
  std::vector<Refusal> refusals = {
      {pp::op::Mkdir{"/new"}, pp::ErrorCode::ReadOnly, "cannot create shares directly"},
      {pp::op::Remove{"/data", true}, pp::ErrorCode::Unsupported, "cannot remove shares"},
      {pp::op::Stat{"/data"}, pp::ErrorCode::WrongType, "not a file path"},
      {pp::op::Read{"/data", 10}, pp::ErrorCode::WrongType, "not a file path"},
      {pp::op::Rename{"/data/a", "/closed/a"}, pp::ErrorCode::Unsupported,
       "cross-share rename not supported"},
      {pp::op::Rename{"/data", "/data2"}, pp::ErrorCode::Unsupported,
       "can only rename files within a share"},
      {pp::op::OpenStream{"/data/x"}, pp::ErrorCode::Unsupported, "read stream not supported"},
      {pp::op::Trash{"/data/x"}, pp::ErrorCode::Unsupported, "trash not supported"},
  };
  for (auto& r : refusals) {
    auto e = error_of(call(h, r.op));
    EXPECT_EQ(e.code, r.code) << r.message;
    EXPECT_EQ(e.message, r.message);
  }
  // Closing a stream succeeds even though none can be opened, so a stray close is harmless to the
  // caller.
  EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(call(h, pp::op::CloseStream{5})));

  auto closed = error_of(call(h, pp::op::ListDir{"/closed"}));
  EXPECT_EQ(closed.code, pp::ErrorCode::PermissionDenied);
  // Only the beginning is compared, since the message ends with the system's error text. This
  // wording appears only when the server root could still be opened, that is, when the share was
  // refused and not the sign-in.
  EXPECT_EQ(closed.message.rfind("The server refused access to share \"closed\"", 0), 0u)
      << closed.message;
  EXPECT_EQ(error_of(call(h, pp::op::ListDir{"/nosuchshare"})).code, pp::ErrorCode::NotFound);

  // With the wrong password the listing must fail. A fallback to an anonymous session could hide
  // the bad password behind some other result.
  auto wrong = connect("data", "not-the-password");
  auto e = error_of(call(wrong, pp::op::ListDir{"/"}));
  EXPECT_EQ(e.code, pp::ErrorCode::PermissionDenied) << e.message;
}

TEST_F(SmbServerTest, FilesAndFoldersRoundTrip) {
  // The share is fixed at connection time, so "/dir" below lies inside "data" and "/" is its top
  // folder.
  auto h = connect("data");
  auto ok = [&](pp::Op op) {
    auto r = call(h, std::move(op));
    EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(r)) << error_of(r).message;
  };
  ok(pp::op::Mkdir{"/dir"});
  ok(pp::op::Mkdir{"/dir/sub"});
  // The non-ASCII name must survive percent-encoding on the way out and the listing on the way
  // back; the slurp below confirms the name on the server's own disk.
  ok(pp::op::Write{"/dir/sub/zażółć.txt", bytes("hello world")});
  ok(pp::op::Write{"/dir/a.txt", bytes("0123456789")});
  EXPECT_EQ(names(call(h, pp::op::ListDir{"/dir"})), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(names(call(h, pp::op::ListDir{"/dir/sub"})), (std::vector<std::string>{"zażółć.txt"}));
  EXPECT_EQ(slurp(server_->share_path + "/dir/sub/zażółć.txt"), "hello world");

  auto st = std::get<pp::reply::Entry>(call(h, pp::op::Stat{"/dir/a.txt"})).entry;
  EXPECT_EQ(st.name, "a.txt");
  EXPECT_EQ(st.size, 10u);
  EXPECT_FALSE(st.is_dir);
  EXPECT_TRUE(st.mtime.has_value());

  // The number is the largest size accepted: 10 bytes pass with a limit of 10, while a limit of 9
  // gives TooLarge instead of a shortened file.
  EXPECT_EQ(text(call(h, pp::op::Read{"/dir/a.txt", 10})), "0123456789");
  EXPECT_EQ(error_of(call(h, pp::op::Read{"/dir/a.txt", 9})).code, pp::ErrorCode::TooLarge);
  EXPECT_EQ(text(call(h, pp::op::ReadRange{"/dir/a.txt", 3, 4})), "3456");
  // Offset 8 leaves two of the ten bytes, so a request for 100 returns "89". Starting exactly at
  // the end gives an empty result, not an error.
  EXPECT_EQ(text(call(h, pp::op::ReadRange{"/dir/a.txt", 8, 100})), "89");
  EXPECT_EQ(text(call(h, pp::op::ReadRange{"/dir/a.txt", 10, 5})), "");
  EXPECT_EQ(error_of(call(h, pp::op::Read{"/dir/missing", 10})).code, pp::ErrorCode::NotFound);

  ok(pp::op::Rename{"/dir/a.txt", "/dir/b.txt"});
  EXPECT_TRUE(fs::exists(server_->share_path + "/dir/b.txt"));
  // A non-recursive remove of a non-empty folder fails; a recursive one takes the tree.
  auto not_empty = call(h, pp::op::Remove{"/dir", false});
  EXPECT_TRUE(std::holds_alternative<pp::reply::Error>(not_empty));
  EXPECT_TRUE(fs::exists(server_->share_path + "/dir/b.txt"));
  ok(pp::op::Remove{"/dir", true});
  EXPECT_FALSE(fs::exists(server_->share_path + "/dir"));
  ok(pp::op::Mkdir{"/empty"});
  // The counterpart to the refusal above: without the recursive flag an empty folder can still be
  // removed.
  ok(pp::op::Remove{"/empty", false});
  EXPECT_FALSE(fs::exists(server_->share_path + "/empty"));
}

TEST_F(SmbServerTest, ChunksUploadsAndDownloadsAcrossPieces) {
  auto h = connect("data");
  // 9 MiB + 17 bytes: more than two 4 MiB transfer pieces.
  const std::string payload = plugin_testhost::random_bytes(9 * 1024 * 1024 + 17, 42);
  fs::path local = fs::path(server_->dir.path()) / "local.bin";
  // The temporary stream is destroyed at the end of the statement, so the file is fully written
  // before the upload opens it.
  std::ofstream(local, std::ios::binary) << payload;

  auto up = call(h, pp::op::Upload{local.string(), "/big.bin", 0, payload.size()});
  ASSERT_TRUE(std::holds_alternative<pp::reply::Ok>(up)) << error_of(up).message;
  // A stat of the same file finishes the pending writer first.
  auto st = std::get<pp::reply::Entry>(call(h, pp::op::Stat{"/big.bin"})).entry;
  EXPECT_EQ(st.size, payload.size());
  EXPECT_EQ(slurp(server_->share_path + "/big.bin"), payload);

  fs::path back = fs::path(server_->dir.path()) / "back.bin";
  std::ofstream(back) << std::string(20 * 1024 * 1024, 'x');  // longer: must be emptied first
  // The length is far beyond the end of the file, and the copy must still stop at the payload's
  // last byte. If the old local file were not emptied, about 11 MiB of "x" would remain after it.
  auto down = call(h, pp::op::Download{"/big.bin", back.string(), 0, UINT64_MAX});
  ASSERT_TRUE(std::holds_alternative<pp::reply::Ok>(down)) << error_of(down).message;
  EXPECT_EQ(slurp(back), payload);

  // Chunked writes at consecutive offsets go through one writer.
  const std::size_t half = payload.size() / 2;
  // The 9437201 bytes split into 4718600 and 4718601, so the second chunk starts exactly where the
  // first ended and each is larger than 4 MiB.
  for (auto [off, len] : {std::pair{std::size_t(0), half}, {half, payload.size() - half}}) {
    auto r = call(h, pp::op::WriteChunk{"/chunks.bin", off, bytes(payload.substr(off, len))});
    ASSERT_TRUE(std::holds_alternative<pp::reply::Ok>(r)) << error_of(r).message;
  }
  call(h, pp::op::ListDir{"/"});  // finishes the pending write
  EXPECT_EQ(slurp(server_->share_path + "/chunks.bin"), payload);

  // A local file shorter than announced is an error, and a missing one never empties the
  // remote file.
  auto shorter =
      error_of(call(h, pp::op::Upload{local.string(), "/short.bin", 0, payload.size() + 1}));
  EXPECT_NE(shorter.message.find("local file shorter than expected"), std::string::npos);
  auto missing = error_of(call(h, pp::op::Upload{"/nonexistent/file", "/big.bin", 0, 5}));
  EXPECT_EQ(missing.message.rfind("open /nonexistent/file: ", 0), 0u) << missing.message;
  // The size is still that of the first upload, which shows that the local file is opened before
  // the remote one is touched.
  EXPECT_EQ(fs::file_size(server_->share_path + "/big.bin"), payload.size());
  EXPECT_EQ(h.close_and_wait(), 0);
}
