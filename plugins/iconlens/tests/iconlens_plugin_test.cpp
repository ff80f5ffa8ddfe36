// The real iconlens program under the test host with real output segments.
#include <gtest/gtest.h>

#include <plugin_protocol/img_container.hpp>

#include "image_test/render_client.hpp"
#include "image_test/support.hpp"

using image_test::read_file;
using image_test::sh;
using plugin_protocol::ErrorCode;

namespace {

const std::string PLUGIN = std::string(PLIMBAR_PLUGIN_DIR) + "/iconlens/iconlens";

// Starts the program and throws if that fails, so a test stops there and not at a later, less
// clear error.
plugin_testhost::TestHost start() {
  auto host = plugin_testhost::TestHost::start(PLUGIN, {});
  if (!host) throw std::runtime_error(host.error());
  return std::move(*host);
}

// Unwraps a successful reply. An error reply is thrown with the plugin's own message, which then
// shows in the test output.
plugin_protocol::ImgContainer container(const image_test::RenderReply& r) {
  if (!r.rendered()) throw std::runtime_error(r.error() ? r.error()->message : "no reply");
  auto c = plugin_protocol::read_img_container(r.bytes);
  if (!c) throw std::runtime_error("not a container");
  return *c;
}

// Asks the running plugin for one level; it has to have rendered a file before, or an error comes
// back.
image_test::RenderReply level(plugin_testhost::TestHost& host, std::uint32_t n) {
  plugin_protocol::op::RenderLevel op;
  op.level = n;
  return image_test::call_with_segment(host, op);
}

}  // namespace

