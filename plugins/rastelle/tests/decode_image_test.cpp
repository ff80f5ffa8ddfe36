// decode_image in process: every format against ImageMagick's decode, the budgets, GIF frames
// and delays, and the error texts.
#include <gtest/gtest.h>

#include <plugin_protocol/img_container.hpp>

#include <cstring>

#include <gif_lib.h>

#include <qoi.h>
#include "decode_image.hpp"
#include "image_test/support.hpp"

#include <stb/stb_image_write.h>

using image_test::magick_rgba;
using image_test::read_file;
using image_test::sh;
using plugin_protocol::ImgContainer;

namespace {

constexpr std::uint64_t CAPACITY = 32ull << 20;

class DecodeImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new image_test::TempDir;
    ASSERT_TRUE(
        sh("convert -size 61x37 gradient:red-blue -fill '#3c9' -draw 'circle 30,18 30,4' "
           "PNG24:" +
           path("rgb.png")));
    ASSERT_TRUE(sh("convert " + path("rgb.png") +
                   " -alpha set -channel A -fx 'i/w' +channel PNG32:" + path("rgba.png")));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string path(const std::string& name) { return *dir_ / name; }

  static ImgContainer decode(const std::string& file, std::uint64_t capacity = CAPACITY) {
    auto bytes = read_file(file);
    auto out = rastelle::decode_image(bytes, capacity);
    if (!out) throw std::runtime_error(out.error());
    auto c = plugin_protocol::read_img_container(*out);
    if (!c) throw std::runtime_error("not a container");
    return *c;
  }
  static std::string error_of(const std::vector<std::uint8_t>& bytes) {
    auto out = rastelle::decode_image(bytes, CAPACITY);
    return out ? std::string("(decoded)") : out.error();
  }
  static image_test::TempDir* dir_;
};
image_test::TempDir* DecodeImageTest::dir_ = nullptr;

std::vector<std::uint8_t> pixels_of(const ImgContainer& c) {
  std::vector<std::uint8_t> all;
  for (const auto& e : c.entries)
    all.insert(all.end(), e.pixels.begin(), e.pixels.end());
  return all;
}

// A binary PGM of w × h grey pixels of one value (written by the test: ImageMagick's policy
// refuses sides above 16K).
std::vector<std::uint8_t> pgm(std::uint32_t w, std::uint32_t h) {
  const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<std::uint8_t> f(head.begin(), head.end());
  f.resize(f.size() + static_cast<std::size_t>(w) * h, 77);
  return f;
}

// A GIF of `frames` full-screen frames alternating red and blue, written with giflib (much
// quicker than ImageMagick for hundreds of frames).
void write_gif(const std::string& path, int w, int h, int frames, int delay_cs) {
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  if (!gif) throw std::runtime_error("EGifOpenFileName");
  GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 1, 0, map);
  std::vector<GifPixelType> line(static_cast<std::size_t>(w));
  for (int f = 0; f < frames; ++f) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, delay_cs, NO_TRANSPARENT_COLOR};
    GifByteType ext[4];
    const auto len = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    std::fill(line.begin(), line.end(), static_cast<GifPixelType>(f & 1));
    for (int y = 0; y < h; ++y)
      EGifPutLine(gif, line.data(), w);
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &err);
}

}  // namespace

