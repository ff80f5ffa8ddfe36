// The render service of preview plugins, through the real test plugin as a child process and,
// for what that plugin cannot show, through the handler in this process.
#include "plugin_protocol/render_service.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "plugin_protocol/img_container.hpp"
#include "plugin_protocol/shared_memory.hpp"
#include "plugin_testhost/test_host.hpp"
#include "testkit/testkit.hpp"
#include "testpreview/pattern.hpp"

namespace pp = plugin_protocol;
namespace fs = std::filesystem;
using plugin_testhost::TestHost;

namespace {

// 32 * 1024 * 1024. The expected messages and log lines below spell out the same number, which is
// also the capacity they show when host.render is given none.
constexpr std::uint64_t MIB32 = 33'554'432;

// Gives each test a folder of its own and short calls to the plugin. A broken exchange throws,
// which googletest reports as a failed test, while an error reply from the plugin is an ordinary
// result and comes back in the Rendering.
class RenderService : public ::testing::Test {
 protected:
  // Runs after the test body, when a host held in a local variable is already gone. The prefixes
  // carry this process's id, so segments of test programs running side by side do not count. A
  // test that creates segments itself has to unlink them before it ends.
  void TearDown() override {
    // Every exchange removes its segments, whatever the answer was.
    EXPECT_THAT(plugin_testhost::segments_named("pb-ro-" + std::to_string(::getpid()) + "-"),
                ::testing::IsEmpty());
    EXPECT_THAT(plugin_testhost::segments_named("pb-in-" + std::to_string(::getpid()) + "-"),
                ::testing::IsEmpty());
  }

  // The stream is a temporary and is closed at the end of its statement, so the contents are
  // written out before the path goes to the plugin. A second call with the same name replaces the
  // file.
  std::string file(const std::string& name, const std::string& contents) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  // Throws when the plugin does not start. Tests that expect a failed start therefore call
  // TestHost::start themselves.
  static TestHost start(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto host = TestHost::start(TESTPREVIEW_EXE, {}, {}, timeout);
    if (!host) throw std::runtime_error(host.error());
    return std::move(*host);
  }

  // Sends the file by path, with no input segment. The output segment is left empty in the request
  // because the host makes one for each exchange and returns its name and contents.
  static TestHost::Rendering render(TestHost& host, const std::string& path,
                                    std::uint64_t capacity = MIB32) {
    auto r = host.render(pp::op::Render{"", 0, "", 0, path}, capacity);
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }

  // The index refers to the levels of the last successful render on this host, so a render must
  // come first.
  static TestHost::Rendering level(TestHost& host, std::uint32_t index) {
    auto r = host.render(pp::op::RenderLevel{index, "", 0});
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }

  // x and y are counted in pixels of the level named by index, not of the largest level.
  static TestHost::Rendering region(TestHost& host, std::uint32_t index, std::uint32_t x,
                                    std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    auto r = host.render(pp::op::RenderRegion{index, x, y, w, h, "", 0});
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }

  static pp::reply::Error error(const TestHost::Rendering& r) {
    return plugin_testhost::error_of(r.reply);
  }

  // UINT64_MAX stands for a reply that is not Rendered, so an error can't match an expected length
  // by chance.
  static std::uint64_t rendered(const TestHost::Rendering& r) {
    auto* got = std::get_if<pp::reply::Rendered>(&r.reply);
    return got == nullptr ? UINT64_MAX : got->length;
  }

  // True when `entry` shows the test pattern of entry `index` from (x0, y0) on.
  static bool shows_pattern(const pp::ImgEntry& entry, std::uint32_t index, std::uint32_t x0 = 0,
                            std::uint32_t y0 = 0) {
    // Pixels are stored row by row with four bytes each. In a picture 300 wide, pixel (2, 1)
    // starts at (1 * 300 + 2) * 4 = 1208. An entry without pixels returns true, so the sizes need
    // checks of their own.
    for (std::uint32_t y = 0; y < entry.height; ++y)
      for (std::uint32_t x = 0; x < entry.width; ++x) {
        const auto want = testpreview::pixel(index, x0 + x, y0 + y);
        if (std::memcmp(&entry.pixels[(std::size_t{y} * entry.width + x) * 4], want.data(), 4) != 0)
          return false;
      }
    return true;
  }

