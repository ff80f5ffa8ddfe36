// The icon set in process: level order, the level table, the state kept between requests and
// the error table.
#include <gtest/gtest.h>

#include <plugin_protocol/img_container.hpp>

#include <cstring>

#include "icon_set.hpp"

using plugin_protocol::ErrorCode;

namespace {

// Little-endian, as ICO and BMP fields are; put32 does the same for four bytes.
void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  v[at] = static_cast<std::uint8_t>(x), v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i)
    v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// An ICO whose entries are 32-bit BMP pictures of the given sizes, each filled with its index.
std::vector<std::uint8_t> ico(const std::vector<std::pair<int, int>>& sizes) {
  // A 6-byte header and one 16-byte directory entry per picture. The entries' width and height
  // bytes stay 0, so the sizes the tests expect have to come from the pictures.
  std::vector<std::uint8_t> f(6 + 16 * sizes.size(), 0);
  // Type 1 marks an icon file; the count follows it.
  put16(f, 2, 1), put16(f, 4, static_cast<std::uint32_t>(sizes.size()));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto [w, h] = sizes[i];
    // The fill value is the index plus 1, so entry 0 can be told from zeroed memory.
    std::vector<std::uint8_t> bmp(40 + static_cast<std::size_t>(w) * h * 4,
                                  static_cast<std::uint8_t>(i + 1));
    std::fill(bmp.begin(), bmp.begin() + 40, 0);
    // The BMP header: its own length, width, height, planes and bits per pixel. Icon bitmaps store
    // twice the height, to count the mask rows as well; no mask is written here.
    put32(bmp, 0, 40), put32(bmp, 4, w), put32(bmp, 8, h * 2), put16(bmp, 12, 1),
        put16(bmp, 14, 32);
    put32(f, 6 + 16 * i + 8, static_cast<std::uint32_t>(bmp.size()));
    // The offset has to be taken before the insert, while the file's end is where this picture
    // will start. With two entries the first lands at 6 + 32 = 38.
    put32(f, 6 + 16 * i + 12, static_cast<std::uint32_t>(f.size()));
    f.insert(f.end(), bmp.begin(), bmp.end());
  }
  return f;
}

// Throws instead of asserting, so it can be used inside expressions; GoogleTest reports the
// exception as a failure.
plugin_protocol::ImgContainer parse(const plugin_protocol::RenderOutcome& r) {
  if (!r) throw std::runtime_error(r.error().message);
  auto c = plugin_protocol::read_img_container(*r);
  if (!c) throw std::runtime_error("not a container");
  return *c;
}

}  // namespace

// The pixel counts in file order are 1024, 256, 2048, 4096, 2048 and 1024, which gives two ties:
// one settled by width, one by file order.
TEST(IconSet, LevelOrderIsPixelCountThenWidthThenFileOrder) {
  iconlens::IconSet set;
  const auto table = parse(iconlens::load_icon_entries(
      ico({{32, 32}, {16, 16}, {64, 32}, {32, 128}, {32, 64}, {32, 32}}), set));
  // The two flags that table() combines: a level table, with levels fetched separately.
  EXPECT_EQ(table.flags, 6);
  EXPECT_EQ(table.channels, 4);
  EXPECT_EQ(table.bits, 32);
  // The largest width and the largest height over the entries, 64 from 64x32 and 128 from 32x128,
  // although no picture measures 64x128.
  EXPECT_EQ(table.width, 64u);
  EXPECT_EQ(table.height, 128u);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {{16, 16}, {32, 32}, {32, 32},
                                                                     {32, 64}, {64, 32}, {32, 128}};
  ASSERT_EQ(table.entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table.entries[i].width, want[i].first);
    EXPECT_EQ(table.entries[i].height, want[i].second);
    EXPECT_TRUE(table.entries[i].pixels.empty());
  }
  // The two 32 × 32 levels keep their file order: entry 0 (filled with 1) before entry 5 (6).
  EXPECT_EQ(parse(iconlens::render_icon_level(set, 1)).entries[0].pixels[0], 1);
  EXPECT_EQ(parse(iconlens::render_icon_level(set, 2)).entries[0].pixels[0], 6);
  // A rendered level is a plain picture: no flags, and its own size instead of the table's.
  const auto level = parse(iconlens::render_icon_level(set, 5));
  EXPECT_EQ(level.flags, 0);
  EXPECT_EQ(level.width, 32u);
  EXPECT_EQ(level.height, 128u);
}

