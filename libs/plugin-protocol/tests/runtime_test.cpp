// The plugin runtime as a host sees it: the real test plugin started as a child process,
// talking to a host played by the test over an abstract socket.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <plugin_protocol/runtime.hpp>

extern char** environ;

namespace pp = plugin_protocol;
namespace fs = std::filesystem;

namespace {

const std::string TESTPLUG = std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug";

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "pp-rt-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A host played by the test: listens, starts the plugin, accepts its connection.
class FakeHost {
 public:
  explicit FakeHost(std::vector<std::string> args, const std::string& stdin_text = {}) {
    static std::atomic<int> counter{0};
    name_ = "pp-rt-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
    const auto len = static_cast<socklen_t>(sizeof(addr.sun_family) + 1 + name_.size());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);

    int in_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<std::string> full{TESTPLUG, name_};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, TESTPLUG.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(err_pipe[1]);
    (void)!::write(in_pipe[1], stdin_text.data(), stdin_text.size());
    ::close(in_pipe[1]);
    err_fd_ = err_pipe[0];
  }
  ~FakeHost() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_fd_);
  }

  // Accepts the plugin's connection (5 s at most) and reads its Hello.
  pp::Hello accept_hello() {
    pollfd p{listen_fd_, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << "plugin never connected";
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    auto m = next();
    EXPECT_TRUE(std::holds_alternative<pp::Hello>(m));
    return std::holds_alternative<pp::Hello>(m) ? std::get<pp::Hello>(m) : pp::Hello{};
  }
  void send(const pp::WireMessage& m) { ASSERT_TRUE(pp::write_message(fd_, m)); }
  void send_raw(const void* data, std::size_t n) {
    ASSERT_EQ(::write(fd_, data, n), static_cast<ssize_t>(n));
  }
  pp::WireMessage next() {
    auto r = pp::read_plugin_message(fd_);
    EXPECT_TRUE(r && std::holds_alternative<pp::WireMessage>(*r)) << "no message from the plugin";
    if (!r || !std::holds_alternative<pp::WireMessage>(*r)) return pp::Hello{0, "none"};
    return std::get<pp::WireMessage>(*r);
  }
  // Sends one request and collects the Progress messages and the Response.
  pp::Reply call(std::uint64_t id, pp::Op op, std::vector<pp::Progress>* progress = nullptr) {
    send(pp::Request{id, std::move(op)});
    for (;;) {
      auto m = next();
      if (auto* p = std::get_if<pp::Progress>(&m)) {
        EXPECT_EQ(p->id, id);
        if (progress) progress->push_back(*p);
        continue;
      }
      auto* r = std::get_if<pp::Response>(&m);
      EXPECT_NE(r, nullptr);
      if (!r) return pp::reply::Error{};
      EXPECT_EQ(r->id, id);
      return r->reply;
    }
  }
  void close_connection() {
    ::close(fd_);
    fd_ = -1;
  }
  // Exit status of the plugin; -1 when it was killed.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string stderr_text() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_fd_, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  int fd() const { return fd_; }

 private:
  std::string name_;
  int listen_fd_ = -1, fd_ = -1, err_fd_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

int run_plain(const std::string& exe, std::vector<std::string> args, std::string* err) {
  const std::string cmd = [&] {
    std::string c = "'" + exe + "'";
    for (auto& a : args)
      c += " '" + a + "'";
    return c + " 2>&1";
  }();
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    err->append(buf, n);
  const int st = ::pclose(f);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(PluginRuntime, NoArgumentsWritesTheManifestBesideTheProgram) {
  TempDir dir;
  const fs::path exe = dir.path / "tp.bin";
  fs::copy_file(TESTPLUG, exe);
  std::ofstream(dir.path / "tp.toml") << "old contents that must go away\n";
  std::string err;
  EXPECT_EQ(run_plain(exe.string(), {}, &err), 0);
  EXPECT_EQ(err, "wrote " + (dir.path / "tp.toml").string() + "\n");
  const std::string manifest = slurp(dir.path / "tp.toml");
  EXPECT_NE(manifest.find("version = \"0.1.0\"\n"), std::string::npos);
  EXPECT_EQ(manifest.find("old contents"), std::string::npos);
  EXPECT_EQ(manifest.find(pp::VERSION_PLACEHOLDER), std::string::npos);
}

TEST(PluginRuntime, ManifestNameFollowsTheStemAndAFailedWriteSaysWhy) {
  TempDir dir;
  const fs::path dotted = dir.path / ".tp";  // a name whose only dot comes first is its stem
  fs::copy_file(TESTPLUG, dotted);
  std::string err;
  EXPECT_EQ(run_plain(dotted.string(), {}, &err), 0);
  EXPECT_EQ(err, "wrote " + (dir.path / ".tp.toml").string() + "\n");
  EXPECT_TRUE(fs::exists(dir.path / ".tp.toml"));

  // A folder where the manifest should go: the file cannot be created.
  const fs::path exe = dir.path / "tq";
  fs::copy_file(TESTPLUG, exe);
  fs::create_directory(dir.path / "tq.toml");
  err.clear();
  EXPECT_EQ(run_plain(exe.string(), {}, &err), 1);
  EXPECT_EQ(err, "error writing tq.toml: " + std::string(std::strerror(EISDIR)) + "\n");
}

TEST(PluginRuntime, RenderManifestReplacesEveryTokenAndRefusesTemplatesWithout) {
  TempDir dir;
  const std::string exe = (dir.path / "prog").string();
  const std::string twice = "a = \"@@PLIMBAR_VERSION@@\"\nversion = \"@@PLIMBAR_VERSION@@\"\n";
  ASSERT_EQ(pp::VERSION_PLACEHOLDER.size(), 19u);
  EXPECT_EQ(pp::render_manifest({{"one.toml", twice}}, "1.2.3", exe), 0);
  EXPECT_EQ(slurp(dir.path / "one.toml"), "a = \"1.2.3\"\nversion = \"1.2.3\"\n");
  // The first failure stops: the record after it is not written.
  EXPECT_EQ(pp::render_manifest({{"bad.toml", "id = \"x\"\n"}, {"later.toml", twice}}, "1", exe),
            1);
  EXPECT_FALSE(fs::exists(dir.path / "bad.toml"));
  EXPECT_FALSE(fs::exists(dir.path / "later.toml"));
  EXPECT_EQ(pp::render_manifest({{"x.toml", twice}}, "1", "prog"), 1);  // no folder
}

TEST(PluginRuntime, OnlyASocketNameGivesTheUsageText) {
  std::string err;
  EXPECT_EQ(run_plain(TESTPLUG, {"some-socket"}, &err), 101);
  EXPECT_NE(err.find("usage: testplug <socket> <store>"), std::string::npos);
}

TEST(PluginRuntime, ArgumentsThatAreNotUtf8AreRefused) {
  std::string err;
  EXPECT_EQ(run_plain(TESTPLUG, {"sock\xFF", "/tmp"}, &err), 101);
  EXPECT_NE(err.find("not valid UTF-8"), std::string::npos) << err;
}

TEST(PluginRuntime, ConnectFailureIsReported) {
  std::string err;
  EXPECT_EQ(run_plain(TESTPLUG, {"pp-rt-nobody-listens-here", "/tmp"}, &err), 101);
  EXPECT_EQ(err.rfind("connect to host: ", 0), 0u) << err;
  EXPECT_FALSE(pp::connect_host(std::string(108, 'a')));
  EXPECT_FALSE(pp::connect_host(std::string("a\0b", 3)));
}

TEST(PluginRuntime, HelloThenCleanEndOfStreamExitsZero) {
  TempDir dir;
  FakeHost host({dir.path.string(), "ignored-extra"});
  const auto hello = host.accept_hello();
  EXPECT_EQ(hello.version, pp::PROTOCOL_VERSION);
  EXPECT_EQ(hello.id, "testplug");
  host.close_connection();
  EXPECT_EQ(host.wait_exit(), 0);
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
  auto patched = pp::decode_framed(tag23);
  ASSERT_FALSE(patched);
  ASSERT_EQ(patched.error().kind, pp::WireError::Kind::NotInSchema);
  ASSERT_EQ(patched.error().value, 23u);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"Op tag 23", tag23});
  for (const auto& c : all) {
    TempDir dir;
    FakeHost host({dir.path.string()});
    host.accept_hello();
    host.send_raw(c.bytes.data(), c.bytes.size());
    ::shutdown(host.fd(), SHUT_WR);
    auto r = pp::read_plugin_message(host.fd());
    EXPECT_TRUE(r && std::holds_alternative<pp::EndOfStream>(*r)) << c.what;
    EXPECT_EQ(host.wait_exit(), 101) << c.what;
    EXPECT_NE(host.stderr_text().find("serve: "), std::string::npos) << c.what;
  }
}