TEST_F(DecodeImageTest, FormatsMatchImageMagick) {
  struct Case {
    const char* name;
    const char* source;
    const char* options;
    const char* target;
    int tolerance;
    int channels, bits;
  };
  const Case cases[] = {
      {"png grey", "rgb.png", "-colorspace gray -type grayscale -depth 8", "png:g.png", 0, 1, 8},
      {"png palette", "rgb.png", "-colors 50", "PNG8:p.png", 0, 3, 24},
      {"png alpha", "rgba.png", "", "PNG32:a.png", 0, 4, 32},
      {"png 16-bit", "rgb.png", "", "PNG48:w.png", 1, 3, 48},
      {"png 16-bit alpha", "rgba.png", "", "PNG64:wa.png", 1, 4, 64},
      {"png grey alpha", "rgba.png", "-colorspace gray -depth 8", "png:ga.png", 0, 2, 16},
      {"png interlaced", "rgba.png", "-interlace PNG", "PNG32:i.png", 0, 4, 32},
      {"jpeg", "rgb.png", "-quality 90", "jpg:a.jpg", 1, 3, 24},
      {"jpeg grey", "rgb.png", "-colorspace gray", "jpg:g.jpg", 1, 1, 8},
      {"jpeg progressive", "rgb.png", "-interlace JPEG", "jpg:p.jpg", 1, 3, 24},
      {"webp lossless", "rgba.png", "-define webp:lossless=true", "webp:l.webp", 0, 4, 32},
      {"webp lossy", "rgb.png", "-quality 80", "webp:y.webp", 1, 3, 24},
      {"bmp", "rgba.png", "", "bmp:a.bmp", 0, 4, 32},
      {"bmp rle", "rgb.png", "-colors 100 -compress rle", "bmp3:r.bmp", 0, 3, 24},
      {"dds", "rgba.png", "-define dds:compression=none", "dds:a.dds", 0, 4, 32},
      {"dds dxt1", "rgb.png", "-define dds:compression=dxt1", "dds:d1.dds", 1, 4, 32},
      {"dds dxt5", "rgba.png", "-define dds:compression=dxt5", "dds:d5.dds", 1, 4, 32},
      // Linear-light pictures, shown in sRGB: the half floats and the sRGB curve are rounded on
      // different paths; 2 steps of 255 is the agreed tolerance.
      {"exr", "rgba.png", "", "exr:a.exr", 2, 4, 128},
      // RGBE keeps 8 bits of mantissa under a shared exponent: dark channels differ more.
      {"hdr", "rgb.png", "", "hdr:a.hdr", 8, 3, 96},
      {"pnm", "rgb.png", "-depth 8", "ppm:a.ppm", 0, 3, 24},
      {"tiff", "rgba.png", "-depth 8", "tiff:a.tif", 0, 4, 32},
      {"tiff rgb", "rgb.png", "-depth 8 -compress lzw", "tiff:b.tif", 0, 3, 24},
      {"gif", "rgb.png", "-colors 64", "gif:a.gif", 0, 4, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.target;
    const std::string file = path(target.substr(target.find(':') + 1));
    ASSERT_TRUE(sh(std::string("convert ") + path(c.source) + " " + c.options + " " +
                   target.substr(0, target.find(':') + 1) + file));
    const ImgContainer img = decode(file);
    ASSERT_EQ(img.entries.size(), 1u);
    EXPECT_EQ(img.width, 61u);
    EXPECT_EQ(img.height, 37u);
    EXPECT_EQ(img.channels, c.channels);
    EXPECT_EQ(img.bits, c.bits);
    EXPECT_EQ(img.flags, 0);
    const auto want = image_test::clear_transparent(magick_rgba(file));
    EXPECT_LE(image_test::max_diff(image_test::clear_transparent(pixels_of(img)), want),
              c.tolerance);
  }
}

TEST_F(DecodeImageTest, QoiAndFarbfeldWrittenByTheTest) {
  const auto ref = magick_rgba(path("rgba.png"));
  qoi_desc desc{61, 37, 4, QOI_SRGB};
  int len = 0;
  void* q = qoi_encode(ref.data(), &desc, &len);
  ASSERT_NE(q, nullptr);
  std::vector<std::uint8_t> qoi(static_cast<std::uint8_t*>(q), static_cast<std::uint8_t*>(q) + len);
  std::free(q);
  image_test::write_file(path("a.qoi"), qoi);
  auto c = decode(path("a.qoi"));
  EXPECT_EQ(c.bits, 32);
  EXPECT_EQ(pixels_of(c), ref);
  std::vector<std::uint8_t> ff = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 0, 0, 61, 0, 0, 0, 37};
  for (auto v : ref)
    ff.push_back(v), ff.push_back(v);  // v × 257
  image_test::write_file(path("a.ff"), ff);
  c = decode(path("a.ff"));
  EXPECT_EQ(c.bits, 64);
  EXPECT_EQ(pixels_of(c), ref);
}

TEST_F(DecodeImageTest, TgaWithoutSignatureDecodes) {
  // Written by stb_image_write: this ImageMagick's TGA coder stores rows in the opposite order to
  // the origin bit, so the source pixels are the reference.
  const auto ref = magick_rgba(path("rgba.png"));
  for (int rle : {0, 1}) {
    SCOPED_TRACE(rle);
    stbi_write_tga_with_rle = rle;
    const std::string file = path("w" + std::to_string(rle) + ".tga");
    ASSERT_TRUE(stbi_write_tga(file.c_str(), 61, 37, 4, ref.data()));
    const auto c = decode(file);
    EXPECT_EQ(c.channels, 4);
    EXPECT_EQ(pixels_of(c), ref);
  }
}

TEST_F(DecodeImageTest, AnimatedWebpShowsItsFirstFrame) {
  ASSERT_TRUE(sh("convert -delay 10 " + path("rgb.png") + " " + path("rgba.png") +
                 " -define webp:lossless=true " + path("anim.webp")));
  const auto c = decode(path("anim.webp"));
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(pixels_of(c), magick_rgba(path("rgb.png")));
}

