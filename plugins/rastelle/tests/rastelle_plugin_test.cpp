// The real rastelle program under the test host, with real output segments: pictures, refused
// operations, and hostile input that must end in an error reply while the plugin keeps serving
// within its memory bound.
#include <gtest/gtest.h>
#include <zlib.h>

#include <plugin_protocol/img_container.hpp>
#include <plugin_protocol/render_service.hpp>

#include "image_test/render_client.hpp"
#include "image_test/support.hpp"

using image_test::read_file;
using image_test::sh;
using image_test::write_file;
using plugin_protocol::ErrorCode;

namespace {

// Each test starts its own plugin process through start() and sends it requests with the
// image_test helpers, checking the replies and finally the exit code. The first test compares a
// rendered picture with a separate decode of the same file and checks the replies to requests that
// cannot be served. The second builds a list of damaged or oversized files, partly by cutting good
// ones and partly by hand with be32, chunk and png_bomb, and feeds them all to one process. Peak
// memory is read before that process is closed.
const std::string PLUGIN = std::string(PLIMBAR_PLUGIN_DIR) + "/rastelle/rastelle";

// A failed start throws because the gtest ASSERT macros cannot be used in a function that returns
// a value; gtest reports the exception as a test failure.
plugin_testhost::TestHost start() {
  auto host = plugin_testhost::TestHost::start(PLUGIN, {});
  if (!host) throw std::runtime_error(host.error());
  return std::move(*host);
}

// Appends x with its highest byte first, as PNG stores its numbers: 100000 becomes 00 01 86 A0.
void be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 3; i >= 0; --i)
    v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

void chunk(std::vector<std::uint8_t>& png, const char* type,
           const std::vector<std::uint8_t>& data) {
  be32(png, static_cast<std::uint32_t>(data.size()));
  // The start of the type is noted after the length is written, because the CRC covers the type
  // and the data but not the length.
  const std::size_t at = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  be32(png,
       static_cast<std::uint32_t>(crc32(0, png.data() + at, static_cast<uInt>(data.size() + 4))));
}

// A grey PNG of w × h whose IDAT inflates to `inflated` zero bytes.
std::vector<std::uint8_t> png_bomb(std::uint32_t w, std::uint32_t h, std::size_t inflated) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  std::vector<std::uint8_t> ihdr;
  be32(ihdr, w), be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  // One block of 1 MiB is compressed over and over, so the uncompressed data is never held whole.
  // The output has room for the worst case of every block, which lets each deflate call below take
  // its whole input without a drain loop.
  std::vector<std::uint8_t> zeros(1 << 20, 0),
      out(compressBound(1 << 20) * (inflated >> 20) + 1024);
  z_stream z{};
  deflateInit(&z, 9);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // Input advances in whole MiB, so `inflated` should be a multiple of that. The last block
  // carries Z_FINISH; with 1 << 20 the first block is already the last.
  for (std::size_t done = 0; done < inflated; done += zeros.size()) {
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(zeros.size());
    deflate(&z, done + zeros.size() >= inflated ? Z_FINISH : Z_NO_FLUSH);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  chunk(png, "IDAT", out);
  chunk(png, "IEND", {});
  return png;
}

class RastellePluginTest : public ::testing::Test {
 protected:
  image_test::TempDir dir;
  std::string path(const std::string& n) const { return dir / n; }
};

}  // namespace

