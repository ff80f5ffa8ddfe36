#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ftp_handler.hpp"
#include "net_testkit/servers.hpp"
#include "plugin_testhost/test_host.hpp"

namespace fs = std::filesystem;
namespace pp = plugin_protocol;
using plugin_testhost::bytes;
using plugin_testhost::error_of;
using plugin_testhost::is_ok;
using plugin_testhost::slurp;
using plugin_testhost::TestHost;
using plugin_testhost::text;

namespace {

const std::string EXE = std::string(PLIMBAR_PLUGIN_DIR) + "/ftpbridge/ftpbridge";

// A TCP server on loopback that runs `script` for its first connection.
struct FakeServer {
  int listener = -1;
  int port = 0;
  std::thread thread;
  explicit FakeServer(std::function<void(int)> script) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(listener, 4);
    thread = std::thread([this, script] {
      int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        script(fd);
        close(fd);
      }
    });
  }
  ~FakeServer() {
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
  }
};

void say(int fd, const std::string& s) {
  (void)!write(fd, s.data(), s.size());
}
void wait_closed(int fd) {
  char b[256];
  while (read(fd, b, sizeof b) > 0) {
  }
}

// One command line from the client, without its line end.
std::string command_line(int fd) {
  std::string in;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n')
    if (ch != '\r') in += ch;
  return in;
}

// The plugin's peak resident memory in bytes, from /proc.
std::uint64_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A server whose listing never ends: it signs the client in, offers MLSD when asked to, and
// repeats `block` on the data connection of the first listing until the client stops reading.
// It stops by itself only after STREAM_CAP bytes, four times what one reply can carry, so a
// client without a bound fails the test instead of running it out of memory. It then answers
// the one command after the listing, to show that the session is still in step.
constexpr std::uint64_t STREAM_CAP = 256ull << 20;

void endless_listing(int fd, bool mlsd, const std::string& block) {
  say(fd, "220 hi\r\n");
  command_line(fd);  // USER
  say(fd, "230 in\r\n");
  command_line(fd);  // TYPE I
  say(fd, "200 binary\r\n");
  command_line(fd);  // FEAT
  say(fd, mlsd ? "211-Features:\r\n MLSD\r\n211 End\r\n" : "500 no features\r\n");
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  listen(listener, 1);
  command_line(fd);  // EPSV
  say(fd, "229 Entering Extended Passive Mode (|||" + std::to_string(ntohs(a.sin_port)) + "|)\r\n");
  command_line(fd);  // LIST or MLSD
  say(fd, "150 here it comes\r\n");
  int data = accept(listener, nullptr, nullptr);
  close(listener);
  std::uint64_t sent = 0;
  while (sent < STREAM_CAP) {
    ssize_t n = send(data, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
  }
  close(data);
  say(fd, sent < STREAM_CAP ? "426 transfer aborted\r\n" : "226 done\r\n");
  command_line(fd);  // MKD
  say(fd, "257 made\r\n");
  wait_closed(fd);
}

// `count` copies of `line`, with its line end.
std::string repeated(const std::string& line, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += line + "\r\n";
  return out;
}

}  // namespace

TEST(FtpArguments, PortsAndDefaults) {
  for (auto [t, p] : std::vector<std::pair<const char*, int>>{
           {"+2121", 2121}, {"70000", 21}, {"-21", 21}, {"21a", 21}, {"", 21}})
    EXPECT_EQ(ftpbridge::parse_arguments({"h", t}, "").port, p) << t;
  auto s = ftpbridge::parse_arguments({"host"}, "");
  EXPECT_EQ(s.port, 21);
  EXPECT_EQ(s.user, "anonymous");
  EXPECT_EQ(ftpbridge::parse_arguments({"h", "21", ""}, "").user, "");
}