TEST(PluginRuntime, RequestsAreAnsweredInOrderWithProgressFirst) {
  TempDir dir;
  std::ofstream(dir.path / "f.txt") << "hello";
  FakeHost host({dir.path.string()});
  host.accept_hello();
  // Host-sent Hello and Progress get no answer; the next request is still served.
  host.send(pp::Hello{1, "host"});
  host.send(pp::Progress{9, 1, "x"});
  std::vector<pp::Progress> progress;
  auto listing = host.call(7, pp::op::ListDir{"/.slow"}, &progress);
  ASSERT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress.back().done, 10u);
  ASSERT_TRUE(std::holds_alternative<pp::reply::Entries>(listing));
  EXPECT_EQ(std::get<pp::reply::Entries>(listing).entries.at(0).name, "f.txt");

  // Two requests in one write: both answered, in order.
  auto a = pp::encode_message(pp::Request{11, pp::op::Read{"/f.txt", 100}});
  auto b = pp::encode_message(pp::Request{12, pp::op::Stat{"/f.txt"}});
  a.insert(a.end(), b.begin(), b.end());
  host.send_raw(a.data(), a.size());
  auto first = std::get<pp::Response>(host.next());
  auto second = std::get<pp::Response>(host.next());
  EXPECT_EQ(first.id, 11u);
  EXPECT_EQ(first.reply, pp::Reply(pp::reply::Bytes{{'h', 'e', 'l', 'l', 'o'}}));
  EXPECT_EQ(second.id, 12u);
  EXPECT_EQ(std::get<pp::reply::Entry>(second.reply).entry.size, 5u);
  host.close_connection();
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(PluginRuntime, AHandlerThatFailsWithoutAReplyEndsTheProcess) {
  TempDir dir;
  FakeHost host({dir.path.string()});
  host.accept_hello();
  host.send(pp::Request{3, pp::op::Stat{"/.throw"}});
  auto r = pp::read_plugin_message(host.fd());
  EXPECT_TRUE(r && std::holds_alternative<pp::EndOfStream>(*r));  // no Response at all
  EXPECT_EQ(host.wait_exit(), 101);
  EXPECT_NE(host.stderr_text().find("testplug failed on request"), std::string::npos);
}