  // Has to stay above dir_: members are initialised in the order of declaration, and dir_ takes
  // its value from this one.
  testkit::TempDir tmp_{"plimbar-render"};
  const fs::path dir_ = tmp_.path();
  testkit::ScopedEnv env_;  // TESTPREVIEW_MODE, put back afterwards
};

TEST_F(RenderService, SaysHelloAndRendersABitmapIntoTheSegment) {
  auto host = start();
  EXPECT_EQ(host.hello().id, "testpreview");
  EXPECT_EQ(host.hello().version, 1u);

  auto r = render(host, file("a.tpv", "bitmap 300 2 channels=3 bits=24\n"));
  EXPECT_EQ(r.segment, "pb-ro-" + host.link_id() + "-1");
  // The container adds 31 bytes around one bitmap, and each pixel takes four bytes even though the
  // file says channels=3: 31 + 2400 = 2431. The channel and bit counts are only carried along as
  // information.
  ASSERT_EQ(rendered(r), 31u + 300 * 2 * 4) << error(r).message;
  auto c = pp::read_img_container(r.bytes);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flags, 0);
  EXPECT_EQ(c->channels, 3);
  EXPECT_EQ(c->bits, 24);
  ASSERT_EQ(c->entries.size(), 1u);
  EXPECT_TRUE(shows_pattern(c->entries[0], 0));

  auto frames = render(host, file("f.tpv", "frames 10x40:100 30x20:250"));
  // The host numbers its output segments per exchange, so the second render gets a new name ending
  // in 2.
  EXPECT_EQ(frames.segment, "pb-ro-" + host.link_id() + "-2");
  auto anim = pp::read_img_container(frames.bytes);
  ASSERT_TRUE(anim);
  EXPECT_EQ(anim->flags, pp::IMG_FLAG_ANIMATION);
  // The picture is as large as the widest and the tallest frame need: width 30 comes from the
  // second frame and height 40 from the first.
  EXPECT_EQ(anim->width, 30u);
  EXPECT_EQ(anim->height, 40u);
  ASSERT_EQ(anim->entries.size(), 2u);
  // The number after the colon in the file travels as the value of its frame.
  EXPECT_EQ(anim->entries[1].value, 250u);
  EXPECT_TRUE(shows_pattern(anim->entries[1], 1));
}

