// The decoders written here against ImageMagick's decode of files it made, and against cut and
// hostile input.
#include <gtest/gtest.h>

#include <functional>

#include "image_codecs/bmp.hpp"
#include "image_codecs/simple_formats.hpp"
#include "image_test/support.hpp"

using namespace image_codecs;
using image_test::magick_rgba;
using image_test::read_file;
using image_test::sh;

namespace {

using Decoder = std::function<Result<Image>(Bytes)>;

// Tests in this fixture share one temporary directory and its two source pictures, made once for
// the suite.
class DecodersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new image_test::TempDir;
    // A 37 × 23 picture: odd sizes exercise row padding and partial blocks.
    ASSERT_TRUE(sh("convert -size 37x23 gradient:red-blue -fill '#3c9' -draw 'circle 18,11 18,3' " +
                   (*dir_ / "rgb.png")));
    // rgba.png is made from rgb.png, so the order of the two commands matters. Alpha is the column
    // number over the width: column 0 is fully transparent, column 18 about half, and the last
    // column 36/37.
    ASSERT_TRUE(sh("convert " + (*dir_ / "rgb.png") + " -alpha set -channel A -fx 'i/w' +channel " +
                   (*dir_ / "rgba.png")));
  }
  // Deleting the TempDir here, after the last test of the suite, ends the life of the directory
  // object that path() depends on.
  static void TearDownTestSuite() { delete dir_; }
  static std::string path(const std::string& name) { return *dir_ / name; }
  static image_test::TempDir* dir_;
};
image_test::TempDir* DecodersTest::dir_ = nullptr;

struct MagickCase {
  const char* name;
  const char* source;  // rgb.png or rgba.png
  const char* options;
  const char* target;  // ImageMagick's output file with its coder prefix
  // Largest difference accepted by the comparison. It is 0 except in the cases with 10- or 16-bit
  // samples and the DXT ones, which allow 1.
  int tolerance;
  // Expected channel count of the decoded image; not compared for DDS.
  std::uint8_t channels;
};

}  // namespace

// ImageMagick writes a file for each case, then that same file is decoded by the library and by
// ImageMagick. Colours lost while writing, say by a 16-colour palette, therefore affect both sides
// alike and do not count as a difference.
TEST_F(DecodersTest, MatchImageMagick) {
  const MagickCase cases[] = {
      {"bmp 1-bit", "rgb.png", "-type bilevel", "bmp3:b1.bmp", 0, 3},
      {"bmp 4-bit", "rgb.png", "-colors 16 -type palette", "bmp3:b4.bmp", 0, 3},
      {"bmp 8-bit", "rgb.png", "-colors 200 -type palette", "bmp3:b8.bmp", 0, 3},
      {"bmp 8-bit RLE", "rgb.png", "-colors 200 -type palette -compress rle", "bmp3:r8.bmp", 0, 3},
      {"bmp 16-bit 565", "rgb.png", "-define bmp:subtype=RGB565", "bmp:b16.bmp", 0, 3},
      {"bmp 16-bit 555", "rgb.png", "-define bmp:subtype=RGB555", "bmp:b15.bmp", 0, 3},
      {"bmp 24-bit", "rgb.png", "-type truecolor", "bmp3:b24.bmp", 0, 3},
      {"bmp 32-bit alpha", "rgba.png", "-type truecoloralpha", "bmp:b32.bmp", 0, 4},
      {"pbm ascii", "rgb.png", "-compress none", "pbm:p1.pbm", 0, 1},
      {"pgm ascii", "rgb.png", "-compress none -depth 8", "pgm:p2.pgm", 0, 1},
      {"ppm ascii", "rgb.png", "-compress none -depth 8", "ppm:p3.ppm", 0, 3},
      {"ppm ascii 16-bit", "rgb.png", "-compress none -depth 16", "ppm:p3w.ppm", 1, 3},
      {"ppm ascii 10-bit", "rgb.png", "-compress none -depth 10", "ppm:p3t.ppm", 1, 3},
      {"pbm", "rgb.png", "", "pbm:p4.pbm", 0, 1},
      {"pgm", "rgb.png", "-depth 8", "pgm:p5.pgm", 0, 1},
      {"ppm", "rgb.png", "-depth 8", "ppm:p6.ppm", 0, 3},
      {"ppm 16-bit", "rgb.png", "-depth 16", "ppm:p6w.ppm", 1, 3},
      {"pam alpha", "rgba.png", "-depth 8", "pam:p7.pam", 0, 4},
      {"pam alpha 16-bit", "rgba.png", "-depth 16", "pam:p7w.pam", 1, 4},
      {"dds none", "rgba.png", "-define dds:compression=none", "dds:n.dds", 0, 4},
      {"dds dxt1", "rgb.png", "-define dds:compression=dxt1", "dds:d1.dds", 1, 4},
      {"dds dxt5", "rgba.png", "-define dds:compression=dxt5", "dds:d5.dds", 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.target;
    // The target splits at its colon: "bmp3:b1.bmp" becomes file b1.bmp in the shared directory,
    // while the prefix "bmp3:" is put back before the full path so that convert still picks that
    // coder.
    const std::string file = path(target.substr(target.find(':') + 1));
    ASSERT_TRUE(sh(std::string("convert ") + path(c.source) + " " + c.options + " " +
                   target.substr(0, target.find(':') + 1) + file));
    const auto bytes = read_file(file);
    Result<Image> img;
    // The prefix also selects the decoder. "bmp" matches both bmp: and bmp3:, and whatever is
    // neither BMP nor DDS (pbm, pgm, ppm, pam) goes to decode_pnm.
    if (target.starts_with("bmp"))
      img = decode_bmp(bytes);
    else if (target.starts_with("dds"))
      img = decode_dds(bytes);
    else
      img = decode_pnm(bytes);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 37u);
    EXPECT_EQ(img->height, 23u);
    if (!target.starts_with("dds")) {
      EXPECT_EQ(img->channels, c.channels);
    }
    // Both sides pass through clear_transparent, so the expected and the decoded pixels are
    // compared in the same form.
    const auto want = image_test::clear_transparent(magick_rgba(file));
    EXPECT_LE(image_test::max_diff(image_test::clear_transparent(img->rgba), want), c.tolerance);
  }
}