TEST_F(RastellePluginTest, RendersThroughTheSegmentAndRefusesOtherOperations) {
  auto host = start();
  EXPECT_EQ(host.hello().id, "image");
  ASSERT_TRUE(sh("convert -size 30x20 gradient:red-blue PNG24:" + path("a.png")));
  // The content decides: a PNG named .jpg decodes as PNG.
  std::filesystem::rename(path("a.png"), path("a.jpg"));
  auto r = image_test::render_file(host, path("a.jpg"));
  ASSERT_TRUE(r.rendered()) << (r.error() ? r.error()->message : "");
  // The reply bytes are a container that has to be parsed before its pixels can be compared.
  auto c = plugin_protocol::read_img_container(r.bytes);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->entries[0].pixels, image_test::magick_rgba(path("a.jpg")));
  EXPECT_EQ(c->channels, 3);
  EXPECT_EQ(c->bits, 24);

  auto missing = image_test::render_file(host, path("nope.png"));
  ASSERT_TRUE(missing.error());
  EXPECT_TRUE(missing.error()->message.starts_with("read " + path("nope.png") + ": "));

  auto level = image_test::call_with_segment(host, plugin_protocol::op::RenderLevel{});
  ASSERT_TRUE(level.error());
  EXPECT_EQ(level.error()->code, ErrorCode::Unsupported);
  EXPECT_EQ(level.error()->message, "render_level not supported");
  // The call itself succeeds here: the refusal arrives as the Error alternative inside the reply,
  // so both layers are checked.
  auto list = host.call(plugin_protocol::op::ListDir{"/"});
  ASSERT_TRUE(list);
  auto* e = std::get_if<plugin_protocol::reply::Error>(&*list);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, plugin_protocol::ONLY_RENDER_TEXT);
  // Still serving.
  EXPECT_TRUE(image_test::render_file(host, path("a.jpg")).rendered());
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(RastellePluginTest, HostileInputGetsErrorRepliesWithinTheMemoryBound) {
  // Good files to cut, made by ImageMagick.
  ASSERT_TRUE(sh("convert -size 200x150 plasma:fractal PNG24:" + path("good.png")));
  const char* kinds[] = {"jpg", "gif", "webp", "bmp", "exr", "dds"};
  for (const char* k : kinds)
    ASSERT_TRUE(sh("convert " + path("good.png") + " " + path(std::string("good.") + k)));
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> bad;
  for (const std::string k : {"png", "jpg", "gif", "webp", "bmp", "exr", "dds"}) {
    const auto bytes = read_file(path("good." + k));
    // Three fixed cuts land near the start of the file and the fourth scales with its size, which
    // gives four cases for each of the seven formats.
    for (std::size_t cut : {std::size_t{3}, std::size_t{20}, std::size_t{60}, bytes.size() / 3})
      bad.emplace_back(k + " cut at " + std::to_string(cut),
                       std::vector<std::uint8_t>(bytes.begin(),
                                                 bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
  }
  // 100000 × 100000 declared over a few bytes.
  auto with = [](std::string head, std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> v(head.begin(), head.end());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  bad.emplace_back("pnm 100000^2", with("P6\n100000 100000\n255\n", {1, 2, 3}));
  // The explicit lengths, 16 here and 14 for qoi, are needed because the literals contain zero
  // bytes, at which a plain string construction would stop.
  bad.emplace_back("farbfeld 100000^2",
                   with(std::string("farbfeld\0\1\x86\xa0\0\1\x86\xa0", 16), {1, 2}));
  bad.emplace_back("qoi 100000^2", with(std::string("qoif\0\1\x86\xa0\0\1\x86\xa0\4\0", 14),
                                        {0, 0, 0, 0, 0, 0, 0, 1}));
  std::vector<std::uint8_t> bmp(60, 0);
  bmp[0] = 'B', bmp[1] = 'M', bmp[10] = 54, bmp[14] = 40, bmp[26] = 1, bmp[28] = 24;
  // Width and height are little-endian in a BMP, so 100000 is stored as A0 86 01 and the fourth
  // byte stays zero from the initial fill.
  for (int at : {18, 22})
    bmp[at] = 0xa0, bmp[at + 1] = 0x86, bmp[at + 2] = 1;
  bad.emplace_back("bmp 100000^2", bmp);
  {
    // The compressed data is valid but far too short: a row takes 100001 bytes with its filter
    // byte, so 1 MiB covers only ten of the 100000 rows.
    std::vector<std::uint8_t> png = png_bomb(100000, 100000, 1 << 20);
    bad.emplace_back("png 100000^2", png);
  }
  // A GIF whose logical screen is 65535 × 65535.
  bad.emplace_back("gif screen",
                   std::vector<std::uint8_t>{'G', 'I', 'F', '8',  '9', 'a',  0xff, 0xff, 0xff, 0xff,
                                             0,   0,   0,   0x2c, 0,   0,    0,    0,    1,    0,
                                             1,   0,   0,   2,    2,   0x44, 1,    0,    0x3b});
  // A PNG of 100 × 100 whose pixel data inflates to 400 MiB.
  bad.emplace_back("png bomb", png_bomb(100, 100, 400u << 20));
  // One process serves the whole list, so state left behind by one bad file would show in the
  // requests after it, and the peak measured at the end covers every case.
  auto host = start();
  ASSERT_TRUE(sh("convert -size 10x10 xc:red PNG24:" + path("small.png")));
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    write_file(path("bad"), bytes);
    auto r = image_test::render_file(host, path("bad"));
    // Matched by the name given when the case was added; renaming one without the other would send
    // this case to the error branch.
    if (name == "png bomb") {
      // Only the rows the header declares are inflated: the picture itself is fine.
      EXPECT_TRUE(r.rendered()) << (r.error() ? r.error()->message : "");
    } else {
      ASSERT_TRUE(r.error()) << "rendered " << r.bytes.size() << " bytes";
      EXPECT_EQ(r.error()->code, ErrorCode::Other);
      EXPECT_TRUE(r.error()->message.starts_with("decode: ") ||
                  r.error()->message.starts_with("gif: ") ||
                  r.error()->message.starts_with("gif frames: "))
          << r.error()->message;
    }
    // The next request is still answered.
    ASSERT_TRUE(image_test::render_file(host, path("small.png")).rendered());
  }
  // The peak must be read while the process still exists, hence before close_and_wait. It is in
  // KiB, so the limit is 600 MiB, whereas 100000 × 100000 pixels at four bytes each would need
  // about 37 GiB.
  const long hwm = image_test::vm_hwm_kib(host.pid());
  EXPECT_GT(hwm, 0);
  EXPECT_LT(hwm, 600 * 1024);
  EXPECT_EQ(host.close_and_wait(), 0);
}