TEST_F(RenderService, AnswersEveryFailureWithItsTextAndKeepsServing) {
  auto host = start();
  const std::string missing = (dir_ / "missing.tpv").string();
  const std::string folder = (dir_ / "folder").string();
  fs::create_directory(folder);
  const std::string fifo = (dir_ / "fifo.tpv").string();
  // Opening a FIFO that has no writer normally blocks. The plugin has to notice the file type, or
  // this case would run into the timeout.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    pp::Op op;
    pp::ErrorCode code;
    std::string text;
  };
  // The level request stays first because it needs a plugin that has rendered nothing yet. The
  // order of the others is free, since one plugin process answers them in turn.
  const std::vector<Case> cases = {
      {pp::op::RenderLevel{0, "", 0}, pp::ErrorCode::Other, "render_level before render"},
      {pp::op::Render{"", 0, "", 0, missing}, pp::ErrorCode::Other,
       "read " + missing + ": No such file or directory"},
      {pp::op::Render{"", 0, "", 0, folder}, pp::ErrorCode::Other,
       "read " + folder + ": Is a directory"},
      {pp::op::Render{"", 0, "", 0, fifo}, pp::ErrorCode::Other,
       "read " + fifo + ": not a regular file"},
      {pp::op::Render{"", 0, "", 0, ""}, pp::ErrorCode::Other,
       "open input segment: empty segment name"},
      {pp::op::Render{"pb-in-" + std::to_string(::getpid()) + "-gone", 9, "", 0, ""},
       pp::ErrorCode::Other, "open input segment: No such file or directory"},
      {pp::op::Render{"", 0, "", 0, file("e.tpv", "error 7 a password is needed")},
       pp::ErrorCode::Locked, "a password is needed"},
      {pp::op::Render{"", 0, "", 0, file("big.tpv", "bytes 41943040")}, pp::ErrorCode::TooLarge,
       "result of 41943040 bytes is larger than the output segment of 33554432 bytes"},
  };
  for (const auto& c : cases) {
    // No capacity is given here, so the host's default of 33554432 bytes appears in the message
    // about the 41943040 byte result.
    auto r = host.render(c.op);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(error(*r).code, c.code) << c.text;
    EXPECT_EQ(error(*r).message, c.text);
    // An error reply must not come with bytes that could be taken for a picture.
    EXPECT_TRUE(r->bytes.empty());
  }
  // The output segment is opened, never made, by the plugin.
  const std::string absent = "pb-ro-" + host.link_id() + "-absent";
  // host.call sends the operation as it stands, while host.render puts a segment of its own into
  // it. Only the former can name a segment that does not exist.
  auto r = host.call(pp::op::Render{"", 0, absent, MIB32, file("ok.tpv", "bitmap 1 1")});
  ASSERT_TRUE(r);
  EXPECT_EQ(plugin_testhost::error_of(*r).message,
            "open output segment: No such file or directory");
  // Shared memory objects appear under /dev/shm on Linux, so a segment made by the plugin would be
  // visible here.
  EXPECT_FALSE(fs::exists("/dev/shm/" + absent));

  // One pixel gives 31 + 4 = 35 bytes, from the same process that has just answered the failures
  // above.
  EXPECT_EQ(rendered(render(host, file("ok.tpv", "bitmap 1 1"))), 35u);
}

TEST_F(RenderService, RefusesOperationsOtherThanRenderAndGoesOnServing) {
  auto host = start();
  // These operations belong to plugins for folders and archives. Each must be answered with the
  // same refusal, not with an ended connection.
  const std::vector<pp::Op> foreign = {
      pp::op::ListDir{"/"},  pp::op::Caps{},        pp::op::Read{"/a", 10},
      pp::op::Stat{"/a"},    pp::op::Unlock{"pw"},  pp::op::Pack{},
      pp::op::ReadStream{1}, pp::op::StatTree{"/"}, pp::op::Write{"/a", {1}},
  };
  for (const auto& op : foreign) {
    auto r = host.call(op);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(plugin_testhost::error_of(*r),
              (pp::reply::Error{pp::ErrorCode::Unsupported, std::string(pp::ONLY_RENDER_TEXT)}));
  }
  EXPECT_EQ(rendered(render(host, file("a.tpv", "bitmap 2 2"))), 31u + 16);
}

