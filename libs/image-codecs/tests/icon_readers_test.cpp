// ICO/CUR and ICNS readers: pictures made by icotool and png2icns against ImageMagick's and
// icns2png's decode, and the reader's text for each refused field.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>

#include "image_codecs/icns.hpp"
#include "image_codecs/ico.hpp"
#include "image_codecs/png.hpp"
#include "image_test/support.hpp"

using namespace image_codecs;
using image_test::magick_rgba;
using image_test::read_file;
using image_test::sh;

namespace {

// Writes the low 16 bits of x in little-endian order; the vector must already be long enough, as
// nothing here grows it.
void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  v[at] = static_cast<std::uint8_t>(x), v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i)
    v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// One-entry ICO around `picture`.
std::vector<std::uint8_t> ico_of(const std::vector<std::uint8_t>& picture, std::uint8_t w = 0,
                                 std::uint8_t h = 0) {
  // 6 bytes of directory header plus one 16-byte entry, so the picture starts at 22, the offset
  // written below.
  std::vector<std::uint8_t> f(22, 0);
  // Resource type 1 is an icon; the second field is the number of entries.
  put16(f, 2, 1), put16(f, 4, 1);
  // The entry holds one byte per side, where 0 stands for 256. A larger side cannot be written
  // here.
  f[6] = w, f[7] = h;
  put32(f, 14, static_cast<std::uint32_t>(picture.size())), put32(f, 18, 22);
  f.insert(f.end(), picture.begin(), picture.end());
  return f;
}

// A 40-byte BMP header of an icon picture with its data, `bpp` bits per pixel.
std::vector<std::uint8_t> icon_bmp(std::int32_t w, std::int32_t height_field, unsigned bpp,
                                   std::size_t data_bytes) {
  // Data bytes stay 0. The height field of an icon's BMP covers the colour rows and the mask rows
  // together, so callers pass twice the picture's height: 512 for 256 × 256.
  std::vector<std::uint8_t> b(40 + data_bytes, 0);
  put32(b, 0, 40), put32(b, 4, static_cast<std::uint32_t>(w)),
      put32(b, 8, static_cast<std::uint32_t>(height_field));
  put16(b, 12, 1), put16(b, 14, bpp);
  return b;
}

}  // namespace

// Packs five bitmap depths and one raw PNG into a single file, then compares each entry with
// ImageMagick's decode of the same entry. The pictures differ in size, so a mixed-up entry shows
// at once in the size check.
TEST(IcoReader, PicturesAtEachDepthMatchImageMagick) {
  image_test::TempDir dir;
  ASSERT_TRUE(sh("convert -size 16x16 gradient:red-blue -colors 2 " + (dir / "d1.png")));
  ASSERT_TRUE(sh("convert -size 24x24 gradient:red-blue -colors 16 " + (dir / "d4.png")));
  ASSERT_TRUE(sh("convert -size 32x32 gradient:yellow-navy -colors 200 " + (dir / "d8.png")));
  // This picture goes in at 24 bits, which has no alpha channel, only the icon's 1-bit mask. Its
  // alpha is therefore fully off for columns 0 to 20 and fully on after them; the 32-bit picture
  // below can have a gradual one.
  ASSERT_TRUE(
      sh("convert -size 40x40 gradient:yellow-navy -alpha set -channel A -fx 'i>20?1:0' "
         "+channel -depth 8 " +
         (dir / "d24.png")));
  ASSERT_TRUE(
      sh("convert -size 48x48 gradient:yellow-navy -alpha set -channel A -fx 'i/w' "
         "+channel -depth 8 " +
         (dir / "d32.png")));
  ASSERT_TRUE(sh("convert -size 64x64 gradient:orange-purple PNG24:" + (dir / "png.png")));
  // The second round builds a cursor with its hotspot at 3, 4 from the same pictures, and the same
  // checks must hold for it.
  for (const char* kind : {"", "--cursor -X 3 -Y 4 "}) {
    SCOPED_TRACE(kind);
    const std::string ico = dir / "a.ico";
    ASSERT_TRUE(sh(std::string("icotool -c ") + kind + "-o " + ico + " -b 1 " + (dir / "d1.png") +
                   " -b 4 " + (dir / "d4.png") + " -b 8 " + (dir / "d8.png") + " -b 24 " +
                   (dir / "d24.png") + " -b 32 " + (dir / "d32.png") +
                   " --raw=" + (dir / "png.png")));
    const auto bytes = read_file(ico);
    auto file = read_ico(bytes);
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->entries.size(), 6u);
    // Follows the order of the pictures on the icotool command line. The index i also picks
    // ImageMagick's frame below, so the three orders must stay in step.
    const std::uint32_t sides[] = {16, 24, 32, 40, 48, 64};
    for (std::size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const auto& e = file->entries[i];
      EXPECT_EQ(e.size, (Size{sides[i], sides[i]}));
      auto img = decode_icon_picture(e.data, e.size);
      ASSERT_TRUE(img) << img.error();
      const auto want =
          image_test::clear_transparent(magick_rgba(ico + "[" + std::to_string(i) + "]"));
      // No tolerance: depths up to 8 bits per sample need no rounding, so the pixels must be
      // equal.
      EXPECT_EQ(image_test::max_diff(image_test::clear_transparent(img->rgba), want), 0);
    }
  }
}