// Compares the plugin's pixels with those of ImageMagick for ICO and of icns2png for ICNS.
TEST(IconlensPlugin, IcoAndIcnsLevelsMatchTheReferenceDecoders) {
  image_test::TempDir dir;
  ASSERT_TRUE(sh("convert -size 32x32 gradient:red-blue -colors 16 " + (dir / "c16.png")));
  ASSERT_TRUE(
      sh("convert -size 16x16 gradient:yellow-navy -alpha set -channel A -fx 'i/w' +channel "
         "-depth 8 " +
         (dir / "a16.png")));
  ASSERT_TRUE(sh("convert -size 48x48 gradient:orange-purple PNG24:" + (dir / "p48.png")));
  // Puts three kinds of picture into one file: a 4-bit palette bitmap, a 32-bit bitmap with alpha
  // and a PNG stored as it is. The file order is 32, 16, 48, so the levels have to be reordered.
  ASSERT_TRUE(sh("icotool -c -o " + (dir / "a.ico") + " -b 4 " + (dir / "c16.png") + " -b 32 " +
                 (dir / "a16.png") + " --raw=" + (dir / "p48.png")));
  auto host = start();
  EXPECT_EQ(host.hello().id, "icons");
  // Asked before a file is rendered, to see that the error text survives the trip through the
  // protocol.
  auto before = level(host, 0);
  ASSERT_TRUE(before.error());
  EXPECT_EQ(before.error()->message, "render_level before render");

  const auto table = container(image_test::render_file(host, dir / "a.ico"));
  EXPECT_EQ(table.flags, 6);
  ASSERT_EQ(table.entries.size(), 3u);
  // Smallest first: the 16 × 16 (entry 1), 32 × 32 (entry 0), 48 × 48 (entry 2).
  const int entry_of_level[] = {1, 0, 2};
  for (std::uint32_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const auto bitmap = container(level(host, n));
    ASSERT_EQ(bitmap.entries.size(), 1u);
    EXPECT_EQ(bitmap.flags, 0);
    // The [n] suffix selects a picture by its place in the file, so the level number has to be
    // mapped back to the entry.
    const auto want =
        image_test::magick_rgba(dir / ("a.ico[" + std::to_string(entry_of_level[n]) + "]"));
    // Both sides pass through clear_transparent first; after that not one channel value may
    // differ.
    EXPECT_EQ(image_test::max_diff(image_test::clear_transparent(bitmap.entries[0].pixels),
                                   image_test::clear_transparent(want)),
              0);
  }
  auto missing = level(host, 3);
  ASSERT_TRUE(missing.error());
  EXPECT_EQ(missing.error()->code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error()->message, "no level 3");
  // The program sets no handler for regions, so the request has to be refused with an error, not
  // left unanswered.
  auto region = image_test::call_with_segment(host, plugin_protocol::op::RenderRegion{});
  ASSERT_TRUE(region.error());
  EXPECT_EQ(region.error()->code, ErrorCode::Unsupported);
  EXPECT_EQ(region.error()->message, "render_region not supported");

  // An ICNS family: packed RGB with masks, and a 256 × 256 picture stored as JPEG 2000.
  ASSERT_TRUE(
      sh("convert -size 128x128 plasma:fractal -alpha set -channel A -fx 'j/h' +channel "
         "-depth 8 " +
         (dir / "a128.png")));
  ASSERT_TRUE(sh("convert -size 256x256 gradient:red-blue -depth 8 " + (dir / "a256.png")));
  ASSERT_TRUE(sh("png2icns " + (dir / "t.icns") + " " + (dir / "a16.png") + " " +
                 (dir / "a128.png") + " " + (dir / "a256.png")));
  // Extracts each picture under a name such as t_16x16x32.png, which the loop below puts together
  // again from the side length.
  ASSERT_TRUE(sh("icns2png -x -o " + dir.path().string() + " " + (dir / "t.icns")));
  const auto icns = container(image_test::render_file(host, dir / "t.icns"));
  ASSERT_EQ(icns.entries.size(), 3u);
  // The three sizes differ, so this order holds whatever order png2icns writes them in.
  const int sides[] = {16, 128, 256};
  for (std::uint32_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(sides[n]);
    EXPECT_EQ(icns.entries[n].width, static_cast<std::uint32_t>(sides[n]));
    const auto bitmap = container(level(host, n));
    const std::string s = std::to_string(sides[n]);
    const auto want = image_test::magick_rgba(dir / ("t_" + s + "x" + s + "x32.png"));
    // The JPEG 2000 picture is lossy; icns2png and this plugin both decode it with OpenJPEG.
    EXPECT_LE(image_test::max_diff(bitmap.entries[0].pixels, want), 1);
  }
  // An exit status of 0 shows that the error replies above did not bring the program down.
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST(IconlensPlugin, HostileFilesGetErrorRepliesAndTheLastTableStays) {
  image_test::TempDir dir;
  ASSERT_TRUE(sh("convert -size 24x24 gradient:red-blue -depth 8 " + (dir / "a.png")));
  ASSERT_TRUE(sh("icotool -c -o " + (dir / "good.ico") + " -b 32 " + (dir / "a.png")));
  auto host = start();
  // Gives the plugin a table to keep; without it, the level requests in the loop would fail for
  // lack of a file.
  ASSERT_TRUE(image_test::render_file(host, dir / "good.ico").rendered());
  const auto good = read_file(dir / "good.ico");
  // 2 and 5 end inside the 6-byte header and 20 inside the first directory entry, which spans
  // bytes 6 to 21. The last two cut into the picture data.
  for (std::size_t cut :
       {std::size_t{2}, std::size_t{5}, std::size_t{20}, good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(cut);
    image_test::write_file(dir / "cut.ico",
                           {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)});
    auto r = image_test::render_file(host, dir / "cut.ico");
    ASSERT_TRUE(r.error());
    EXPECT_EQ(r.error()->code, ErrorCode::Other);
    // The level of the last good file is still served.
    EXPECT_TRUE(level(host, 0).rendered());
  }
  // 65,535 entries that all name one BMP of 2^31 − 1 × 1 over four bytes of data.
  std::vector<std::uint8_t> f(6 + 16 * 65535 + 44, 0);
  f[2] = 1, f[4] = 0xff, f[5] = 0xff;
  const std::size_t at = 6 + 16 * 65535;
  for (std::size_t i = 0; i < 65535; ++i) {
    // Each entry gets the same length, 44, and the same offset, written low byte first.
    f[6 + i * 16 + 8] = 44;
    for (int b = 0; b < 4; ++b)
      f[6 + i * 16 + 12 + b] = static_cast<std::uint8_t>(at >> (8 * b));
  }
  // Little-endian fields: ff ff ff 7f is the width 2^31 - 1, and the height field 2 stands for one
  // row, doubled as icon bitmaps require.
  f[at] = 40, f[at + 4] = 0xff, f[at + 5] = 0xff, f[at + 6] = 0xff, f[at + 7] = 0x7f, f[at + 8] = 2,
  f[at + 12] = 1, f[at + 14] = 32;
  image_test::write_file(dir / "many.ico", f);
  // The level table lists them all (more than the container reader's 4096 entries: the viewer
  // shows such a reply as bytes).
  const auto table = image_test::render_file(host, dir / "many.ico");
  ASSERT_TRUE(table.rendered());
  // 19 bytes of container header and 12 per entry, 786,439 bytes here.
  EXPECT_EQ(table.bytes.size(), 19u + 12u * 65535u);
  // The entries are identical, so any level below 65,535 would meet the same error.
  auto r = level(host, 70);
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.error()->message, "decode ico entry: failed to fill whole buffer");
  // The limit is 600 MiB in KiB. At four bytes a pixel the declared picture would need about 8
  // GiB, so the test fails if such a buffer is ever filled.
  EXPECT_LT(image_test::vm_hwm_kib(host.pid()), 600 * 1024);
  EXPECT_EQ(host.close_and_wait(), 0);
}