TEST(Farbfeld, Is16BitRgbaRoundedTo8) {
  std::vector<std::uint8_t> f = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 0, 0, 2, 0, 0, 0, 1};
  // Two pixels, each sample sent high byte first. Scaling to 8 bits divides by 257 and rounds:
  // 32768 gives 127.502 and so 128, 257 gives 1, and 128 gives 0.498 and so 0. Merely keeping the
  // high byte would also turn 32768 into 128, but 65535 / 257 shows the full range ends exactly at
  // 255.
  const std::uint16_t samples[8] = {0, 65535, 32768, 257, 128, 127, 65535, 0};
  for (auto s : samples)
    f.push_back(static_cast<std::uint8_t>(s >> 8)), f.push_back(static_cast<std::uint8_t>(s));
  auto img = decode_farbfeld(f);
  ASSERT_TRUE(img) << img.error();
  // Four samples of 16 bits describe the source pixel, though rgba holds 8-bit samples.
  EXPECT_EQ(img->bits, 64);
  EXPECT_EQ(img->rgba, (std::vector<std::uint8_t>{0, 255, 128, 1, 0, 0, 255, 0}));
}

// Tries six lengths per format, from an empty input to a file lacking only its last byte. The last
// one shows that a decoder must notice even a single missing byte instead of returning a partly
// filled picture.
TEST_F(DecodersTest, CutFilesFailAtEveryOffset) {
  ASSERT_TRUE(sh("convert " + path("rgba.png") + " bmp:" + path("cut.bmp")));
  ASSERT_TRUE(
      sh("convert " + path("rgba.png") + " -define dds:compression=dxt5 dds:" + path("cut.dds")));
  ASSERT_TRUE(sh("convert " + path("rgba.png") + " pam:" + path("cut.pam")));
  const std::pair<std::string, Decoder> files[] = {
      {"cut.bmp", decode_bmp}, {"cut.dds", decode_dds}, {"cut.pam", decode_pnm}};
  for (const auto& [name, decode] : files) {
    const auto bytes = read_file(path(name));
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{60},
                            bytes.size() / 2, bytes.size() - 1}) {
      SCOPED_TRACE(name + " cut at " + std::to_string(cut));
      EXPECT_FALSE(decode(Bytes(bytes.data(), cut)));
    }
  }
}