TEST(FtpClientTimeouts, ASilentServerEndsInATimeOut) {
  const ftpbridge::ClientTimeouts quick{std::chrono::milliseconds(500),
                                        std::chrono::milliseconds(300)};
  {
    FakeServer silent([](int fd) { wait_closed(fd); });
    ftpbridge::FtpHandler d({"127.0.0.1", static_cast<std::uint16_t>(silent.port), "u", "p"},
                            quick);
    auto c = d.ensure_connected();
    ASSERT_TRUE(std::holds_alternative<std::string>(c));
    EXPECT_EQ(std::get<std::string>(c), "connect: receive: timed out waiting for the server");
    // Remembered: the same text again, without a second connection.
    EXPECT_EQ(std::get<std::string>(d.ensure_connected()), std::get<std::string>(c));
  }
  {
    // Greets, then never answers USER.
    FakeServer mute([](int fd) {
      say(fd, "220 hello\r\n");
      wait_closed(fd);
    });
    ftpbridge::FtpHandler d({"127.0.0.1", static_cast<std::uint16_t>(mute.port), "u", "p"}, quick);
    auto c = d.ensure_connected();
    ASSERT_TRUE(std::holds_alternative<std::string>(c));
    EXPECT_EQ(std::get<std::string>(c).rfind("login: ", 0), 0u);
  }
  {
    // A passive reply that names another host is used for its port only.
    FakeServer evil([](int fd) {
      say(fd, "220 hi\r\n");
      char b[256];
      std::string in;
      auto line = [&] {
        in.clear();
        char ch;
        while (read(fd, &ch, 1) == 1 && ch != '\n')
          in += ch;
        return in;
      };
      line();
      say(fd, "230 in\r\n");
      line();
      say(fd, "200 binary\r\n");
      line();
      say(fd, "500 no feat\r\n");
      line();
      say(fd, "502 no epsv\r\n");
      line();
      say(fd, "227 Entering Passive Mode (10,9,8,7,0,1)\r\n");
      (void)b;
      wait_closed(fd);
    });
    ftpbridge::FtpHandler d({"127.0.0.1", static_cast<std::uint16_t>(evil.port), "u", "p"}, quick);
    pp::Op op = pp::op::ListDir{"/"};
    auto e = error_of(d.handle(1, op, {}));
    // Port 1 on loopback refuses; 10.9.8.7 was never contacted.
    EXPECT_EQ(e.message, "list: data connection: Connection refused");
  }
}

TEST(FtpListing, AListingWithoutEndFailsAtWhatOneReplyCarries) {
  struct Case {
    const char* what;
    bool mlsd;
    std::string block;
    std::string message;
  };
  const std::vector<Case> cases{
      {"many short lines", false,
       repeated("-rw-r--r--    1 user     group         123 Jan 01  2020 file.txt", 1000),
       "list: listing has more than 500000 entries, the most one reply carries"},
      {"long names", true,
       repeated("type=file;size=1;modify=20200101000000; " + std::string(4000, 'n'), 16),
       "list: listing needs more than the 67108864 bytes one reply carries"},
      {"one line that never ends", false, std::string(65536, 'x'),
       "list: listing line longer than the 67108864 bytes one reply carries"},
  };
  for (const auto& c : cases) {
    FakeServer server([&](int fd) { endless_listing(fd, c.mlsd, c.block); });
    auto host = TestHost::start(EXE, {"127.0.0.1", std::to_string(server.port), "u", ""}, {"p"});
    ASSERT_TRUE(host) << host.error();
    auto listed = host->call(pp::op::ListDir{"/"});
    ASSERT_TRUE(listed) << c.what << ": " << listed.error();
    const auto e = error_of(*listed);
    EXPECT_EQ(e.code, pp::ErrorCode::Other) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    auto made = host->call(pp::op::Mkdir{"/after"});
    ASSERT_TRUE(made) << c.what << ": " << made.error();
    EXPECT_TRUE(is_ok(*made)) << c.what << ": " << error_of(*made).message;
#if !defined(__SANITIZE_ADDRESS__)
    // Never more than the bound held: far below what the server sent.
    EXPECT_LT(peak_memory(host->pid()), STREAM_CAP / 2) << c.what;
#endif
    EXPECT_EQ(host->close_and_wait(), 0) << c.what;
  }
}

class FtpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = net_testkit::start_ftp_server();
    if (!s) GTEST_SKIP() << "cannot run pure-ftpd here: " << s.error();
    server_.emplace(std::move(*s));
    auto h = TestHost::start(EXE, {"127.0.0.1", std::to_string(server_->port), server_->user, ""},
                             {server_->password});
    ASSERT_TRUE(h) << h.error();
    host_.emplace(std::move(*h));
  }
  pp::Reply call(pp::Op op) {
    auto r = host_->call(std::move(op));
    if (!r) ADD_FAILURE() << r.error();
    return r ? *r : pp::Reply{};
  }
  void give_to_user(const fs::path& p) {
    auto u = net_testkit::test_user();
    if (u) lchown(p.c_str(), u->uid, u->gid);
  }
  std::optional<net_testkit::FtpServer> server_;
  std::optional<TestHost> host_;
};

TEST_F(FtpServerTest, FilesAndFoldersRoundTrip) {
  const fs::path root = server_->root;
  auto ok = [&](pp::Op op) {
    auto r = call(std::move(op));
    EXPECT_TRUE(is_ok(r)) << error_of(r).message;
  };
  ok(pp::op::Mkdir{"/dir"});
  ok(pp::op::Write{"/dir/żółw 550.txt", bytes("0123456789")});
  EXPECT_EQ(slurp(root / "dir" / "żółw 550.txt"), "0123456789");
  auto list = std::get<pp::reply::Entries>(call(pp::op::ListDir{"/dir"})).entries;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "żółw 550.txt");
  EXPECT_EQ(list[0].size, 10u);
  EXPECT_EQ(list[0].mode, 0644u);
  EXPECT_TRUE(list[0].mtime.has_value());

  auto st = std::get<pp::reply::Entry>(call(pp::op::Stat{"/dir"})).entry;
  EXPECT_TRUE(st.is_dir);
  EXPECT_EQ(st.mode, 0755u);
  EXPECT_EQ(error_of(call(pp::op::Stat{"/dir/none"})).code, pp::ErrorCode::NotFound);
  EXPECT_EQ(error_of(call(pp::op::ListDir{"/missing"})).code, pp::ErrorCode::NotFound);
  EXPECT_EQ(error_of(call(pp::op::Read{"/missing", 10})).code, pp::ErrorCode::NotFound);

  EXPECT_EQ(text(call(pp::op::Read{"/dir/żółw 550.txt", 10})), "0123456789");
  EXPECT_EQ(error_of(call(pp::op::Read{"/dir/żółw 550.txt", 9})).code, pp::ErrorCode::TooLarge);
  EXPECT_EQ(text(call(pp::op::ReadRange{"/dir/żółw 550.txt", 3, 4})), "3456");
  EXPECT_EQ(text(call(pp::op::ReadRange{"/dir/żółw 550.txt", 8, UINT64_MAX})), "89");
  EXPECT_EQ(text(call(pp::op::ReadRange{"/dir/żółw 550.txt", 100, 5})), "");
  // The connection stays in step after transfers that were cut short.
  EXPECT_EQ(text(call(pp::op::Read{"/dir/żółw 550.txt", 100})), "0123456789");

  ok(pp::op::Rename{"/dir/żółw 550.txt", "/dir/b.txt"});
  EXPECT_TRUE(fs::exists(root / "dir" / "b.txt"));

  // A 3 MiB file through upload and download; a cut-short local file is an error.
  const std::string payload = plugin_testhost::random_bytes(3 * 1024 * 1024 + 5, 3);
  const fs::path local = fs::path(server_->dir.path()) / "local.bin";
  std::ofstream(local, std::ios::binary) << payload;
  ok(pp::op::Upload{local.string(), "/big.bin", 0, payload.size()});
  EXPECT_EQ(slurp(root / "big.bin"), payload);
  auto shorter =
      error_of(call(pp::op::Upload{local.string(), "/short.bin", 0, payload.size() + 1}));
  EXPECT_NE(shorter.message.find("local file shorter than expected"), std::string::npos);
  EXPECT_EQ(error_of(call(pp::op::Upload{local.string(), "/x", 5, 1})).message,
            "FTP cannot resume writes");

  const fs::path back = fs::path(server_->dir.path()) / "back.bin";
  ok(pp::op::Download{"/big.bin", back.string(), 0, UINT64_MAX});
  EXPECT_EQ(slurp(back), payload);
  // A failed download leaves the existing local file as it was.
  auto missing = error_of(call(pp::op::Download{"/nope.bin", back.string(), 0, 10}));
  EXPECT_EQ(missing.code, pp::ErrorCode::NotFound) << missing.message;
  EXPECT_EQ(slurp(back), payload);

  // Remove: a file, an empty folder through the RMD fallback, a tree when recursive.
  ok(pp::op::Remove{"/big.bin", false});
  ok(pp::op::Mkdir{"/empty"});
  ok(pp::op::Remove{"/empty", false});
  EXPECT_FALSE(is_ok(call(pp::op::Remove{"/dir", false})));
  ok(pp::op::Mkdir{"/dir/sub"});
  ok(pp::op::Write{"/dir/sub/c.txt", bytes("c")});
  ok(pp::op::Remove{"/dir", true});
  EXPECT_FALSE(fs::exists(root / "dir"));
  EXPECT_EQ(host_->close_and_wait(), 0);
}

