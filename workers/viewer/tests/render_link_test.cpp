// The preview plugin link against testpreview as a real child process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include <plugin_protocol/img_container.hpp>
#include <plugin_protocol/shared_memory.hpp>
#include <testpreview/pattern.hpp>

#include "render_link.hpp"
#include "test_dir.hpp"

namespace plimbar::viewer {
namespace {

namespace fs = std::filesystem;
namespace pp = plugin_protocol;
using namespace std::chrono_literals;

using testkit::write_file;

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Segments in the system whose name starts with `prefix`.
std::vector<std::string> segments_named(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/dev/shm"))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
  return out;
}

std::string own_prefix() {
  return "pb-ro-" + std::to_string(::getpid()) + "-";
}

// Sets an environment variable for the children started while it lives.
using testkit::ScopedEnv;

RenderLinkOptions quick() {
  RenderLinkOptions o;
  o.connect_deadline = 400ms;
  o.io_timeout = 2000ms;
  return o;
}

TEST(RenderLink, StartAndHandshakeFailures) {
  TestDir dir;
  const fs::path file = dir.path() / "a.tpv";
  write_file(file, "bitmap 4 4\n");
  auto missing = connect_viewer_plugin("/nonexistent/renderer", file.string(), quick());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("spawn /nonexistent/renderer: ")) << missing.error();