TEST_F(DecodeImageTest, GifFramesDelaysAndDisposal) {
  // Three frames with delays of 0, 1 and 3 hundredths; the second is a small patch disposed to
  // the background, the third a patch over what is left.
  ASSERT_TRUE(
      sh("convert -size 40x30 xc:navy '(' -size 10x10 xc:yellow -repage +5+5 ')' "
         "'(' -size 8x8 xc:red -repage +20+10 ')' -colors 16 "
         "-set delay '%[fx:t==0?0:(t==1?1:3)]' -set dispose '%[fx:t==1?2:1]' " +
         path("anim.gif")));
  const auto c = decode(path("anim.gif"));
  ASSERT_EQ(c.entries.size(), 3u);
  EXPECT_EQ(c.flags, plugin_protocol::IMG_FLAG_ANIMATION);
  EXPECT_EQ(c.entries[0].value, 20u);
  EXPECT_EQ(c.entries[1].value, 20u);
  EXPECT_EQ(c.entries[2].value, 30u);
  EXPECT_EQ(image_test::max_diff(image_test::clear_transparent(pixels_of(c)),
                                 image_test::clear_transparent(magick_rgba(path("anim.gif")))),
            0);
}

TEST_F(DecodeImageTest, GifFrameCountsAndBudgets) {
  // 250 frames: the first 200.
  write_gif(path("many.gif"), 8, 8, 250, 4);
  auto c = decode(path("many.gif"));
  EXPECT_EQ(c.entries.size(), 200u);
  EXPECT_EQ(c.entries[0].value, 40u);
  // One frame: flags 0, its delay kept, still held to 1,000,000 pixels.
  write_gif(path("one.gif"), 2000, 1000, 1, 5);
  c = decode(path("one.gif"));
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.flags, 0);
  EXPECT_EQ(c.entries[0].value, 50u);
  EXPECT_EQ(c.entries[0].width, 1414u);
  EXPECT_EQ(c.entries[0].height, 707u);
  // 40 frames of 500 × 500 do not fit 32 MiB at full size: all frames shrink to fit.
  write_gif(path("big.gif"), 500, 500, 40, 10);
  auto bytes = rastelle::decode_image(read_file(path("big.gif")), CAPACITY);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_LE(bytes->size(), CAPACITY);
  c = *plugin_protocol::read_img_container(*bytes);
  EXPECT_EQ(c.entries.size(), 40u);
  EXPECT_LT(c.entries[0].width, 500u);
  EXPECT_EQ(c.entries[0].width, c.entries[0].height);
}

TEST_F(DecodeImageTest, StillBudgets) {
  struct Case {
    std::uint32_t w, h;
    std::uint32_t want_w, want_h;
  };
  const Case cases[] = {
      {4000, 2000, 4000, 2000},  // exactly 8,000,000 pixels
      {4000, 3000, 3265, 2449},
      {40000, 100, 32768, 82},  // at most 32768 per side
      {1, 20'000'000, 1, 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto out = rastelle::decode_image(pgm(c.w, c.h), CAPACITY);
    ASSERT_TRUE(out) << out.error();
    auto img = plugin_protocol::read_img_container(*out);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->entries[0].width, c.want_w);
    EXPECT_EQ(img->entries[0].height, c.want_h);
    EXPECT_EQ(img->channels, 1);
  }
  // The JPEG path decodes at a reduced DCT scale and lands on the same size.
  ASSERT_TRUE(sh("convert -size 4000x3000 gradient:white-black -quality 70 " + path("big.jpg")));
  auto c = decode(path("big.jpg"));
  EXPECT_EQ(c.entries[0].width, 3265u);
  EXPECT_EQ(c.entries[0].height, 2449u);
  // A small output capacity lowers the budget so the whole container fits.
  auto out = rastelle::decode_image(pgm(2000, 2000), 1 << 20);
  ASSERT_TRUE(out);
  EXPECT_LE(out->size(), 1u << 20);
}

TEST_F(DecodeImageTest, ErrorTexts) {
  ASSERT_TRUE(sh("convert " + path("rgb.png") + " avif:" + path("a.avif")));
  EXPECT_EQ(error_of(read_file(path("a.avif"))), "decode: The image format Avif is not supported");
  const std::string junk = "this is plain text, no picture at all";
  EXPECT_EQ(error_of({junk.begin(), junk.end()}),
            "decode: The image format could not be determined");
  EXPECT_EQ(error_of({}), "decode: The image format could not be determined");
  const std::string gif = "GIF89a";
  EXPECT_TRUE(error_of({gif.begin(), gif.end()}).starts_with("gif: "));
  // A GIF whose logical screen is 65535 × 65535 is refused before any canvas exists.
  std::vector<std::uint8_t> screen = {'G',  'I',  'F',  '8', '9', 'a', 0xff,
                                      0xff, 0xff, 0xff, 0,   0,   0,   0x3b};
  const auto e = error_of(screen);
  EXPECT_TRUE(e.starts_with("gif: ")) << e;
  EXPECT_NE(e.find("allocation limit"), std::string::npos) << e;
  // A GIF without image blocks.
  std::vector<std::uint8_t> empty = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3b};
  EXPECT_EQ(error_of(empty), "gif: no frames decoded");
}