TEST(IcoReader, SizesComeFromThePictures) {
  // Directory bytes 0 and a 256 × 256 BMP: 256 × 256; a 512-wide PNG: 512 × 512.
  auto bmp = icon_bmp(256, 512, 32, 256 * 256 * 4);
  // ico_of leaves both directory bytes at 0 here. The BMP's own 256 × 512 fields give the size,
  // with the height halved for the mask.
  auto ico = read_ico(ico_of(bmp));
  ASSERT_TRUE(ico);
  EXPECT_EQ(ico->entries[0].size, (Size{256, 256}));
  image_test::TempDir dir;
  ASSERT_TRUE(sh("convert -size 512x512 xc:red PNG24:" + (dir / "big.png")));
  // PNG48 forces 16-bit samples, the case in which the directory size has to stand in.
  ASSERT_TRUE(sh("convert -size 8x8 xc:red PNG48:" + (dir / "deep.png")));
  ico = read_ico(ico_of(read_file(dir / "big.png")));
  ASSERT_TRUE(ico);
  // 512 does not fit a directory byte, so this size can only have come from the PNG itself.
  EXPECT_EQ(ico->entries[0].size, (Size{512, 512}));
  // A 16-bit PNG cannot be measured: the directory's 20 × 30 stays, decoding fails.
  const auto deep = ico_of(read_file(dir / "deep.png"), 20, 30);
  ico = read_ico(deep);
  ASSERT_TRUE(ico);
  EXPECT_EQ(ico->entries[0].size, (Size{20, 30}));
  EXPECT_EQ(decode_icon_picture(ico->entries[0].data, ico->entries[0].size).error(),
            "Unsupported PNG bit depth: 16");
}