TEST(PluginRuntime, ArgumentsAndStandardInputReachTheOpeningStep) {
  TempDir dir;
  FakeHost host({dir.path.string(), "host.example", "", "share"}, "s3cret\nsecond\n");
  host.accept_hello();
  auto args = std::get<pp::reply::Bytes>(host.call(1, pp::op::Read{"/.args", 1000})).data;
  auto in = std::get<pp::reply::Bytes>(host.call(2, pp::op::Read{"/.stdin", 1000})).data;
  EXPECT_EQ(std::string(args.begin(), args.end()), dir.path.string() + "\nhost.example\n\nshare");
  EXPECT_EQ(std::string(in.begin(), in.end()), "s3cret\nsecond");
}

TEST(PluginRuntime, MemberDataStreamsThroughTheBoundedChannel) {
  TempDir dir;
  std::string data(600'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 + i / 1000);
  std::ofstream(dir.path / "big.bin", std::ios::binary) << data;
  FakeHost host({dir.path.string()});
  host.accept_hello();
  auto opened = host.call(1, pp::op::OpenStream{"/big.bin"});
  ASSERT_TRUE(std::holds_alternative<pp::reply::StreamId>(opened));
  const auto sid = std::get<pp::reply::StreamId>(opened).id;
  std::string got;
  for (std::uint64_t req = 2;; ++req) {
    auto r = host.call(req, pp::op::ReadStream{sid});
    ASSERT_TRUE(std::holds_alternative<pp::reply::Bytes>(r));
    const auto& chunk = std::get<pp::reply::Bytes>(r).data;
    if (chunk.empty()) break;
    EXPECT_LE(chunk.size(), pp::STREAM_CHUNK_SIZE);
    got.append(chunk.begin(), chunk.end());
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(
      host.call(99, pp::op::ReadStream{sid}),
      pp::Reply(pp::reply::Error{pp::ErrorCode::Other, "unknown stream " + std::to_string(sid)}));
}

}  // namespace
