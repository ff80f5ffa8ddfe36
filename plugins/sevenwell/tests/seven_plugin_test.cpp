// The sevenwell program itself: started by a host on a socket, greeting and serving.
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include <plugin_protocol/wire.hpp>

#include "sevenz_test_util.hpp"

extern char** environ;

using namespace sevenz_test;
namespace pp = plugin_protocol;

namespace {

const std::string EXE = std::string(PLIMBAR_PLUGIN_DIR) + "/sevenwell/sevenwell";

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(EXE.c_str())};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, EXE.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SevenPlugin, GreetsAndServesAnArchive) {
  TempDir dir;
  write_file(dir.path() / "tree/a.txt", "hello\n");
  fs::path archive = dir.path() / "a.7z";
  run("cd " + quote(dir.path() / "tree") + " && 7zz a -bd " + quote(archive) + " . >/dev/null");

  std::string name = "sevenwell-test-" + std::to_string(getpid());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(sizeof(addr.sun_family) + 1 + name.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  pid_t pid = spawn({name, archive.string()});
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10'000), 1);
  int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  auto next = [&]() { return std::get<pp::WireMessage>(*pp::read_plugin_message(conn)); };
  EXPECT_EQ(std::get<pp::Hello>(next()).id, "7z");
  ASSERT_TRUE(pp::write_message(conn, pp::Request{1, pp::op::Read{"/a.txt", 100}}));
  auto reply = std::get<pp::Response>(next()).reply;
  auto* bytes = std::get_if<pp::reply::Bytes>(&reply);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->data.begin(), bytes->data.end()), "hello\n");
  close(conn);
  EXPECT_EQ(wait_for(pid), 0);
  close(listener);
}

TEST(SevenPlugin, UsageAndManifest) {
  EXPECT_NE(wait_for(spawn({"only-a-socket"})), 0);
  // Without arguments the program writes its manifest beside itself.
  fs::path manifest = fs::path(EXE).parent_path() / "sevenwell.toml";
  fs::remove(manifest);
  EXPECT_EQ(wait_for(spawn({})), 0);
  std::string text = read_file(manifest);
  EXPECT_NE(text.find("version = \"1.5.5\""), std::string::npos);
  EXPECT_NE(text.find("supports_encrypt_names = true"), std::string::npos);
}

}  // namespace