// Each case damages one field of a working file and names the stage that must refuse it: read_ico
// for the directory, decode_icon_picture for the picture. Just one of the two texts is set per
// case, so a check that moves to the other stage fails the test.
TEST(IcoReader, RefusedFieldsTable) {
  struct Case {
    const char* name;
    // Edits a copy of the base file in place. The picture starts at file offset 22, so the BMP
    // width is at 26, the height at 30 and the depth at 36.
    std::function<void(std::vector<std::uint8_t>&)> corrupt;
    const char* read_text;    // from read_ico, or nullptr when reading succeeds
    const char* decode_text;  // from decoding the entry
  };
  // A 2 × 2 picture at 24 bits: colour rows of 6 bytes padded to 8, then mask rows of 1 byte
  // padded to 4. That is 16 + 8 bytes after the 40-byte header, 64 for the picture and 86 for the
  // file.
  const auto base = ico_of(icon_bmp(2, 4, 24, 2 * 8 + 2 * 4), 2, 2);
  const Case cases[] = {
      {"reserved", [](auto& f) { f[0] = 7; },
       "Invalid reserved field value in ICONDIR (was 7, but must be 0)", nullptr},
      {"type", [](auto& f) { f[2] = 3; }, "Invalid resource type (3)", nullptr},
      {"entry reserved", [](auto& f) { f[9] = 5; },
       "Invalid reserved field value in ICONDIRENTRY (was 5, but must be 0)", nullptr},
      {"directory cut", [](auto& f) { f.resize(15); }, "failed to fill whole buffer", nullptr},
      {"data past the end", [](auto& f) { put32(f, 14, 1000); }, "failed to fill whole buffer",
       nullptr},
      {"header size", [](auto& f) { put32(f, 22, 108); }, nullptr,
       "Invalid BMP header size (was 108, must be 40)"},
      {"width", [](auto& f) { put32(f, 26, 0); }, nullptr,
       "Invalid BMP width (was 0, but must be at least 1)"},
      {"width 2^31", [](auto& f) { put32(f, 26, 0x80000000u); }, nullptr,
       "Invalid BMP width (was -2147483648, but must be at least 1)"},
      {"wide over tiny data", [](auto& f) { put32(f, 26, 0x7fffffffu); }, nullptr,
       "failed to fill whole buffer"},
      {"height", [](auto& f) { put32(f, 30, 1); }, nullptr,
       "Invalid BMP height (was 1, but must be at least 2)"},
      {"odd height", [](auto& f) { put32(f, 30, 5); }, nullptr,
       "Invalid height field in BMP header (was 5, but must be divisible by 2)"},
      {"bits", [](auto& f) { put16(f, 36, 2); }, nullptr, "Unsupported BMP bits-per-pixel (2)"},
      {"rows missing", [](auto& f) { put32(f, 14, 40 + 10); }, nullptr,
       "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that damage does not add up.
    auto bytes = base;
    c.corrupt(bytes);
    auto ico = read_ico(bytes);
    if (c.read_text) {
      ASSERT_FALSE(ico);
      EXPECT_EQ(ico.error(), c.read_text);
      // Nothing was read, so there is no entry to decode.
      continue;
    }
    ASSERT_TRUE(ico) << ico.error();
    auto img = decode_icon_picture(ico->entries[0].data, ico->entries[0].size);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(), c.decode_text);
  }
  // The untouched file decodes; a decoded size other than the measured one is refused.
  auto ico = read_ico(base);
  ASSERT_TRUE(ico);
  // Shows that the base file itself is sound, so the refusals above come from the single changed
  // field.
  EXPECT_TRUE(decode_icon_picture(ico->entries[0].data, ico->entries[0].size));
  EXPECT_EQ(decode_icon_picture(ico->entries[0].data, {3, 2}).error(),
            "Encoded image has wrong dimensions (was 2x2, but should be 3x2)");
}

TEST(IcoReader, ManyEntriesShareOneSpan) {
  // 65,535 directory entries all naming the same picture: spans, no copies.
  const auto bmp = icon_bmp(1, 2, 32, 4);
  // 65,535 is the most a 16-bit entry count can hold. The directory takes 1,048,566 bytes, and the
  // single 44-byte picture follows it.
  std::vector<std::uint8_t> f(6 + 16 * 65535, 0);
  put16(f, 2, 1), put16(f, 4, 65535);
  const std::uint32_t at = static_cast<std::uint32_t>(f.size());
  // Within an entry, offset 8 is the data length and 12 the data position; both are the same for
  // all entries.
  for (std::size_t i = 0; i < 65535; ++i)
    put32(f, 6 + i * 16 + 8, static_cast<std::uint32_t>(bmp.size())), put32(f, 6 + i * 16 + 12, at);
  // Must come before read_ico: the entries point into f, and growing the vector may move its
  // bytes.
  f.insert(f.end(), bmp.begin(), bmp.end());
  auto ico = read_ico(f);
  ASSERT_TRUE(ico) << ico.error();
  ASSERT_EQ(ico->entries.size(), 65535u);
  // Compares addresses, not contents: equal bytes at another address would mean a copy had been
  // made.
  EXPECT_EQ(ico->entries[65534].data.data(), f.data() + at);
}

