// Standard-error capture and closing, on real pipes and real processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <plugin_host/host_log.hpp>
#include <plugin_host/plugin_connection.hpp>
#include <plugin_protocol/wire.hpp>
#include <testkit/testkit.hpp>

using namespace plugin_host;

namespace {

// Collects what is logged while it lives. The sink runs on whichever thread logs, hence the mutex.
// It is set for the whole process and captures `this`, so the destructor has to take it out again,
// and two recorders must not live at the same time.
struct LogRecorder {
  std::mutex mutex;
  std::vector<HostLogEvent> events;
  LogRecorder() {
    set_host_log_sink([this](const HostLogEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    });
  }
  ~LogRecorder() { set_host_log_sink({}); }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : events)
      out.push_back(e.message);
    return out;
  }
};

// Sends `output` through a real pipe and returns the lines logged for it. The reader runs on its
// own thread because a pipe holds a limited amount: a long text written before anyone reads would
// block. Closing the write end gives the reader its end of file, without which join() would wait
// for ever.
std::vector<std::string> pump(const std::string& output, std::vector<std::string> secrets = {}) {
  LogRecorder rec;
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread reader([&] { pump_plugin_stderr("tp", p[0], secrets); });
  EXPECT_EQ(::write(p[1], output.data(), output.size()), static_cast<ssize_t>(output.size()));
  ::close(p[1]);
  reader.join();
  // The reader has been joined, so nothing adds events any more and they can be read without the
  // lock.
  for (auto& e : rec.events)
    EXPECT_EQ(e.fields, (LogFields{{"plugin", "tp"}}));
  return rec.messages();
}

TEST(PluginStderr, LinesAreCutTrimmedAndCleaned) {
  // White space at the end of a line is trimmed, the blank line is dropped, and the last line
  // counts although no line feed ends it.
  EXPECT_EQ(pump("first  \r\n\nlast"), (std::vector<std::string>{"first", "last"}));
  // A line is cut every 8192 bytes: 20,000 = 8192 + 8192 + 3616, which makes three messages.
  const auto long_line = pump(std::string(20'000, 'x'));
  ASSERT_EQ(long_line.size(), 3u);
  EXPECT_EQ(long_line[0].size(), 8192u);
  EXPECT_EQ(long_line[2].size(), 3616u);
  // The secret is replaced within the line. The escape character and the invalid byte 0xFF each
  // become U+FFFD (EF BF BD), while the harmless "[2J" after the escape stays.
  EXPECT_EQ(pump("user s3cret logged in\x1b[2J\xFF\n", {"s3cret"}),
            std::vector<std::string>{"user [redacted] logged in\xEF\xBF\xBD[2J\xEF\xBF\xBD"});
}

TEST(PluginStderr, BudgetEndsInOneNoticeAndNeverBlocksTheWriter) {
  LogRecorder rec;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread reader([&] { pump_plugin_stderr("tp", p[0]); });
  // With its line feed 1000 bytes, so the loop writes 3,000,000 bytes. That is far more than a
  // pipe holds: the writes can finish only if the reader keeps draining after it has stopped
  // logging.
  const std::string line(999, 'y');
  for (int i = 0; i < 3000; ++i) {  // about 3 MiB
    ASSERT_EQ(::write(p[1], (line + "\n").data(), 1000), 1000);
  }
  ::close(p[1]);
  reader.join();
  const auto messages = rec.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "further plugin output suppressed"), 1);
  // The count fits 999 bytes per line, without the line feed: 1049 lines make 1,047,951 bytes,
  // still below the budget, and 1050 make 1,048,950. The extra message is the notice.
  EXPECT_EQ(messages.size(), 1050u + 1u);  // 1,048,576 bytes reached within line 1050
  EXPECT_EQ(messages.back(), "further plugin output suppressed");
}

TEST(PluginStderr, TruncationKeepsCharactersWhole) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const std::string e = "\u2026";
  // The limit counts bytes, and the ellipsis comes on top of it. In the third case the two-byte
  // letter would take up bytes 256 and 257, so the cut moves back to 255 and drops the letter
  // whole.
  const Case cases[] = {
      {std::string(256, 'a'), 256, std::string(256, 'a')},
      {std::string(257, 'a'), 256, std::string(256, 'a') + e},
      {std::string(255, 'a') + "\u00e9", 256, std::string(255, 'a') + e},
      {"", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(truncate_with_ellipsis(c.in, c.limit), c.out);
  // The label is the last part of the path, made valid UTF-8. "/" has no last part and stands for
  // itself.
  EXPECT_EQ(plugin_label("/opt/plugins/zip\xFFwell"), "zip\xEF\xBF\xBDwell");
  EXPECT_EQ(plugin_label("/"), "/");
}

TEST(ClosePlugin, ProcessIsGoneAfterTheCloseWhetherItExitsOrNot) {
  // "" exits when its socket closes; ignore-close must be killed after the grace time.
  for (const std::string mode : {"", "ignore-close"}) {
    const testkit::TempDir tmp("ph-close");
    const std::string dir = tmp.path().string();
    if (!mode.empty()) std::ofstream(dir + "/.testplug-mode") << mode << "\n";
    // Process id and mode keep the name apart from parallel test runs and from the other round of
    // this loop.
    const std::string name = "ph-close-test-" + std::to_string(::getpid()) + mode;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name starts after a leading zero byte, which makes it an abstract socket: no file is
    // created and none has to be removed. The length given to bind() counts that zero byte and the
    // name, not the whole of sun_path.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(sizeof(addr.sun_family) + 1 + name.size())),
              0);
    ASSERT_EQ(::listen(listener, 1), 0);
    auto child = plugin_protocol::spawn_child(
        {std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug", {name, dir}, false});
    ASSERT_TRUE(child);
    const int stream = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_TRUE(plugin_protocol::read_plugin_message(stream));  // the Hello
    // Copied beforehand, because the connection is handed to close_plugin and the checks below
    // still need the number.
    const pid_t pid = child->pid;
    close_plugin(PluginConnection(*child, stream), std::chrono::milliseconds(300));
    // Signal 0 delivers nothing and just asks whether the process exists. A zombie would still be
    // found, so ESRCH shows that close_plugin has also waited for the child.
    EXPECT_EQ(::kill(pid, 0), -1) << mode;
    EXPECT_EQ(errno, ESRCH) << mode;
  }
}

}  // namespace