TEST_F(RenderService, ResultsLargerThanTheSegmentAreRefusedNotCut) {
  auto host = start();
  // 40 MiB into 32 MiB: code 6 with both sizes, and nothing written into the segment.
  const std::string segment = "pb-ro-" + host.link_id() + "-big";
  // The test creates this segment and keeps it mapped, so it can look at the contents after the
  // plugin has answered.
  auto out = pp::SharedMemory::create(segment, MIB32);
  ASSERT_TRUE(out);
  auto r = host.call(pp::op::Render{"", 0, segment, MIB32, file("big.tpv", "bytes 41943040")});
  ASSERT_TRUE(r);
  EXPECT_EQ(plugin_testhost::error_of(*r).code, pp::ErrorCode::TooLarge);
  // New shared memory reads as zeros, so the two checks, near the start and at the very end, would
  // notice a result that was written in part.
  EXPECT_EQ(out->bytes()[1], 0);
  EXPECT_EQ(out->bytes()[MIB32 - 1], 0);

  // 100 bytes: Rendered 100, and the rest of the segment keeps what it held.
  std::memset(out->bytes().data(), 0xAA, MIB32);
  r = host.call(pp::op::Render{"", 0, segment, MIB32, file("small.tpv", "bytes 100")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, pp::Reply{pp::reply::Rendered{100}});
  EXPECT_EQ(out->bytes()[99], 99);
  // Offset 100 is the first byte after the result and still holds the fill value.
  EXPECT_EQ(out->bytes()[100], 0xAA);
  // Frees the name, so that a smaller segment can be created under it.
  ASSERT_TRUE(pp::SharedMemory::unlink(segment));

  // The segment's own size bounds the result, not the capacity the request claims; the
  // plugin sees that size and refuses before drawing.
  auto small = pp::SharedMemory::create(segment, 1000);
  ASSERT_TRUE(small);
  // One byte more than the segment holds, although the request claims 32 MiB. The counterpart
  // below, with exactly 1000 bytes, is accepted.
  r = host.call(pp::op::Render{"", 0, segment, MIB32, file("b.tpv", "bytes 1001")});
  ASSERT_TRUE(r);
  EXPECT_EQ(plugin_testhost::error_of(*r).message,
            "result of 1001 bytes is larger than the output segment of 1000 bytes");
  // 31 + 100 * 100 * 4 = 40031 bytes, the size named in the message.
  r = host.call(pp::op::Render{"", 0, segment, MIB32, file("c.tpv", "bitmap 100 100")});
  ASSERT_TRUE(r);
  EXPECT_EQ(
      plugin_testhost::error_of(*r),
      (pp::reply::Error{pp::ErrorCode::TooLarge,
                        "result of 40031 bytes is larger than the output segment of 1000 bytes"}));
  r = host.call(pp::op::Render{"", 0, segment, MIB32, file("d.tpv", "bytes 1000")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, pp::Reply{pp::reply::Rendered{1000}});
  ASSERT_TRUE(pp::SharedMemory::unlink(segment));
}

TEST_F(RenderService, ReadsAnInputSegmentUpToItsSize) {
  auto host = start();
  const std::string input = "pb-in-" + std::to_string(::getpid()) + "-1";
  // The first line is the command and the result is what follows it. The whole payload is 8 bytes
  // long, 5 of them for the line with its newline.
  const std::string payload = "text\nabc";
  auto in = pp::SharedMemory::create(input, payload.size());
  ASSERT_TRUE(in);
  std::memcpy(in->bytes().data(), payload.data(), payload.size());

  // The claimed length is cut to the 8 bytes the segment has, which leaves "abc" after the first
  // line.
  auto r = host.render(pp::op::Render{input, 100, "", 0, ""});  // longer than the segment
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.end()), "abc");
  // A length shorter than the segment is respected: 6 bytes are "text\na", which leaves "a".
  r = host.render(pp::op::Render{input, 6, "", 0, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.end()), "a");
  // The input segment belongs to the test and not to the host, so it is removed here, before
  // TearDown looks for leftovers.
  ASSERT_TRUE(pp::SharedMemory::unlink(input));
}

