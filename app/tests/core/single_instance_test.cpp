/*
 * Checks how launches of the program agree on one primary over a Unix socket, and how the path and
 * the line messages they use are formed. Launches are forked processes, mostly started through
 * spawn, which report by exit status and by a log file that the parent reads after waiting for
 * them. A launch that gets Listening from the guard stores its listener before it builds an
 * InstanceServer; one that gets Exit has found another instance. Marker files such as "ready" tell
 * the parent when a child has reached a certain point.
 */
#include "single_instance/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "runtime/logging.hpp"
#include "test_env.hpp"

using namespace plimbar;
using namespace plimbar::single_instance;
using plimbar::testing::file_text;
using plimbar::testing::TempDir;

namespace {

// A forked process whose log lines land in `log_file`; `body` returns the exit status.
template <class F>
pid_t spawn(const std::filesystem::path& log_file, F body) {
  // Everything the child does stays inside the branch for pid 0, and only the parent gets to the
  // return. The child works on copies of the captured variables, so results have to travel through
  // files or the exit status.
  pid_t pid = fork();
  if (pid == 0) {
    // Lines are gathered in memory while the body runs. The inner block destroys the logging guard
    // before the text is read. A child that is killed never gets that far and leaves no log file.
    auto out = std::make_shared<std::ostringstream>();
    int status = 1;
    {
      runtime::LogSettings s;
      s.level_text = "debug";
      s.console = false;
      s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
      auto guard = runtime::install_logging(s);
      status = body();
    }
    // The temporary stream is closed at the end of this statement, so the log is on disk before
    // _exit, which flushes nothing. _exit also keeps the child from going back into the test
    // runner and running the remaining tests.
    std::ofstream(log_file) << out->str();
    _exit(status);
  }
  return pid;
}

// A death by signal becomes 128 plus its number, so SIGKILL gives 137. It cannot be mistaken for
// the small status values the bodies return.
int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Feeds `bytes` to a reader through a socket pair, then closes the writing end.
plimbar::expected<InstanceMessage, std::string> read_from(const std::string& bytes) {
  int sv[2];
  // The bytes are written before anyone reads, so they have to fit into the socket's buffer; the
  // longest case is 107 bytes. Closing the writing end then gives the reader an end of stream
  // after the last byte, which "OK" without a line feed and the empty input rely on.
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  (void)!write(sv[1], bytes.data(), bytes.size());
  close(sv[1]);
  InstanceLineReader r(sv[0]);
  auto m = r.read_message();
  close(sv[0]);
  return m;
}

// Waits for at most 500 times 10 ms, about 5 s, and then returns without an error. If the file
// never came, the checks that follow have to show it.
void wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 500 && !std::filesystem::exists(p); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

TEST(SingleInstance, SocketPathRules) {
  runtime::ProductDirs dirs;
  dirs.data_dir = "/home/u/.local/share/plimbar";
  EXPECT_EQ(instance_socket_path_for(dirs, "/tmp", 1000),
            std::filesystem::path("/home/u/.local/share/plimbar/instance.sock"));
  // "/r/instance.sock" has 16 bytes, so 83 times "x" is added and the full path has exactly 99
  // bytes, the longest that is still accepted.
  std::string base = "/r" + std::string(99 - std::string("/r/instance.sock").size(), 'x');
  dirs.runtime_dir = base;
  auto exact = instance_socket_path_for(dirs, "/tmp", 1000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->native().size(), 99u);
  dirs.runtime_dir = base + "y";  // 100 bytes: the shared temporary folder, named per user
  EXPECT_EQ(instance_socket_path_for(dirs, "/tmp", 1000),
            std::filesystem::path("/tmp/plimbar-instance-1000.sock"));
  // The runtime path is still too long, and the fallback is as well: 91 bytes of folder plus 27
  // for "/plimbar-instance-1000.sock" make 118. No path is left to use.
  EXPECT_EQ(instance_socket_path_for(dirs, "/" + std::string(90, 't'), 1000), std::nullopt);
  EXPECT_EQ(instance_socket_path_for(std::nullopt, "/tmp", 1000), std::nullopt);
}

TEST(SingleInstance, LineCodec) {
  using K = InstanceMessage::Kind;
  EXPECT_EQ(format_instance_message({K::Hello, 12}), "HELLO 12\n");
  EXPECT_EQ(format_instance_message({K::Focus, 7}), "FOCUS 7\n");
  EXPECT_EQ(format_instance_message({K::Ok, 0}), "OK\n");
  EXPECT_EQ(instance_message_debug({K::Focus, 4242}), "Focus { pid: 4242 }");
  struct Case {
    std::string bytes;
    std::optional<InstanceMessage> message;
    const char* error;
  };
  // A number may have a plus sign and blanks around it, and 4294967295 is the largest one that
  // fits 32 bits, so one more is refused. Words are case-sensitive, and OK takes no number. Errors
  // quote the bad line with its control characters escaped.
  const Case cases[] = {
      {"HELLO  +7\t\n", InstanceMessage{K::Hello, 7}, ""},
      {"FOCUS 4294967295\n", InstanceMessage{K::Focus, 4294967295u}, ""},
      {"OK", InstanceMessage{K::Ok, 0}, ""},  // the last line may lack its line feed
      {"OK 1\n", std::nullopt, "bad message \"OK 1\\n\""},
      {"ok\n", std::nullopt, "bad message \"ok\\n\""},
      {"HELLO\n", std::nullopt, "bad message \"HELLO\\n\""},
      {"HELLO x\n", std::nullopt, "bad message"},
      {"HELLO 4294967296\n", std::nullopt, "bad message"},
      {"FOCUS 1 2\n", std::nullopt, "bad message"},
      {"\n", std::nullopt, "bad message \"\\n\""},
      {"\x01\r\n", std::nullopt, "bad message \"\\u{1}\\r\\n\""},
      {"", std::nullopt, "peer closed"},
      {"OK\xff\n", std::nullopt, "stream did not contain valid UTF-8"},
      {"HELLO " + std::string(100, '1') + "\n", std::nullopt, "bad message"},  // over 64 bytes
  };
  for (const auto& c : cases) {
    auto m = read_from(c.bytes);
    if (c.message) {
      EXPECT_EQ(m ? std::optional(*m) : std::nullopt, c.message) << c.bytes;
    } else {
      ASSERT_FALSE(m) << c.bytes;
      // Only the start is compared, so a case may give just the first words of the error.
      EXPECT_TRUE(m.error().starts_with(c.error)) << c.bytes << " -> " << m.error();
    }
  }
}

TEST(SingleInstance, SecondLaunchHandsOverAndExits) {
  TempDir dir;
  auto sock = dir.path() / "run" / "instance.sock";
  auto focused = dir.path() / "focused";
  pid_t primary = spawn(dir.path() / "primary.log", [&] {
    GuardOutcome g = single_instance_guard_at(sock);
    if (g.kind != GuardOutcome::Kind::Listening) return 2;
    // Has to come before the server is built, since the server receives only the focus function
    // and no listener.
    store_pending_listener(std::move(*g.listener));
    int focus_count = 0;
    // The answer says whether to go on serving: the first request gives 1 < 2 and continues, the
    // second gives 2 < 2 and ends the server. That is why exactly two launches follow.
    InstanceServer server([&] { return ++focus_count < 2; });
    if (!server.serving()) return 3;
    std::ofstream(dir.path() / "ready") << "";
    for (int i = 0; i < 1000 && server.serving(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(focused) << focus_count;
    return server.serving() ? 4 : 0;
  });
  // Without this wait one of the later launches could bind the socket first and become the primary
  // itself.
  wait_for_file(dir.path() / "ready");
  for (int i = 0; i < 2; ++i) {
    auto log = dir.path() / ("second" + std::to_string(i) + ".log");
    pid_t second = spawn(log, [&] {
      return single_instance_guard_at(sock).kind == GuardOutcome::Kind::Exit ? 0 : 5;
    });
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_NE(file_text(log).find("INFO plimbar::single_instance: another instance is running; "
                                  "asked it to focus primary_pid=" +
                                  std::to_string(primary)),
              std::string::npos)
        << file_text(log);
  }
  EXPECT_EQ(wait_exit(primary), 0) << file_text(dir.path() / "primary.log");
  EXPECT_EQ(file_text(focused), "2");
  std::string plog = file_text(dir.path() / "primary.log");
  EXPECT_NE(plog.find("DEBUG plimbar::single_instance: single-instance listener active path=" +
                      sock.string()),
            std::string::npos)
      << plog;
  EXPECT_NE(plog.find("another launch asked for focus client_pid="), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(sock));  // the listener removed its file when it ended
}

TEST(SingleInstance, StaleSocketIsReclaimed) {
  TempDir dir;
  auto sock = dir.path() / "instance.sock";
  // A socket file whose process died: bound, then closed without removing the file.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the file stays with nobody behind it
  // The file exists but nobody listens behind it, so the connection is refused. This is the state
  // in which the next launch may take the path over.
  EXPECT_EQ(probe_instance_socket(sock).kind, InstanceProbe::Kind::Refused);

  pid_t launch = spawn(dir.path() / "launch.log", [&] {
    return single_instance_guard_at(sock).kind == GuardOutcome::Kind::Listening ? 0 : 6;
  });
  EXPECT_EQ(wait_exit(launch), 0);
  EXPECT_NE(file_text(dir.path() / "launch.log")
                .find("INFO plimbar::single_instance: reclaiming stale single-instance socket "
                      "path=" +
                      sock.string()),
            std::string::npos);
}

TEST(SingleInstance, MutePrimaryCostsTwoSecondsThenExit) {
  TempDir dir;
  auto sock = dir.path() / "instance.sock";
  pid_t mute = spawn(dir.path() / "mute.log", [&] {
    // The kernel completes connections to a listening socket even if nobody accepts them, so the
    // second launch connects and then waits in vain for an answer.
    GuardOutcome g = single_instance_guard_at(sock);  // listens, never accepts
    if (g.kind != GuardOutcome::Kind::Listening) return 2;
    std::ofstream(dir.path() / "ready") << "";
    pause();
    return 0;
  });
  wait_for_file(dir.path() / "ready");
  auto started = std::chrono::steady_clock::now();
  pid_t second = spawn(dir.path() / "second.log", [&] {
    return single_instance_guard_at(sock).kind == GuardOutcome::Kind::Exit ? 0 : 5;
  });
  EXPECT_EQ(wait_exit(second), 0);
  auto took = std::chrono::steady_clock::now() - started;
  // The child sits in pause() and would never end by itself, so it has to be killed before it can
  // be waited for.
  kill(mute, SIGKILL);
  wait_exit(mute);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_NE(file_text(dir.path() / "second.log")
                .find("WARN plimbar::single_instance: single-instance handshake failed; exiting "
                      "anyway error="),
            std::string::npos)
      << file_text(dir.path() / "second.log");
}

TEST(SingleInstance, RacingLaunchesElectOnePrimary) {
  TempDir dir;
  auto sock = dir.path() / "instance.sock";
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) {
    pids.push_back(spawn(dir.path() / ("l" + std::to_string(i) + ".log"), [&] {
      GuardOutcome g = single_instance_guard_at(sock);
      if (g.kind == GuardOutcome::Kind::Exit) return 10;
      if (g.kind != GuardOutcome::Kind::Listening) return 11;
      store_pending_listener(std::move(*g.listener));
      InstanceServer server([] { return true; });
      // The winner holds the socket for a second, so that slower launches still find it. If it
      // left at once, one of them could become a second primary and also return 20.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return 20;
    }));
  }
  int primaries = 0, exits = 0;
  for (pid_t p : pids) {
    int code = wait_exit(p);
    primaries += code == 20;
    exits += code == 10;
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(exits, 3);
}

TEST(SingleInstance, PeerOfAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  TempDir dir;
  // The child gives up root before it binds, so the folder has to let any user create the socket
  // file in it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  auto sock = dir.path() / "instance.sock";
  pid_t other = fork();
  if (other == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(7);
    auto l = bind_instance_socket(sock);
    if (!l) _exit(8);
    pause();
    _exit(0);
  }
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  InstanceProbe probe = probe_instance_socket(sock);
  kill(other, SIGKILL);
  wait_exit(other);
  // The result has to be Failed and not Refused: a listener of another user is alive, so its
  // socket must not be treated like a stale one.
  EXPECT_EQ(probe.kind, InstanceProbe::Kind::Failed);
  EXPECT_NE(probe.error.find("Permission denied"), std::string::npos) << probe.error;
}