// Compares decoded pixels with the PNGs that icns2png extracts from the same file, so both start
// from identical packed data.
TEST(IcnsReader, PackedRgbMatchesIcns2png) {
  image_test::TempDir dir;
  ASSERT_TRUE(sh("convert -size 16x16 gradient:red-blue -depth 8 " + (dir / "a16.png")));
  ASSERT_TRUE(
      sh("convert -size 48x48 gradient:yellow-green -alpha set -channel A -fx 'i/w' "
         "+channel -depth 8 " +
         (dir / "a48.png")));
  ASSERT_TRUE(
      sh("convert -size 128x128 plasma:fractal -alpha set -channel A -fx 'j/h' +channel "
         "-depth 8 " +
         (dir / "a128.png")));
  const std::string icns = dir / "t.icns";
  ASSERT_TRUE(sh("png2icns " + icns + " " + (dir / "a16.png") + " " + (dir / "a48.png") + " " +
                 (dir / "a128.png")));
  const auto bytes = read_file(icns);
  auto family = read_icns(bytes);
  ASSERT_TRUE(family) << family.error();
  ASSERT_TRUE(sh("icns2png -x -o " + dir.path().string() + " " + icns));
  const auto types = offered_icns_types(*family);
  // One type is offered per picture put in. A mask element listed as a picture of its own would
  // raise the count.
  ASSERT_EQ(types.size(), 3u);
  for (const auto* t : types) {
    SCOPED_TRACE(std::string(t->code));
    auto img = decode_icns_type(*family, *t, nullptr);
    ASSERT_TRUE(img) << img.error();
    const std::string side = std::to_string(t->size.width);
    // The file name is built from the type's width, for example t_48x48x32.png, in the directory
    // given to icns2png above.
    const auto want = magick_rgba(dir / ("t_" + side + "x" + side + "x32.png"));
    EXPECT_EQ(image_test::max_diff(img->rgba, want), 0);
  }
}

TEST(IcnsReader, TypesNeedTheirMasks) {
  // An element is a 4-byte type, a big-endian length and n data bytes. The length includes the 8
  // header bytes, so 256 bytes of data store 264.
  auto element = [](const char* type, std::size_t n, std::uint8_t fill = 0) {
    std::vector<std::uint8_t> e(8 + n, fill);
    std::memcpy(e.data(), type, 4);
    const auto len = static_cast<std::uint32_t>(8 + n);
    e[4] = static_cast<std::uint8_t>(len >> 24), e[5] = static_cast<std::uint8_t>(len >> 16),
    e[6] = static_cast<std::uint8_t>(len >> 8), e[7] = static_cast<std::uint8_t>(len);
    return e;
  };
  auto family_of = [](std::vector<std::vector<std::uint8_t>> elements) {
    std::vector<std::uint8_t> f = {'i', 'c', 'n', 's', 0, 0, 0, 0};
    for (auto& e : elements)
      f.insert(f.end(), e.begin(), e.end());
    // Taken after all elements are appended, as the total covers the 8-byte file header and
    // everything behind it.
    const auto len = static_cast<std::uint32_t>(f.size());
    f[4] = static_cast<std::uint8_t>(len >> 24), f[5] = static_cast<std::uint8_t>(len >> 16),
    f[6] = static_cast<std::uint8_t>(len >> 8), f[7] = static_cast<std::uint8_t>(len);
    return f;
  };
  // il32 without l8mk is not offered; with it, it is.
  auto f1 = family_of({element("il32", 32 * 32 * 4)});
  EXPECT_TRUE(offered_icns_types(*read_icns(f1)).empty());
  // l8mk holds one byte of alpha per pixel, 32 × 32 of them, here all 255.
  auto f2 = family_of({element("il32", 32 * 32 * 4), element("l8mk", 32 * 32, 255)});
  auto fam2 = read_icns(f2);
  ASSERT_EQ(offered_icns_types(*fam2).size(), 1u);
  EXPECT_TRUE(decode_icns_type(*fam2, *find_icns_type("il32"), nullptr));
  // Only masks and a table of contents: nothing offered.
  auto f3 = family_of({element("TOC ", 8), element("s8mk", 256), element("ICN#", 256)});
  EXPECT_TRUE(offered_icns_types(*read_icns(f3)).empty());
  // 1-bit with mask and the palette types that use it.
  auto f4 = family_of({element("ICN#", 256, 0xff), element("icl8", 1024, 5),
                       element("icl4", 512, 0x12), element("ICON", 128, 0)});
  auto fam4 = read_icns(f4);
  ASSERT_EQ(offered_icns_types(*fam4).size(), 3u);
  auto icl8 = decode_icns_type(*fam4, *find_icns_type("icl8"), nullptr);
  ASSERT_TRUE(icl8) << icl8.error();
  // Every icl8 pixel is palette index 5, expected as ff ff 00. The alpha comes from ICN#, whose
  // 256 bytes are 128 of image and 128 of mask; filled with 0xff, they set every mask bit.
  EXPECT_EQ(icl8->rgba[0], 0xff);
  EXPECT_EQ(icl8->rgba[1], 0xff);
  EXPECT_EQ(icl8->rgba[2], 0x00);
  EXPECT_EQ(icl8->rgba[3], 255);
  auto icon = decode_icns_type(*fam4, *find_icns_type("ICON"), nullptr);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->rgba[0], 255);  // bit 0: white
}