TEST_F(RenderService, MapsTheFileInsteadOfReadingItWhole) {
  auto host = start();
  // A 2 GiB file, sparse after its first line: read whole it would take 2 GiB of memory.
  const std::string path = file("huge.tpv", "bitmap 4 4\n");
  // The cast matters: 2 << 30 does not fit into an int. Growing the file writes no data, so the
  // test needs hardly any disk space.
  fs::resize_file(path, std::uintmax_t{2} << 30);
  EXPECT_EQ(rendered(render(host, path)), 31u + 64);
  // VmHWM is the highest resident memory the process ever had, in KiB, so memory already given
  // back still counts. The plugin must be running while this is read.
  std::ifstream status("/proc/" + std::to_string(host.pid()) + "/status");
  std::string line;
  std::uint64_t peak_kib = 0;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) peak_kib = std::stoull(line.substr(6));
  // Guards the check after it: without a VmHWM line the peak would stay 0 and pass the limit.
  EXPECT_GT(peak_kib, 0u);
  // 256 MiB, an eighth of the file size, leaves ample room for the program itself.
  EXPECT_LT(peak_kib, 256u * 1024);
}

TEST_F(RenderService, ServesLevelsAndRegionsOfTheLastRender) {
  auto host = start();
  // The "!" makes level 1 fail on request. The size in the container is that of the largest level,
  // 40000x30000, though it stands last in the file.
  auto table =
      render(host, file("l.tpv", "levels 2 904x678 452x339! 40000x30000 channels=3 bits=8"));
  auto c = pp::read_img_container(table.bytes);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flags, 6);
  EXPECT_EQ(c->width, 40000u);
  EXPECT_EQ(c->height, 30000u);
  EXPECT_EQ(c->channels, 3);
  ASSERT_EQ(c->entries.size(), 3u);

  auto l0 = level(host, 0);
  // A level is an exchange like a render and gets the next segment number.
  EXPECT_EQ(l0.segment, "pb-ro-" + host.link_id() + "-2");
  auto bitmap = pp::read_img_container(l0.bytes);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->entries[0].width, 904u);
  EXPECT_EQ(bitmap->bits, 8);
  EXPECT_TRUE(shows_pattern(bitmap->entries[0], 0));

  EXPECT_EQ(error(level(host, 1)),
            (pp::reply::Error{pp::ErrorCode::Other, "level 1 fails on request"}));
  // 40000 * 30000 * 4 is 4.8 billion bytes. That exceeds the segment and also 32 bits, so a size
  // computed in 32 bits would wrap to a wrong value.
  EXPECT_EQ(error(level(host, 2)).code, pp::ErrorCode::TooLarge);
  // The table has three levels, so 2 is the last valid index.
  EXPECT_EQ(error(level(host, 3)), (pp::reply::Error{pp::ErrorCode::NotFound, "no level 3"}));
  EXPECT_EQ(error(region(host, 0, 0, 0, 10, 10)),
            (pp::reply::Error{pp::ErrorCode::Unsupported, "render_region not supported"}));

  // With flag 8 the levels render in regions, in the coordinates of their level.
  render(host, file("r.tpv", "levels 12 40000x30000 20000x15000"));
  // 39000 + 1000 = 40000 and 29990 + 10 = 30000, so the region ends exactly at the lower right
  // corner and is still inside.
  auto part = region(host, 0, 39000, 29990, 1000, 10);
  auto piece = pp::read_img_container(part.bytes);
  ASSERT_TRUE(piece) << error(part).message;
  EXPECT_EQ(piece->entries[0].width, 1000u);
  // The pattern is compared from the region's own corner, which catches a region drawn as if it
  // began at (0, 0).
  EXPECT_TRUE(shows_pattern(piece->entries[0], 0, 39000, 29990));
  // Level 1 is 20000 wide, and 19999 + 2 = 20001 reaches one pixel too far.
  EXPECT_EQ(error(region(host, 1, 19999, 0, 2, 1)).message, "region outside level 1");
  EXPECT_EQ(error(region(host, 1, 0, 0, 0, 1)).message, "empty region");
}