TEST_F(FtpServerTest, WrongPasswordIsRememberedAndCapsNeedNoServer) {
  auto h = TestHost::start(EXE, {"127.0.0.1", std::to_string(server_->port), server_->user, ""},
                           {"wrong"});
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(std::holds_alternative<pp::reply::Caps>(*h->call(pp::op::Caps{})));
  auto first = error_of(*h->call(pp::op::ListDir{"/"}));
  EXPECT_EQ(first.message.rfind("login: ", 0), 0u) << first.message;
  EXPECT_EQ(error_of(*h->call(pp::op::Stat{"/x"})).message, first.message);
}

TEST_F(FtpServerTest, RecursiveRemoveNeverFollowsALinkToAFolder) {
  const fs::path root = server_->root;
  auto ok = [&](pp::Op op) {
    auto r = call(std::move(op));
    EXPECT_TRUE(is_ok(r)) << error_of(r).message;
  };
  // A folder beside the tree that the server's account could remove, reached from inside the
  // tree through links: relative (it resolves inside the server's root) and absolute.
  fs::create_directories(root / "keep" / "deep");
  std::ofstream(root / "keep" / "precious.txt") << "keep";
  std::ofstream(root / "keep" / "deep" / "x.txt") << "x";
  fs::create_directories(root / "tree" / "sub");
  std::ofstream(root / "tree" / "a.txt") << "a";
  std::ofstream(root / "tree" / "sub" / "b.txt") << "b";
  fs::create_directory_symlink("../../keep", root / "tree" / "sub" / "link");
  fs::create_directory_symlink(root / "keep", root / "tree" / "abslink");
  fs::create_directory_symlink("keep", root / "toplink");
  for (const char* top : {"keep", "tree", "toplink"}) {
    give_to_user(root / top);
    if (fs::is_directory(fs::symlink_status(root / top)))
      for (auto& e : fs::recursive_directory_iterator(root / top))
        give_to_user(e.path());
  }
  const auto listed = std::get<pp::reply::Entries>(call(pp::op::ListDir{"/tree/sub"})).entries;
  ASSERT_EQ(listed.size(), 2u);

  ok(pp::op::Remove{"/tree", true});
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
  // A link named as the request's path goes as a link.
  ok(pp::op::Remove{"/toplink", true});
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "toplink")));
  EXPECT_EQ(slurp(root / "keep" / "precious.txt"), "keep");
  EXPECT_EQ(slurp(root / "keep" / "deep" / "x.txt"), "x");
  EXPECT_EQ(host_->close_and_wait(), 0);
}

namespace {

// An FTP server that answers from a script: it lists every folder of `listings` (MLSD lines),
// refuses DELE for those folders and RMD for everything, deletes anything else, and records the
// commands it was sent.
struct ScriptedFtp {
  std::map<std::string, std::string> listings;
  std::vector<std::string> commands;
  int data_listener = -1;
  int data_port = 0;