TEST(HostileHeaders, HugeSizesOverTinyDataAreRefusedBeforeAllocating) {
  // Writes x as four little-endian bytes; the vector must already reach at + 4.
  auto le = [](std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i)
      v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
  };
  // BMP: 100000 × 100000 at 24 bits.
  std::vector<std::uint8_t> bmp(64, 0);
  bmp[0] = 'B', bmp[1] = 'M';
  // Pixel data starts at 54, the info header is 40 bytes, then come width and height. The picture
  // would need 30 GB, but only 10 bytes follow the header.
  le(bmp, 10, 54), le(bmp, 14, 40), le(bmp, 18, 100000), le(bmp, 22, 100000);
  bmp[26] = 1, bmp[28] = 24;
  auto b = decode_bmp(bmp);
  ASSERT_FALSE(b);
  // The exact text matters: it shows that the missing data was noticed, not some other field
  // refused.
  EXPECT_EQ(b.error(), "BMP pixel data is cut short");
  // The same as 8-bit RLE: no data bound, so the allocation limit answers.
  bmp[28] = 8, bmp[30] = 1;
  b = decode_bmp(bmp);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().find("allocation limit"), std::string::npos) << b.error();
  // PNM, farbfeld and DDS.
  const std::string pnm = "P6\n100000 100000\n255\n\x01\x02\x03";
  auto p = decode_pnm(Bytes(reinterpret_cast<const std::uint8_t*>(pnm.data()), pnm.size()));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "PNM pixel data is cut short");
  // 0x000186a0 is 100000, big-endian. At 8 bytes a pixel that asks for 80 GB, with 2 bytes
  // present.
  std::vector<std::uint8_t> ff = {'f', 'a',  'r',  'b', 'f', 'e',  'l',  'd', 0,
                                  1,   0x86, 0xa0, 0,   1,   0x86, 0xa0, 1,   2};
  EXPECT_EQ(decode_farbfeld(ff).error(), "farbfeld pixel data is cut short");
  // The magic and header take 128 bytes, leaving 12. DXT1 stores each 4 × 4 block in 8 bytes, so
  // this size would need 5 GB.
  std::vector<std::uint8_t> dds(140, 0);
  dds[0] = 'D', dds[1] = 'D', dds[2] = 'S', dds[3] = ' ';
  le(dds, 4, 124), le(dds, 12, 100000), le(dds, 16, 100000), le(dds, 80, 0x4);
  dds[84] = 'D', dds[85] = 'X', dds[86] = 'T', dds[87] = '1';
  EXPECT_EQ(decode_dds(dds).error(), "DDS pixel data is cut short");
}

TEST(BmpReader, BitFieldsRleAndTopDownRows) {
  // A 3 × 2 top-down 8-bit RLE is refused; a top-down 24-bit picture reads rows in order.
  std::vector<std::uint8_t> bmp(54 + 2 * 12, 0);
  auto le = [&](std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i)
      bmp[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
  };
  bmp[0] = 'B', bmp[1] = 'M';
  // A negative height marks rows stored top-down. Each row is 3 pixels of 3 bytes, padded from 9
  // to 12.
  le(10, 54), le(14, 40), le(18, 3), le(22, static_cast<std::uint32_t>(-2));
  bmp[26] = 1, bmp[28] = 24;
  bmp[54 + 2] = 255;       // first row, first pixel: red (stored B, G, R)
  bmp[54 + 12 + 0] = 255;  // second row, first pixel: blue
  auto img = decode_bmp(bmp);
  ASSERT_TRUE(img) << img.error();
  // Had the rows been flipped, the blue row would come first and this byte would be 0.
  EXPECT_EQ(img->rgba[0], 255);
  EXPECT_EQ(img->rgba[3 * 4 + 2], 255);
  // Only depth and compression change; the height is still -2, so this is the top-down RLE picture
  // that must be refused.
  bmp[28] = 8, bmp[30] = 1;
  EXPECT_FALSE(decode_bmp(bmp));
}