TEST_F(RenderService, MisbehavesOnRequest) {
  auto host = start();
  // The word "progress" makes the plugin send one progress message before the result. The host
  // collects it and still returns the rendering.
  auto r = render(host, file("p.tpv", "progress bitmap 1 1"));
  EXPECT_EQ(rendered(r), 35u);
  EXPECT_EQ(host.progress().size(), 1u);

  auto foreign = host.render(pp::op::Render{"", 0, "", 0, file("f.tpv", "foreign-id text")});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "response with a foreign id");

  // The broken exchanges each use a host of their own or come last on theirs, since no further
  // request could rely on such a connection.
  auto other = start();
  // The short timeout is set only after the start, so a slow start does not fail the test and the
  // stalled request costs just 300 ms.
  other.set_timeout(std::chrono::milliseconds(300));
  auto stalled = other.render(pp::op::Render{"", 0, "", 0, file("s.tpv", "stall bitmap 1 1")});
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error(), ::testing::StartsWith("read failed"));
  ::kill(other.pid(), SIGKILL);

  auto third = start();
  auto gone = third.render(pp::op::Render{"", 0, "", 0, file("x.tpv", "exit")});
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error(), ::testing::StartsWith("plugin closed the connection"));
  // The connection ends without a reply, and the exit status 3 shows that the process ended by
  // itself and not by a signal.
  EXPECT_EQ(third.close_and_wait(), 3);
}

TEST_F(RenderService, LogsEveryRequestWithItsSegment) {
  const std::string log = (dir_ / "requests.log").string();
  // A child takes its environment over when it starts, so the variable is needed only during
  // start. The lambda's scope puts it back before the requests are sent.
  auto host = [&] {
    testkit::ScopedEnv logged("TESTPREVIEW_LOG", log);
    return start();
  }();
  const std::string path = file("l.tpv", "levels 12 8x8");
  render(host, path);
  level(host, 0);
  region(host, 0, 1, 2, 3, 4);
  // A refused operation is logged too, but only as "other" with its request id, because it has no
  // output segment.
  ASSERT_TRUE(host.call(pp::op::ListDir{"/"}));
  const std::string link = "pb-ro-" + host.link_id();
  // A line holds the kind, the request id, the segment and its capacity, followed by what was
  // asked for: the path, the level index, or the index with x, y, width and height. Requests and
  // segments both count from 1, so their numbers agree here.
  EXPECT_EQ(plugin_testhost::slurp(log), "render 1 " + link + "-1 33554432 " + path + "\n" +
                                             "level 2 " + link + "-2 33554432 0\n" + "region 3 " +
                                             link + "-3 33554432 0 1 2 3 4\n" + "other 4\n");
}

TEST_F(RenderService, BreaksTheHandshakeOnRequest) {
  // Must be set before the plugin starts, because the child gets the environment of that moment.
  env_.set("TESTPREVIEW_MODE", "protocol2");
  // The host accepts the other version and only reports it, which leaves the decision to its
  // caller.
  EXPECT_EQ(start().hello().version, 2u);

  env_.set("TESTPREVIEW_MODE", "progress-first");
  auto early = TestHost::start(TESTPREVIEW_EXE, {});
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error(), ::testing::StartsWith("no Hello"));

  env_.set("TESTPREVIEW_MODE", "never-connect");
  // The plugin never connects, so the test waits out the full timeout; 300 ms keeps that short.
  auto absent = TestHost::start(TESTPREVIEW_EXE, {}, {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error(), ::testing::StartsWith("plugin did not connect"));
}

TEST_F(RenderService, WritesItsManifestWithoutArguments) {
  // The manifest lands beside the executable; copy it so the build folder stays clean.
  const fs::path exe = dir_ / "testpreview";
  fs::copy_file(TESTPREVIEW_EXE, exe);
  // system returns 0 only if the program could be run and exited with status 0.
  ASSERT_EQ(std::system(exe.c_str()), 0);
  const std::string manifest = plugin_testhost::slurp(dir_ / "testpreview.toml");
  EXPECT_THAT(manifest, ::testing::HasSubstr("kind = \"viewer\""));
  EXPECT_THAT(manifest, ::testing::HasSubstr("version = \"0.1.0\""));
  EXPECT_THAT(manifest, ::testing::HasSubstr("extensions = [\"tpv\"]"));
}