TEST(IconSet, ErrorsAndKeptState) {
  iconlens::IconSet set;
  auto before = iconlens::render_icon_level(set, 0);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, ErrorCode::Other);
  EXPECT_EQ(before.error().message, "render_level before render");

  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    const char* text;
  };
  auto bad_type = ico({{16, 16}});
  auto no_entries = ico({});
  auto cut = ico({{16, 16}, {32, 32}});
  // One byte less, so the second picture ends just past the file while its directory entry is
  // intact.
  cut.resize(cut.size() - 1);
  // A valid family of 16 bytes whose sole element is an empty table of contents, so it parses but
  // offers no picture.
  std::vector<std::uint8_t> icns_masks = {'i', 'c', 'n', 's', 0, 0, 0, 16,
                                          'T', 'O', 'C', ' ', 0, 0, 0, 8};
  // An element length includes its own 8-byte header, so 7 cannot be valid.
  std::vector<std::uint8_t> icns_short = {'i', 'c', 'n', 's', 0, 0, 0, 16,
                                          'i', 'c', '0', '7', 0, 0, 0, 7};
  const Case cases[] = {
      {"empty", {}, "unknown icon format"},
      {"text", {'h', 'e', 'l', 'l', 'o'}, "unknown icon format"},
      {"no entries", no_entries, "ico file has no entries"},
      {"last entry past the end", cut, "read ico: failed to fill whole buffer"},
      {"icns without icons", icns_masks, "icns file has no icons"},
      {"icns element length", icns_short, "read icns: invalid element length"},
  };
  // Loads a good file first, so there is a state for the failing cases to leave alone.
  ASSERT_TRUE(iconlens::load_icon_entries(ico({{16, 16}, {32, 32}, {48, 48}}), set));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = iconlens::load_icon_entries(c.input, set);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Other);
    EXPECT_EQ(r.error().message, c.text);
  }
  // The failed renders left the three-level file in place.
  EXPECT_EQ(parse(iconlens::render_icon_level(set, 2)).width, 48u);
  // Three pictures are levels 0 to 2, which makes 3 the first level out of range.
  auto out = iconlens::render_icon_level(set, 3);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::NotFound);
  EXPECT_EQ(out.error().message, "no level 3");
}

// A broken picture must not fail the load: the table lists it, and the error appears when that
// level is asked for.
TEST(IconSet, UndecodableEntriesFailOnlyTheirLevel) {
  // Entry 0: a PNG 2^31 pixels wide over a few bytes (measured from its header, refused when
  // decoded); entry 1: a fine 8 × 8 picture.
  auto f = ico({{8, 8}, {8, 8}});
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0,
                                   13,   'I', 'H', 'D', 'R',  0x80, 0,    0,    0, 0, 0,
                                   0,    1,   8,   6,   0,    0,    0,    0,    0, 0, 0};
  // Bytes 18 and 19 hold the low half of entry 0's offset (6 + 12). The 33 PNG bytes fit into the
  // 296 bytes of that 8x8 bitmap.
  std::memcpy(f.data() + (f[18] | (f[19] << 8)), png.data(), png.size());
  iconlens::IconSet set;
  const auto table = parse(iconlens::load_icon_entries(f, set));
  ASSERT_EQ(table.entries.size(), 2u);
  // The huge picture has the larger pixel count, so entry 0 of the file becomes level 1 and the
  // good one level 0.
  auto bad = iconlens::render_icon_level(set, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::NotFound);
  EXPECT_TRUE(bad.error().message.starts_with("decode ico entry: ")) << bad.error().message;
  EXPECT_TRUE(iconlens::render_icon_level(set, 0));
}