  struct Case {
    const char* mode;
    std::string error;
  };
  const Case cases[] = {
      {"never-connect", "viewer plugin did not connect within 400ms"},
      {"exit-early", "viewer plugin did not connect within 400ms"},
      {"protocol2", "plugin version mismatch: plugin=2 host=1"},
      {"progress-first", "plugin did not send a handshake"},
      {"silent", "handshake read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("TESTPREVIEW_MODE", c.mode);
    auto r = connect_viewer_plugin(TESTPREVIEW_EXE, file.string(), quick());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  for (const auto& [path, error] : {std::pair<std::string, std::string>{"", "empty path"},
                                    {"/tmp/\xff.tpv", "non-UTF-8 path: /tmp/\xff.tpv"}}) {
    auto r = connect_viewer_plugin(TESTPREVIEW_EXE, path, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_TRUE(segments_named(own_prefix()).empty());
  EXPECT_TRUE(live_render_segments().empty());
}

TEST(RenderLink, ReplyErrorsAndMisbehaviour) {
  TestDir dir;
  const fs::path file = dir.path() / "a.tpv";
  struct Case {
    std::string first_line;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"progress foreign-id bitmap 4 4", ""},
      {"error 5 render_region not supported", "plugin error: render_region not supported"},
      {"exit bitmap 4 4", "plugin closed the connection"},
      {"stall bitmap 4 4", "read response: "},
      {"wrong-reply bitmap 4 4", "unexpected response from plugin"},
      {"hello-again bitmap 4 4", "unexpected message from plugin"},
      {"overlong bitmap 4 4", "plugin reported 33554433 bytes for a segment of 33554432 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    write_file(file, c.first_line + "\n");
    auto r = connect_viewer_plugin(TESTPREVIEW_EXE, file.string(), quick());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      auto img = pp::read_img_container(
          std::span(reinterpret_cast<const std::uint8_t*>(r->bytes->data()), r->bytes->size()));
      ASSERT_TRUE(img);
      EXPECT_EQ(img->entries.at(0).width, 4u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    EXPECT_TRUE(segments_named(own_prefix()).empty());
  }
  // A text reply comes back as bytes.
  write_file(file, "text\nhello there");
  auto text = connect_viewer_plugin(TESTPREVIEW_EXE, file.string(), quick());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text->bytes, "hello there");
}

TEST(RenderLink, RequestNumbersAndSegmentNames) {
  TestDir dir;
  const fs::path file = dir.path() / "a.tpv";
  const fs::path log = dir.path() / "requests.log";
  write_file(file, "levels 8 100x100 1000x1000 40000x30000 5x5!\n");
  ScopedEnv logging("TESTPREVIEW_LOG", log.string());
  const std::uint64_t n = next_link_number();
  auto r = connect_viewer_plugin(TESTPREVIEW_EXE, file.string(), quick());
  ASSERT_TRUE(r) << r.error();
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(n);
  EXPECT_EQ(r->session->id, id);
  auto level = request_level(r->session, 1);
  ASSERT_TRUE(level) << level.error();
  auto empty = request_region(r->session, 2, 0, 0, 0, 10);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "empty region");
  auto region = request_region(r->session, 2, 39936, 29952, 64, 48);
  ASSERT_TRUE(region) << region.error();
  auto failing = request_level(r->session, 3);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "plugin error: level 3 fails on request");
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "render 1 pb-ro-" + id + "-1 33554432 " + file.string());
  EXPECT_EQ(lines[1], "level 2 pb-ro-" + id + "-2 33554432 1");
  EXPECT_EQ(lines[2], "region 3 pb-ro-" + id + "-3 33554432 2 39936 29952 64 48");
  EXPECT_EQ(lines[3], "level 4 pb-ro-" + id + "-4 33554432 3");
  EXPECT_TRUE(segments_named(own_prefix()).empty());
  // Dropping the last reference ends the plugin.
  const pid_t pid = r->session->child.pid;
  r = std::unexpected(std::string("dropped"));
  EXPECT_NE(::kill(pid, 0), 0);
}

// Pixels of a one-entry result that differ from level `level` of the pattern (all of them when
// the result is no container).
std::size_t wrong_pixels(const SharedBytes& bytes, std::uint32_t level) {
  auto c = plugin_protocol::read_img_container(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!c || c->entries.size() != 1) return std::numeric_limits<std::size_t>::max();
  const auto& e = c->entries[0];
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < e.height; ++y)
    for (std::uint32_t x = 0; x < e.width; ++x) {
      const auto want = testpreview::pixel(level, x, y);
      wrong +=
          std::memcmp(e.pixels.data() + (std::size_t{y} * e.width + x) * 4, want.data(), 4) != 0;
    }
  return wrong;
}

// A level comes out of its segment with the plugin's pixels, whether it is small or just under
// the 32 MiB segment (the large result is read into a buffer of its own).
TEST(RenderLink, LevelsArriveWithThePluginsPixels) {
  TestDir dir;
  const fs::path file = dir.path() / "a.tpv";
  write_file(file, "levels 0 16x16 300x200 2896x2896\n");
  auto r = connect_viewer_plugin(TESTPREVIEW_EXE, file.string(), quick());
  ASSERT_TRUE(r) << r.error();
  for (const std::uint32_t level : {0u, 1u, 2u}) {
    auto bytes = request_level(r->session, level);
    ASSERT_TRUE(bytes) << bytes.error();
    auto c = plugin_protocol::read_img_container(
        std::span(reinterpret_cast<const std::uint8_t*>((*bytes)->data()), (*bytes)->size()));
    ASSERT_TRUE(c) << level;
    ASSERT_EQ(c->entries.size(), 1u);
    const auto& e = c->entries[0];
    ASSERT_EQ(e.pixels.size(), std::size_t{e.width} * e.height * 4) << level;
    EXPECT_EQ(wrong_pixels(*bytes, level), 0u)
        << "level " << level << " " << e.width << "x" << e.height;
  }
  EXPECT_TRUE(segments_named(own_prefix()).empty());
}

// A large result's memory is filled again for a later one only once no caller holds it.
TEST(RenderLink, LargeResultsHeldByTheCallerStayAsTheyArrived) {
  TestDir dir;
  const fs::path file = dir.path() / "a.tpv";
  // Two levels of about 4 MiB each, either of which fits the other's memory.
  write_file(file, "levels 0 16x16 1000x1000 1020x1000\n");
  auto r = connect_viewer_plugin(TESTPREVIEW_EXE, file.string(), quick());
  ASSERT_TRUE(r) << r.error();
  auto first = request_level(r->session, 1);
  ASSERT_TRUE(first) << first.error();
  auto second = request_level(r->session, 2);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(wrong_pixels(*first, 1), 0u);
  EXPECT_EQ(wrong_pixels(*second, 2), 0u);
  // Once both are let go, the last one's memory takes the next result.
  const char* last = (*second)->data();
  first = std::unexpected(std::string("dropped"));
  second = std::unexpected(std::string("dropped"));
  auto again = request_level(r->session, 1);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->data(), last);
  EXPECT_EQ(wrong_pixels(*again, 1), 0u);
  EXPECT_TRUE(segments_named(own_prefix()).empty());
}