// What the test plugin does not show: the answers of a plugin without level or region
// rendering and a render function that throws.
TEST(RenderServiceHandler, AnswersUnservedOperationsAndSurvivesFailingRenders) {
  // Only render is set. The handler has to notice the empty level and region functions and answer
  // for them instead of calling them.
  pp::PreviewProgram program;
  program.hello_id = "plain";
  // Throws for input that starts with "!" and otherwise returns the input unchanged, so one
  // function serves the failing and the working request.
  program.render = [](std::span<const std::uint8_t> input, std::uint64_t) -> pp::RenderOutcome {
    if (!input.empty() && input[0] == '!') throw std::runtime_error("decoder broke");
    return std::vector<std::uint8_t>(input.begin(), input.end());
  };
  auto handler = pp::make_preview_handler(program);
  const std::string out = "pb-ro-" + std::to_string(::getpid()) + "-handler-1";
  const std::string in = "pb-in-" + std::to_string(::getpid()) + "-handler-1";
  auto segment = pp::SharedMemory::create(out, 64);
  auto input = pp::SharedMemory::create(in, 3);
  ASSERT_TRUE(segment && input);
  std::memcpy(input->bytes().data(), "!ab", 3);
  const pp::ProgressSink sink{};

  // handle takes its operation by non-const reference, so each one is stored in a variable first.
  pp::Op op = pp::op::RenderLevel{0, out, 64};
  EXPECT_EQ(handler->handle(1, op, sink),
            pp::Reply(pp::reply::Error{pp::ErrorCode::Unsupported, "render_level not supported"}));
  op = pp::op::RenderRegion{0, 0, 0, 1, 1, out, 64};
  EXPECT_EQ(handler->handle(2, op, sink),
            pp::Reply(pp::reply::Error{pp::ErrorCode::Unsupported, "render_region not supported"}));
  // The exception must not leave the handler: its text becomes an Other reply, and the same
  // handler answers the next request.
  op = pp::op::Render{in, 3, out, 64, ""};
  EXPECT_EQ(handler->handle(3, op, sink),
            pp::Reply(pp::reply::Error{pp::ErrorCode::Other, "decoder broke"}));
  // New contents in the same segment: 3 bytes go through unchanged, so offset 2 of the output
  // holds "z".
  std::memcpy(input->bytes().data(), "xyz", 3);
  EXPECT_EQ(handler->handle(4, op, sink), pp::Reply(pp::reply::Rendered{3}));
  EXPECT_EQ(segment->bytes()[2], 'z');
  ASSERT_TRUE(pp::SharedMemory::unlink(out));
  ASSERT_TRUE(pp::SharedMemory::unlink(in));
}