  ScriptedFtp() {
    data_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(data_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(data_listener, reinterpret_cast<sockaddr*>(&a), &len);
    data_port = ntohs(a.sin_port);
    listen(data_listener, 4);
  }
  ~ScriptedFtp() { close(data_listener); }

  void serve(int fd) {
    std::string in;
    auto line = [&] {
      in.clear();
      char ch;
      while (read(fd, &ch, 1) == 1) {
        if (ch == '\n') return true;
        if (ch != '\r') in += ch;
      }
      return false;
    };
    say(fd, "220 scripted\r\n");
    int data = -1;
    while (line()) {
      commands.push_back(in);
      const std::string verb = in.substr(0, in.find(' '));
      const std::string arg = in.find(' ') == std::string::npos ? "" : in.substr(in.find(' ') + 1);
      if (verb == "USER") {
        say(fd, "331 password\r\n");
      } else if (verb == "PASS") {
        say(fd, "230 in\r\n");
      } else if (verb == "TYPE") {
        say(fd, "200 binary\r\n");
      } else if (verb == "FEAT") {
        say(fd, "211-Features:\r\n MLSD\r\n211 End\r\n");
      } else if (verb == "EPSV") {
        say(fd, "229 Entering Extended Passive Mode (|||" + std::to_string(data_port) + "|)\r\n");
        data = accept(data_listener, nullptr, nullptr);
      } else if (verb == "DELE" && !listings.contains(arg)) {
        say(fd, "250 deleted\r\n");
      } else if (verb == "MLSD" && listings.contains(arg)) {
        say(fd, "150 here\r\n");
        say(data, listings[arg]);
        close(data);
        say(fd, "226 done\r\n");
      } else {
        if (data >= 0) close(data);
        data = -1;
        say(fd, "550 refused: " + arg + "\r\n");
      }
    }
  }
};

}  // namespace

TEST(FtpRemove, ALinkIsNeverListedAndAnUnusableNameRemovesNothing) {
  const ftpbridge::ClientTimeouts quick{std::chrono::milliseconds(2000),
                                        std::chrono::milliseconds(2000)};
  auto run = [&](ScriptedFtp& script, const std::string& path) {
    pp::reply::Error e;
    {
      FakeServer server([&](int fd) { script.serve(fd); });
      ftpbridge::FtpHandler d({"127.0.0.1", static_cast<std::uint16_t>(server.port), "u", "p"},
                              quick);
      pp::Op op = pp::op::Remove{path, true};
      e = error_of(d.handle(1, op, {}));
    }
    return e;
  };
  {
    // A server that will not DELE a link to a folder: the parent's listing shows the link, so
    // it is never listed itself; the RMD refusal is the answer.
    ScriptedFtp script;
    script.listings["/"] = "type=OS.unix=slink:/keep; l\r\n";
    script.listings["/l"] = "type=file; precious.txt\r\n";
    const auto e = run(script, "/l");
    EXPECT_EQ(e.message, "remove: 550 refused: /l");
    EXPECT_EQ(std::count(script.commands.begin(), script.commands.end(), "MLSD /l"), 0);
    EXPECT_EQ(script.commands.back(), "RMD /l");
  }
  const struct {
    std::string name;
    std::string shown;
  } bad[] = {{"..", ""}, {"../up", "../up"}, {"a/b", "a/b"}, {std::string("n\0l", 3), "n\\0l"}};
  for (const auto& b : bad) {
    ScriptedFtp script;
    script.listings["/"] = "type=dir; d\r\n";
    script.listings["/d"] = "type=file; fine.txt\r\ntype=file; " + b.name + "\r\n";
    const auto e = run(script, "/d");
    if (b.shown.empty()) {
      // ".." is part of a listing, not a name: skipped, and the rest goes as usual.
      EXPECT_EQ(std::count(script.commands.begin(), script.commands.end(), "DELE /d/fine.txt"), 1);
      EXPECT_EQ(script.commands.back(), "RMD /d");
      continue;
    }
    EXPECT_EQ(e.message, "remove: the listing of /d holds an unusable name: \"" + b.shown + "\"");
    // The check came before anything in the folder was touched.
    EXPECT_EQ(script.commands.back(), "MLSD /d") << b.shown;
  }
}
