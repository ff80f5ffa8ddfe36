// The zipwell program driven as the host drives it: an abstract socket, Hello, requests.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zip_test_support.hpp"

namespace zipwell::test {
namespace {

const std::string PLUGIN = std::string(PLIMBAR_PLUGIN_DIR) + "/zipwell/zipwell";

class FakeHost {
 public:
  explicit FakeHost(const std::string& archive) {
    static std::atomic<int> counter{0};
    name_ = fmt::format("zipwell-test-{}-{}", ::getpid(), counter++);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 1) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    const char* argv[] = {PLUGIN.c_str(), name_.c_str(), archive.c_str(), nullptr};
    if (::posix_spawn(&pid_, PLUGIN.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      ADD_FAILURE() << "cannot start " << PLUGIN;
    }
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, 10'000) != 1) {
      ADD_FAILURE() << "the plugin did not connect";
      return;
    }
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~FakeHost() {
    close();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(listener_);
  }
  plugin_protocol::WireMessage next() {
    auto read = plugin_protocol::read_plugin_message(conn_);
    if (!read || !std::holds_alternative<plugin_protocol::WireMessage>(*read)) {
      ADD_FAILURE() << "no message from the plugin";
      return plugin_protocol::Hello{0, ""};
    }
    return std::get<plugin_protocol::WireMessage>(*read);
  }
  // Sends a request; returns the Progress messages before its Response, and the Response.
  Reply request(std::uint64_t id, plugin_protocol::Op op,
                std::vector<plugin_protocol::Progress>* progress = nullptr) {
    EXPECT_TRUE(plugin_protocol::write_message(conn_, plugin_protocol::Request{id, std::move(op)}));
    for (;;) {
      auto message = next();
      if (auto* p = std::get_if<plugin_protocol::Progress>(&message)) {
        EXPECT_EQ(p->id, id);
        if (progress != nullptr) progress->push_back(*p);
        continue;
      }
      auto* response = std::get_if<plugin_protocol::Response>(&message);
      if (response == nullptr) {
        ADD_FAILURE() << "expected a response";
        return reply::Error{};
      }
      EXPECT_EQ(response->id, id);
      return response->reply;
    }
  }
  void close() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string name_;
  int listener_ = -1;
  int conn_ = -1;
  pid_t pid_ = -1;
};

TEST(ZipwellPlugin, ServesAnArchiveThroughTheSocket) {
  TempDir dir;
  fs::create_directories(dir.path() / "src/docs");
  write_file(dir / "src/docs/readme.txt", "read me");
  write_file(dir / "src/big.bin", std::string(700'000, 'b'));
  std::string archive = dir / "served.zip";
  ASSERT_EQ(run({"zip", "-qr", archive, "."}, dir / "src").status, 0);

  FakeHost host(archive);
  auto hello = host.next();
  ASSERT_TRUE(std::holds_alternative<plugin_protocol::Hello>(hello));
  EXPECT_EQ(std::get<plugin_protocol::Hello>(hello), (plugin_protocol::Hello{1, "zip"}));

  Reply caps = host.request(1, op::Caps{});
  EXPECT_EQ(std::get<reply::Caps>(caps).caps.to_bits(), 0b11110001001u);
  Reply listing = host.request(2, op::ListDir{"/"});
  EXPECT_EQ(names(std::get<reply::Entries>(listing).entries),
            (std::vector<std::string>{"big.bin", "docs/"}));
  EXPECT_EQ(text(std::get<reply::Bytes>(host.request(3, op::Read{"/docs/readme.txt", 100})).data),
            "read me");
  std::uint64_t stream = std::get<reply::StreamId>(host.request(4, op::OpenStream{"/big.bin"})).id;
  std::size_t total = 0;
  for (std::uint64_t id = 5;; ++id) {
    auto piece = std::get<reply::Bytes>(host.request(id, op::ReadStream{stream})).data;
    if (piece.empty()) break;
    total += piece.size();
  }
  EXPECT_EQ(total, 700'000u);

  std::vector<plugin_protocol::Progress> progress;
  op::AddLocal add;
  add.progress = true;
  add.entries = {{dir / "src/docs", "more"}};
  expect_ok(host.request(100, add, &progress));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0].message, "more/readme.txt");
  expect_ok(host.request(101, op::Rename{"/more", "/moved"}));
  EXPECT_EQ(unzip_member(archive, "moved/readme.txt"), "read me");
  EXPECT_TRUE(unzip_tests_ok(archive));
  EXPECT_ZIP_ERROR(host.request(102, op::Trash{"/big.bin"}), ErrorCode::Unsupported,
                   "trash not supported");

  host.close();
  EXPECT_EQ(host.wait(), 0);
}

TEST(ZipwellPlugin, UsageAndManifest) {
  RunResult usage = run({PLUGIN, "only-a-socket"});
  EXPECT_EQ(usage.status, 101);
  EXPECT_NE(usage.output.find("usage: zipwell <socket> <archive>"), std::string::npos)
      << usage.output;

  TempDir dir;
  fs::copy_file(PLUGIN, dir.path() / "zipwell");
  fs::permissions(dir.path() / "zipwell", fs::perms::owner_all);
  RunResult manifest = run({dir / "zipwell"});
  EXPECT_EQ(manifest.status, 0) << manifest.output;
  std::string toml = read_file(dir / "zipwell.toml");
  EXPECT_TRUE(
      toml.starts_with("id = \"zip\"\nname = \"Zip archive\"\nversion = \"1.4.4\"\n"
                       "kind = \"packer\"\nexe = \"zipwell\"\n\n[packer]\n"))
      << toml;
  EXPECT_NE(toml.find("compression_levels = [\"Store\", \"Fast\", \"Normal\", \"Best\"]"),
            std::string::npos);
  EXPECT_NE(toml.find("icon = \"\\uf410\""), std::string::npos);
  EXPECT_EQ(toml.find("supports_encrypt_names"), std::string::npos);
}

}  // namespace
}  // namespace zipwell::test