// A drawn bitmap reaches the segment as the container of its rows, drawn band by band from the
// top (the last band shorter), and is refused whole when it does not fit; a drawing that throws
// fails the request like a failing render.
TEST(RenderServiceHandler, DrawsBitmapsIntoTheSegmentBandByBand) {
  // Depends on column, row and colour byte, so a shifted or swapped band gives other values. The
  // cast keeps the lowest 8 bits: x = 40, y = 1, c = 2 gives 295, stored as 39.
  const auto value = [](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<std::uint8_t>(x * 7 + y * 13 + c);
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;
  pp::PreviewProgram program;
  program.hello_id = "drawn";
  // Level 0 is the large picture, level 1 is a smaller one that is offered too little room, and
  // level 2 fails while drawing. The capacity argument is ignored, so the handler has to check the
  // size.
  program.render_level = [&](std::uint32_t level, std::uint64_t) -> pp::PreviewOutcome {
    const std::uint32_t width = level == 0 ? 1000 : 100, height = 300;
    // Returns the size and a drawing function, not the pixels. That function runs after this one
    // has returned, so it copies level and width, while bands lives on in the test.
    return pp::DrawnBitmap{
        width, height, 3, 24,
        [&, level, width](std::uint32_t first, std::uint32_t count, std::uint8_t* out) {
          if (level == 2) throw std::runtime_error("pen broke");
          bands.emplace_back(first, count);
          // y counts rows inside the band; adding first gives the row of the whole picture.
          for (std::uint32_t y = 0; y < count; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
              for (int c = 0; c < 4; ++c)
                *out++ = value(x, first + y, c);
        }};
  };
  auto handler = pp::make_preview_handler(program);
  const std::string out = "pb-ro-" + std::to_string(::getpid()) + "-drawn-1";
  auto segment = pp::SharedMemory::create(out, 2u << 20);
  ASSERT_TRUE(segment);
  const pp::ProgressSink sink{};

  pp::Op op = pp::op::RenderLevel{0, out, 2u << 20};
  // 1,200,031 bytes, which fits into the 2,097,152 bytes of the segment.
  const std::uint64_t size = 31 + 1000 * 300 * 4;
  ASSERT_EQ(handler->handle(1, op, sink), pp::Reply(pp::reply::Rendered{size}));
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < 300; ++y)
    for (std::uint32_t x = 0; x < 1000; ++x)
      for (int c = 0; c < 4; ++c)
        pixels.push_back(value(x, y, c));
  // The same pixels packed in one piece serve as the model, so header and rows must agree byte for
  // byte. Only the length of the container is compared, as the segment is larger.
  const auto want = pp::write_img_container(pp::still_picture(1000, 300, pixels, 3, 24));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), segment->bytes().begin()));
  // With a single band the checks of order and height below would prove nothing.
  ASSERT_GT(bands.size(), 1u);
  std::uint32_t next = 0;
  for (const auto& [first, count] : bands) {
    // Each band starts where the one before it ended, which rules out gaps, overlaps and another
    // order.
    EXPECT_EQ(first, next);
    next = first + count;
  }
  EXPECT_EQ(next, 300u);
  // Holds because 300 rows do not divide evenly into bands. Another picture height in this test
  // could make the last band a full one.
  EXPECT_LT(bands.back().second, bands.front().second);

  // Larger than the segment: code 6 with both sizes, and nothing drawn or written.
  ASSERT_TRUE(pp::SharedMemory::unlink(out));
  auto small = pp::SharedMemory::create(out, 64);
  ASSERT_TRUE(small);
  bands.clear();
  // Level 1 needs 31 + 100 * 300 * 4 = 120031 bytes. The size is known before drawing, so bands
  // must stay empty.
  op = pp::op::RenderLevel{1, out, 64};
  EXPECT_EQ(handler->handle(2, op, sink),
            pp::Reply(pp::reply::Error{
                pp::ErrorCode::TooLarge,
                "result of 120031 bytes is larger than the output segment of 64 bytes"}));
  EXPECT_TRUE(bands.empty());
  EXPECT_EQ(small->bytes()[0], 0);
  ASSERT_TRUE(pp::SharedMemory::unlink(out));

  auto again = pp::SharedMemory::create(out, 2u << 20);
  ASSERT_TRUE(again);
  // Level 2 passes the size check and throws only once drawing has begun.
  op = pp::op::RenderLevel{2, out, 2u << 20};
  EXPECT_EQ(handler->handle(3, op, sink),
            pp::Reply(pp::reply::Error{pp::ErrorCode::Other, "pen broke"}));
  // The same handler and segment are used again, so the failed drawing must not spoil later
  // requests.
  op = pp::op::RenderLevel{0, out, 2u << 20};
  EXPECT_EQ(handler->handle(4, op, sink), pp::Reply(pp::reply::Rendered{size}));
  ASSERT_TRUE(pp::SharedMemory::unlink(out));
}

}  // namespace
