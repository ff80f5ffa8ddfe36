/*
 * Runs the built sftpbridge program through TestHost against a private sshd and compares its
 * replies with the files on disk, which the test can read directly because the server runs on the
 * same machine. The fixture gives each test its own server and its own HOME, so the known-hosts
 * file starts out absent. HOME has to be set before a host is started, since the plugin process
 * takes its environment at that moment. The two plain tests, on argument parsing and on the
 * manifest and capabilities, need no server.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "net_testkit/servers.hpp"
#include "plugin_testhost/test_host.hpp"
#include "sftp_session.hpp"

namespace fs = std::filesystem;
namespace pp = plugin_protocol;
using plugin_testhost::bytes;
using plugin_testhost::error_of;
using plugin_testhost::is_ok;
using plugin_testhost::slurp;
using plugin_testhost::TestHost;
using plugin_testhost::text;

namespace {

const std::string EXE = std::string(PLIMBAR_PLUGIN_DIR) + "/sftpbridge/sftpbridge";

// Files the test makes as root must belong to the account the server signs in as.
void give_to(const fs::path& p, const net_testkit::TestUser& u) {
  // lchown changes a link itself and not what it points to, so a link to a folder outside the tree
  // leaves that folder's owner alone.
  lchown(p.c_str(), u.uid, u.gid);
  // symlink_status keeps a link to a folder from counting as a folder, and the iterator does not
  // enter linked folders by default, so the walk stays inside p.
  if (fs::is_directory(fs::symlink_status(p)))
    for (auto& e : fs::recursive_directory_iterator(p))
      lchown(e.path().c_str(), u.uid, u.gid);
}

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = net_testkit::start_ssh_server();
    // A skip in SetUp also skips the test body, so the tests may use server_ without checking it.
    if (!s) GTEST_SKIP() << "cannot run sshd here: " << s.error();
    server_.emplace(std::move(*s));
    home_ = fs::path(server_->dir.path()) / "home";
    fs::create_directories(home_);
    // known_hosts_path() starts from HOME, so this keeps the test away from the known-hosts file
    // of the account running it. The value stays set for the whole test process until the next
    // SetUp replaces it.
    setenv("HOME", home_.c_str(), 1);
  }

  // Port 0 stands for the fixture's own server. The fourth argument is the unused password place
  // and stays empty; the real password goes in the separate list.
  TestHost connect(const std::string& password, int port = 0) {
    auto h = TestHost::start(
        EXE, {"127.0.0.1", std::to_string(port ? port : server_->port), server_->user.name, ""},
        {password});
    if (!h) ADD_FAILURE() << h.error();
    return std::move(*h);
  }
  TestHost connect() { return connect(server_->user.password); }

  // Two kinds of failure are kept apart: a call that gets no reply is recorded as a test failure
  // here, while an error the plugin answers comes back inside the Reply for the test to examine.
  pp::Reply call(TestHost& h, pp::Op op) {
    auto r = h.call(std::move(op));
    if (!r) ADD_FAILURE() << r.error();
    return r ? *r : pp::Reply{};
  }

  fs::path known_hosts() const { return home_ / ".ssh" / "known_hosts"; }

  // Optional because the server is only made in SetUp, where starting it can fail.
  std::optional<net_testkit::SshServer> server_;
  fs::path home_;
};

}  // namespace

TEST(SftpArguments, PortsAndDefaults) {
  struct Case {
    const char* text;
    std::uint16_t port;
  };
  // Only "+2222" is a valid port here: 70000 is above 65535, and a sign other than "+", an empty
  // text or a letter also falls back to 22.
  for (auto c : std::vector<Case>{{"+2222", 2222}, {"70000", 22}, {"-22", 22}, {"", 22}, {"x", 22}})
    EXPECT_EQ(sftpbridge::parse_arguments({"h", c.text}, "").port, c.port) << c.text;
  // Values missing from the end of the list are allowed: the port keeps its default and the user
  // stays empty.
  auto s = sftpbridge::parse_arguments({"host"}, "");
  EXPECT_EQ(s.port, 22);
  EXPECT_EQ(s.user, "");
}

TEST(SftpBridge, ManifestAndCapsWithoutAServer) {
  // Started without arguments, the program must still exit with status 0.
  ASSERT_EQ(std::system((EXE + " 2>/dev/null").c_str()), 0);
  std::string manifest = slurp(fs::path(EXE).parent_path() / "sftpbridge.toml");
  EXPECT_NE(manifest.find("id = \"sftp\""), std::string::npos);
  // The version is compared literally, so this line has to change together with the manifest.
  EXPECT_NE(manifest.find("version = \"1.1.4\""), std::string::npos);
  // Port 1 on the loopback address is expected to have no listener, so a connection attempt fails
  // quickly.
  auto h = TestHost::start(EXE, {"127.0.0.1", "1", "u", ""}, {"pw"});
  ASSERT_TRUE(h) << h.error();
  auto caps = h->call(pp::op::Caps{});
  ASSERT_TRUE(caps);
  // Bits 0, 2, 3, 6 and 8 are set, 333 in decimal. The reply has to come although no server can be
  // reached, so the capabilities cannot depend on a connection.
  EXPECT_EQ(std::get<pp::reply::Caps>(*caps).caps.to_bits(), 0b00101001101);
  auto first = error_of(*h->call(pp::op::ListDir{"/"}));
  // rfind with start position 0 can only match at the beginning, which makes this a prefix test;
  // the prefix tells which stage failed.
  EXPECT_EQ(first.message.rfind("connect: ", 0), 0u) << first.message;
  // The failure is remembered: the same text again, without a new attempt.
  EXPECT_EQ(error_of(*h->call(pp::op::Stat{"/"})).message, first.message);
}

TEST_F(SftpTest, HostKeysAreRecordedCheckedAndNeverRewritten) {
  {
    auto h = connect();
    auto r = call(h, pp::op::Stat{"/"});
    ASSERT_TRUE(std::holds_alternative<pp::reply::Entry>(r)) << error_of(r).message;
    EXPECT_EQ(std::get<pp::reply::Entry>(r).entry.name, "/");
  }
  const std::string recorded = slurp(known_hosts());
  // A port other than 22 is recorded in the bracketed form "[host]:port", so servers on one
  // address with different ports have separate entries.
  EXPECT_EQ(recorded.rfind("[127.0.0.1]:" + std::to_string(server_->port) + " ssh-ed25519 ", 0), 0u)
      << recorded;
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1);
  {
    auto h = connect();  // a second process finds the match and appends nothing
    EXPECT_TRUE(std::holds_alternative<pp::reply::Entry>(call(h, pp::op::Stat{"/"})));
  }
  EXPECT_EQ(slurp(known_hosts()), recorded);

  // A second server on another port with another key, recorded under the first server's key.
  auto other = net_testkit::start_ssh_server();
  ASSERT_TRUE(other) << other.error();
  // The second server's address is paired with the first server's key. That makes the key a
  // mismatch; without this line the server would merely be unknown and its key would be recorded.
  const std::string wrong_line =
      "[127.0.0.1]:" + std::to_string(other->port) + " " + server_->host_public_key + "\n";
  std::ofstream(known_hosts(), std::ios::app) << wrong_line;
  auto h = connect(server_->user.password, other->port);
  auto e = error_of(call(h, pp::op::ListDir{"/"}));
  EXPECT_NE(e.message.find("differs"), std::string::npos) << e.message;
  EXPECT_NE(e.message.find("ssh-ed25519 SHA256:"), std::string::npos) << e.message;
  // The second request gets the remembered failure, so the text must be identical.
  EXPECT_EQ(error_of(call(h, pp::op::ListDir{"/"})).message, e.message);
  // Waiting for the process to end makes sure its standard error is complete before it is read.
  h.close_and_wait();
  // The refusal is on standard error too, which the host writes to its log.
  EXPECT_NE(h.stderr_text().find("refusing the server: " + e.message), std::string::npos)
      << h.stderr_text();
  // No password was offered to the server whose key changed.
  const std::string log = slurp(other->log_path);
  // sshd logs both accepted and failed password attempts with the words "password for", so their
  // absence shows that neither took place.
  EXPECT_EQ(log.find("password for"), std::string::npos) << log;
  EXPECT_EQ(slurp(known_hosts()), recorded + wrong_line);

  // A known-hosts file that cannot be parsed fails closed.
  std::ofstream(known_hosts(), std::ios::trunc) << "this is not a known hosts line\n";
  // A new process is needed, because the earlier one would answer with its remembered refusal
  // without reading the file again.
  auto broken = connect();
  auto b = error_of(call(broken, pp::op::Stat{"/"}));
  EXPECT_NE(b.message.find("known-hosts"), std::string::npos) << b.message;
}

// The host key is new and gets accepted first, so the failure comes from the sign-in stage and
// carries the "auth: " prefix rather than "connect: ".
TEST_F(SftpTest, WrongPasswordIsRefused) {
  auto h = connect("not-the-password");
  auto e = error_of(call(h, pp::op::ListDir{"/"}));
  EXPECT_EQ(e.message.rfind("auth: ", 0), 0u) << e.message;
}

TEST_F(SftpTest, FilesRoundTrip) {
  auto h = connect();
  const fs::path root = server_->root;
  const std::string r = root.string();
  auto ok = [&](pp::Op op) {
    auto rep = call(h, std::move(op));
    EXPECT_TRUE(is_ok(rep)) << error_of(rep).message;
  };
  ok(pp::op::Mkdir{r + "/dir"});
  ok(pp::op::Write{r + "/dir/żółw.txt", bytes("0123456789")});
  // The cap is inclusive: the file holds 10 bytes, so a cap of 10 returns it whole and a cap of 9
  // gives TooLarge.
  EXPECT_EQ(text(call(h, pp::op::Read{r + "/dir/żółw.txt", 10})), "0123456789");
  auto big = error_of(call(h, pp::op::Read{r + "/dir/żółw.txt", 9}));
  EXPECT_EQ(big.code, pp::ErrorCode::TooLarge);
  // Only 3 bytes follow offset 7, so asking for 100 returns those 3. A start past the end, as in
  // the next check, is an empty success and not an error.
  EXPECT_EQ(text(call(h, pp::op::ReadRange{r + "/dir/żółw.txt", 7, 100})), "789");
  EXPECT_EQ(text(call(h, pp::op::ReadRange{r + "/dir/żółw.txt", 50, 5})), "");
  EXPECT_EQ(error_of(call(h, pp::op::Stat{r + "/missing"})).code, pp::ErrorCode::NotFound);
  EXPECT_EQ(error_of(call(h, pp::op::ListDir{r + "/missing"})).code, pp::ErrorCode::NotFound);

  // Names the host cannot take safely never reach it.
  std::ofstream(root / "dir" / std::string("bad\xff.txt")) << "x";
  give_to(root / "dir", server_->user);
  auto list = std::get<pp::reply::Entries>(call(h, pp::op::ListDir{r + "/dir"})).entries;
  // The folder holds two files, but the name with the byte 0xFF is not valid UTF-8 and is left
  // out.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "żółw.txt");
  EXPECT_EQ(list[0].size, 10u);

  ok(pp::op::Rename{r + "/dir/żółw.txt", r + "/dir/renamed.txt"});
  EXPECT_EQ(slurp(root / "dir" / "renamed.txt"), "0123456789");

  // 20 MiB up and down; then an upload at an offset changes only that window.
  const std::string payload = plugin_testhost::random_bytes(20 * 1024 * 1024, 7);
  const fs::path local = fs::path(server_->dir.path()) / "local.bin";
  std::ofstream(local, std::ios::binary) << payload;
  ok(pp::op::Upload{local.string(), r + "/big.bin", 0, payload.size()});
  EXPECT_EQ(slurp(root / "big.bin"), payload);
  const fs::path back = fs::path(server_->dir.path()) / "back.bin";
  // A length of UINT64_MAX asks for everything up to the end of the file.
  ok(pp::op::Download{r + "/big.bin", back.string(), 0, UINT64_MAX});
  EXPECT_EQ(slurp(back), payload);
  // Ranges at offsets fill one local file in order (as the viewer fills its data file); a
  // range past the end adds nothing.
  const fs::path ranged = fs::path(server_->dir.path()) / "ranged.bin";
  // With 20 MiB in steps of 7, the loop starts at 0, 7, 14 and 21 MiB: two full ranges, one of 6
  // MiB, and one past the end.
  const std::uint64_t step = 7 * 1024 * 1024;
  for (std::uint64_t at = 0; at < payload.size() + step; at += step)
    ok(pp::op::Download{r + "/big.bin", ranged.string(), at, step});
  EXPECT_EQ(slurp(ranged), payload);

  std::string changed = payload;
  for (int i = 100; i < 150; ++i)
    changed[i] = 'Z';
  std::ofstream(local, std::ios::binary | std::ios::trunc) << changed;
  // The offset applies to both files: local bytes 100 to 149 replace the same remote bytes.
  // Cutting the remote file at the window would show up in the comparison with the whole content.
  ok(pp::op::Upload{local.string(), r + "/big.bin", 100, 50});
  EXPECT_EQ(slurp(root / "big.bin"), changed);
  auto shorter =
      error_of(call(h, pp::op::Upload{local.string(), r + "/big.bin", 0, payload.size() + 1}));
  EXPECT_NE(shorter.message.find("local file shorter than expected"), std::string::npos);

  // A local file that cannot be opened leaves the remote file as it was.
  auto missing = error_of(call(h, pp::op::Upload{"/nonexistent", r + "/dir/renamed.txt", 0, 3}));
  EXPECT_EQ(missing.message.rfind("open local: ", 0), 0u) << missing.message;
  EXPECT_EQ(slurp(root / "dir" / "renamed.txt"), "0123456789");

  // Recursive remove: a link to a folder outside is unlinked, never entered.
  const fs::path outside = fs::path(server_->dir.path()) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  fs::create_directories(root / "dir" / "sub");
  fs::create_directory_symlink(outside, root / "dir" / "sub" / "link");
  give_to(root / "dir", server_->user);
  // Without the recursive flag a folder that still has content must be refused.
  EXPECT_FALSE(is_ok(call(h, pp::op::Remove{r + "/dir", false})));
  // The folder still contains the file whose name the listing left out, so a recursive remove has
  // to delete more than ListDir shows.
  ok(pp::op::Remove{r + "/dir", true});
  EXPECT_FALSE(fs::exists(root / "dir"));
  EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
}

TEST_F(SftpTest, RecursiveRemoveNeverFollowsALinkToAFolder) {
  auto h = connect();
  const fs::path root = server_->root;
  const std::string r = root.string();
  auto ok = [&](pp::Op op) {
    auto rep = call(h, std::move(op));
    EXPECT_TRUE(is_ok(rep)) << error_of(rep).message;
  };
  // A folder outside the tree that the server's account could remove, reached from inside the
  // tree through links, absolute and relative, and named by a link as the request's path.
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "deep");
  std::ofstream(outside / "precious.txt") << "keep";
  std::ofstream(outside / "deep" / "x.txt") << "x";
  fs::create_directories(root / "tree" / "sub");
  std::ofstream(root / "tree" / "a.txt") << "a";
  fs::create_directory_symlink(outside, root / "tree" / "abslink");
  // Resolved from tree/sub, two steps up lead to the root, so this link reaches the same outside
  // folder as the absolute one.
  fs::create_directory_symlink("../../outside", root / "tree" / "sub" / "link");
  fs::create_directory_symlink(outside, root / "toplink");
  // The outside folder is handed over as well, so file permissions cannot be what protects it from
  // the remove.
  for (const char* top : {"outside", "tree", "toplink"})
    give_to(root / top, server_->user);

  ok(pp::op::Remove{r + "/tree", true});
  // symlink_status looks at the link itself, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
  ok(pp::op::Remove{r + "/toplink", true});
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "toplink")));
  EXPECT_EQ(slurp(outside / "precious.txt"), "keep");
  EXPECT_EQ(slurp(outside / "deep" / "x.txt"), "x");
}