// Descriptors of this process that still refer to one of its output segments.
std::size_t open_segment_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("/dev/shm/" + own_prefix())) ++n;
  }
  return n;
}

// Each exchange removes its segment's name before it returns, and the segment's memory goes
// soon after: no descriptor of it stays open, however quickly the requests follow each other.
TEST(RenderLink, NoSegmentStaysOpenAfterItsExchange) {
  TestDir dir;
  const fs::path file = dir.path() / "a.tpv";
  write_file(file, "levels 0 16x16 2896x2896 1000x1000\n");
  auto r = connect_viewer_plugin(TESTPREVIEW_EXE, file.string(), quick());
  ASSERT_TRUE(r) << r.error();
  for (const std::uint32_t level : {1u, 2u, 1u, 0u, 2u}) {
    auto bytes = request_level(r->session, level);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(segments_named(own_prefix()).empty());
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (open_segment_descriptors() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(open_segment_descriptors(), 0u);
}

// Connects to an abstract name as soon as it exists; keeps the connection.
int connect_abstract(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(sizeof(addr.sun_family) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  ::close(fd);
  return -1;
}

TEST(RenderLink, AStrangerConnectingFirstIsTurnedAway) {
  TestDir dir;
  const fs::path file = dir.path() / "a.tpv";
  write_file(file, "bitmap 8 8\n");
  const std::string name =
      "pb-rv-" + std::to_string(::getpid()) + "-" + std::to_string(next_link_number());
  std::atomic<int> stranger{-1};
  std::thread t([&] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      const int fd = connect_abstract(name);
      if (fd >= 0) {
        stranger = fd;
        // A Hello of its own, as a plugin would send it.
        (void)pp::write_message(fd, pp::Hello{pp::PROTOCOL_VERSION, "stranger"});
        return;
      }
      std::this_thread::yield();
    }
  });
  auto r = connect_viewer_plugin(TESTPREVIEW_EXE, file.string(), quick());
  t.join();
  ASSERT_TRUE(r) << r.error();
  ASSERT_GE(stranger.load(), 0) << "the stranger never got to connect";
  // Its connection was closed without a word (reset, since its Hello was never read).
  char c = 0;
  const ssize_t n = ::read(stranger, &c, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  ::close(stranger);
}

TEST(RenderLink, SegmentsOfGoneViewersAreRemovedAndTheWatchdogLeavesNone) {
  // A segment of a viewer that no longer runs, and one of this live process.
  pid_t gone = ::fork();
  if (gone == 0) std::_Exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = "pb-ro-" + std::to_string(gone) + "-0-1";
  const std::string live = own_prefix() + "999-1";
  ASSERT_TRUE(pp::SharedMemory::create(stale, 16));
  ASSERT_TRUE(pp::SharedMemory::create(live, 16));
  EXPECT_GE(remove_stale_render_segments(), 1u);
  EXPECT_TRUE(segments_named(stale).empty());
  EXPECT_EQ(segments_named(live).size(), 1u);
  (void)pp::SharedMemory::unlink(live);

  // A viewer whose standard input ends while its plugin stalls mid-render.
  TestDir dir;
  const fs::path file = dir.path() / "a.tpv";
  write_file(file, "stall bitmap 4 4\n");
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), QString::fromStdString(dir.path().string()));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(VIEWER_BIN), {QStringLiteral("--plugin"), QStringLiteral(TESTPREVIEW_EXE),
                                       QString::fromStdString(file.string())});
  ASSERT_TRUE(p.waitForStarted());
  const std::string prefix = "pb-ro-" + std::to_string(p.processId()) + "-";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (segments_named(prefix).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(segments_named(prefix).size(), 1u);
  p.closeWriteChannel();
  ASSERT_TRUE(p.waitForFinished(10'000));
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_TRUE(segments_named(prefix).empty());
}

}  // namespace
}  // namespace plimbar::viewer