TEST(IcnsReader, RefusedFieldsTable) {
  auto be = [](std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    v[at] = static_cast<std::uint8_t>(x >> 24), v[at + 1] = static_cast<std::uint8_t>(x >> 16),
    v[at + 2] = static_cast<std::uint8_t>(x >> 8), v[at + 3] = static_cast<std::uint8_t>(x);
  };
  // The file header, then one ic07 element with its type at 8, its length of 12 at 12 and four
  // data bytes at 16. The total of 20 is filled in below.
  std::vector<std::uint8_t> base = {'i', 'c', 'n', 's', 0, 0,  0, 0, 'i', 'c',
                                    '0', '7', 0,   0,   0, 12, 1, 2, 3,   4};
  be(base, 4, static_cast<std::uint32_t>(base.size()));
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> corrupt;
    const char* text;
  };
  // A length of 7 is below the element's own 8-byte header and gets its own text. Lengths of 100
  // and 40 are well formed but reach past the 20 bytes present.
  const Case cases[] = {
      {"magic", [](auto& f) { f[0] = 'x'; }, "not an icns file (wrong magic literal)"},
      {"element length", [&](auto& f) { be(f, 12, 7); }, "invalid element length"},
      {"element past the end", [&](auto& f) { be(f, 12, 100); }, "failed to fill whole buffer"},
      {"total past the end", [&](auto& f) { be(f, 4, 40); }, "failed to fill whole buffer"},
      {"cut header", [](auto& f) { f.resize(6); }, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = base;
    c.corrupt(bytes);
    auto fam = read_icns(bytes);
    ASSERT_FALSE(fam);
    EXPECT_EQ(fam.error(), c.text);
  }
  // read_icns accepts the four meaningless data bytes, as it checks only the structure; the
  // content is refused when the type is decoded.
  auto fam = read_icns(base);
  ASSERT_TRUE(fam);
  EXPECT_EQ(decode_icns_type(*fam, *find_icns_type("ic07"), nullptr).error(),
            "element to be decoded contains neither JPEG 2000 nor PNG data");
  // Turns ic07 into ic04, whose error text also names ARGB. From here on each step edits the same
  // buffer and builds on the one before.
  base[10] = '0', base[11] = '4';
  fam = read_icns(base);
  EXPECT_EQ(decode_icns_type(*fam, *find_icns_type("ic04"), nullptr).error(),
            "element to be decoded contains neither ARGB nor JPEG 2000 nor PNG data");
  // ARGB with runs that overflow the plane.
  base[16] = 'A', base[17] = 'R', base[18] = 'G', base[19] = 'B';
  base.push_back(0xff), base.push_back(1);
  // Two bytes were added, so the total becomes 22 and the element 8 + 6 = 14. Without the new
  // lengths the added bytes would lie outside the element.
  be(base, 4, static_cast<std::uint32_t>(base.size())), be(base, 12, 14);
  fam = read_icns(base);
  ASSERT_TRUE(fam) << fam.error();
  EXPECT_EQ(decode_icns_type(*fam, *find_icns_type("ic04"), nullptr).error(),
            "invalid RLE-compressed data");
}
