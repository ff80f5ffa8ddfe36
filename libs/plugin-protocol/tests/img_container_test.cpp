// The picture container: writer, frame builder and the reader's acceptance rules.
#include "plugin_protocol/img_container.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace pp = plugin_protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the value least significant byte first, whatever the host's byte order: 0x0102 becomes
// 02 01 00 00.
void u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A hand-made container, so that malformed ones can be built too.
struct Raw {
  std::uint8_t flags = 0;
  // The header size is kept apart from the entry sizes, and count apart from entries.size(), so
  // that a test can make them disagree.
  std::uint32_t width = 1, height = 1;
  std::uint8_t channels = 4, bits = 32;
  std::uint32_t count = 1;
  struct E {
    std::uint32_t width = 1, height = 1;
    std::size_t pixel_bytes = SIZE_MAX;  // SIZE_MAX: width × height × 4 (none in a level table)
  };
  std::vector<E> entries{E{}};
  std::size_t tail = 0;    // bytes appended after the last entry
  std::ptrdiff_t cut = 0;  // bytes removed from the end

  // Lays out a 19-byte header (4 magic, 1 flags, 4 width, 4 height, 1 channels, 1 bits, 4 count),
  // then for each entry a 12-byte head and its pixels. Nothing is validated here. A default Raw
  // gives 19 + 12 + 4 = 35 bytes.
  Bytes bytes() const {
    Bytes b{0xFF, 'I', 'M', 'G', flags};
    u32(b, width);
    u32(b, height);
    b.push_back(channels);
    b.push_back(bits);
    u32(b, count);
    for (const auto& e : entries) {
      // Each entry carries the value 7, which the field test below expects to read back.
      u32(b, 7);
      u32(b, e.width);
      u32(b, e.height);
      std::size_t n = e.pixel_bytes;
      // Flag bit 4 marks a level table, whose entries are heads only. Otherwise a 3x2 entry gets
      // 24 bytes; widening to size_t first keeps the product from wrapping at 32 bits.
      if (n == SIZE_MAX) n = (flags & 4) ? 0 : std::size_t{e.width} * e.height * 4;
      b.insert(b.end(), n, 0x5A);
    }
    b.insert(b.end(), tail, 0xEE);
    // Cutting comes after the tail is added. A cut larger than the buffer would wrap the unsigned
    // size, so it must stay within the bytes built.
    b.resize(b.size() - static_cast<std::size_t>(cut));
    return b;
  }
};

Raw levels(std::uint32_t count, std::uint32_t w, std::uint32_t h) {
  Raw r;
  r.flags = 4;
  r.width = w;
  r.height = h;
  r.count = count;
  // The entries all repeat the header size, so a table takes 19 + 12 × count bytes.
  r.entries.assign(count, Raw::E{w, h});
  return r;
}

Raw bitmap(std::uint32_t w, std::uint32_t h) {
  Raw r;
  r.width = w;
  r.height = h;
  r.entries = {Raw::E{w, h}};
  return r;
}

template <class F>
Raw with(Raw r, F&& change) {
  // The change is made on a by-value copy, so each case starts from a fresh valid container and
  // differs only in what its lambda sets.
  change(r);
  return r;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes wrong_magic() {
  auto b = bitmap(1, 1).bytes();
  // Only the first magic byte differs; the rest stays a valid 1x1 picture, so the refusal can come
  // from nothing else.
  b[0] = 0xFE;
  return b;
}

Bytes first(const Bytes& b, std::size_t n) {
  // n must not exceed the size of b, or the end iterator would run past the buffer.
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

struct ReadCase {
  const char* name;
  Bytes bytes;
  bool accepted;
};

TEST(ImgContainerReader, AcceptsAndRefusesByTheRules) {
  // Limits are tested in pairs, the last accepted value next to the first refused one: 32768 and
  // 32769 for a side, 4096 and 4097 for the count. Level tables are exempt from the side limit, as
  // 40000x30000 shows. For the cut cases, one row of a 3x2 bitmap is 3 × 4 = 12 bytes, and 18
  // bytes is one short of the header.
  const std::vector<ReadCase> cases = {
      {"one 1x1 bitmap", bitmap(1, 1).bytes(), true},
      {"18 bytes after the magic", first(bitmap(1, 1).bytes(), 18), false},
      {"wrong magic", wrong_magic(), false},
      {"header width 32768", with(bitmap(1, 1), [](Raw& r) { r.width = 32768; }).bytes(), true},
      {"header width 32769", with(bitmap(1, 1), [](Raw& r) { r.width = 32769; }).bytes(), false},
      {"header height 32769", with(bitmap(1, 1), [](Raw& r) { r.height = 32769; }).bytes(), false},
      {"level table 40000x30000", levels(1, 40000, 30000).bytes(), true},
      {"level tables take sizes beyond 32768 per entry", levels(3, 70000, 1).bytes(), true},
      {"count 0",
       with(bitmap(1, 1),
            [](Raw& r) {
              // Both must change: with the entry left in place, this would also be a container
              // with trailing bytes.
              r.count = 0;
              r.entries.clear();
            })
           .bytes(),
       false},
      {"count 4096", levels(4096, 2, 2).bytes(), true},
      {"count 4097", levels(4097, 2, 2).bytes(), false},
      {"channels 0", with(bitmap(1, 1), [](Raw& r) { r.channels = 0; }).bytes(), false},
      {"channels 1", with(bitmap(1, 1), [](Raw& r) { r.channels = 1; }).bytes(), true},
      {"channels 5", with(bitmap(1, 1), [](Raw& r) { r.channels = 5; }).bytes(), false},
      {"bits 0", with(bitmap(1, 1), [](Raw& r) { r.bits = 0; }).bytes(), true},
      {"entry width 0", with(bitmap(1, 1), [](Raw& r) { r.entries[0].width = 0; }).bytes(), false},
      {"entry height 0", with(bitmap(1, 1), [](Raw& r) { r.entries[0].height = 0; }).bytes(),
       false},
      {"level of width 0", with(levels(2, 5, 5), [](Raw& r) { r.entries[1].width = 0; }).bytes(),
       false},
      {"last pixel row missing", with(bitmap(3, 2), [](Raw& r) { r.cut = 12; }).bytes(), false},
      {"last pixel byte missing", with(bitmap(3, 2), [](Raw& r) { r.cut = 1; }).bytes(), false},
      {"entry head cut", with(levels(2, 5, 5), [](Raw& r) { r.cut = 1; }).bytes(), false},
      {"fewer entries than counted", with(bitmap(2, 2), [](Raw& r) { r.count = 2; }).bytes(),
       false},
      {"bytes after the last entry", with(bitmap(2, 2), [](Raw& r) { r.tail = 9; }).bytes(), true},
      {"32768x32768 entry without its pixels",
       with(bitmap(1, 1),
            [](Raw& r) {
              // 4 × 32768 × 32768 is exactly 2^32, which is 0 in 32 bits. Both sides are within
              // the limit, so only a wider product reveals that the pixels are missing.
              r.entries[0] = {32768, 32768, 0};
            })
           .bytes(),
       false},
      {"32768x32768 entry in a small header",
       with(bitmap(1, 1),
            [](Raw& r) {
              // Here a few pixel bytes are present, 16 of the 2^32 needed, while the header still
              // claims 1x1.
              r.entries[0] = {32768, 32768, 16};
            })
           .bytes(),
       false},
      {"65536x65536 entry (4 × w × h wraps 32 bits)",
       with(bitmap(1, 1),
            [](Raw& r) {
              r.entries[0] = {65536, 65536, 0};
            })
           .bytes(),
       false},
      {"entry width 32769",
       with(bitmap(1, 1),
            [](Raw& r) {
              // One past the side limit, this time in the entry while the header stays 1x1, so
              // entries are held to the limit on their own.
              r.entries[0] = {32769, 1, 0};
            })
           .bytes(),
       false},
      {"header size disagrees with the entries",
       with(bitmap(2, 3),
            [](Raw& r) {
              // The entry stays 2x3 with its 24 bytes; the reader does not compare it with the
              // header's 9x1.
              r.width = 9;
              r.height = 1;
            })
           .bytes(),
       true},
      {"other flag bits ignored", with(bitmap(1, 1), [](Raw& r) { r.flags = 0xF3; }).bytes(), true},
      {"UTF-8 text", text("hello, world: a report that is long enough"), false},
      {"text that starts with IMG",
       text("IMG\x01\x00\x00\x00\x01\x00\x00\x00\x04\x20\x01\x00\x00\x00 and more"), false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pp::read_img_container(c.bytes).has_value(), c.accepted) << c.name;
}

TEST(ImgContainerReader, ReadsFieldsAndCopiesPixels) {
  Bytes b = with(bitmap(2, 1), [](Raw& r) {
              r.flags = 1;
              r.channels = 2;
              r.bits = 16;
            }).bytes();
  // Offset 31 is the 19-byte header plus the 12-byte entry head.
  b[19 + 12] = 1;  // first pixel byte
  auto c = pp::read_img_container(b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flags, 1);
  EXPECT_EQ(c->width, 2u);
  EXPECT_EQ(c->height, 1u);
  EXPECT_EQ(c->channels, 2);
  EXPECT_EQ(c->bits, 16);
  ASSERT_EQ(c->entries.size(), 1u);
  EXPECT_EQ(c->entries[0].value, 7u);
  // Two pixels take 8 bytes even though the header says 2 channels and 16 bits: stored pixels are
  // 4 bytes each regardless of those fields.
  ASSERT_EQ(c->entries[0].pixels.size(), 8u);
  b[19 + 12] = 99;  // the result owns its pixels
  EXPECT_EQ(c->entries[0].pixels[0], 1);
}

TEST(ImgContainerWriter, OneBitmapTakes31PlusFourBytesPerPixel) {
  const Bytes pixels{1, 2, 3, 4};
  const auto bytes = pp::write_img_container(pp::still_picture(1, 1, pixels));
  EXPECT_EQ(bytes.size(), 35u);
  // With channels and bits left out of the call, 4 and 32 are written, and the entry value is 0.
  const Bytes expected{0xFF, 'I', 'M', 'G', 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 32, 1, 0, 0,
                       0,    0,   0,   0,   0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 2,  3, 4};
  EXPECT_EQ(bytes, expected);

  std::vector<std::uint8_t> big(200 * 100 * 4, 9);
  // Channels 3 and bits 24 are only recorded; the size is still 31 + 80000 = 80031 bytes.
  const auto c = pp::still_picture(200, 100, big, 3, 24);
  const auto out = pp::write_img_container(c);
  EXPECT_EQ(out.size(), 31u + 4u * 200 * 100);
  EXPECT_EQ(pp::img_container_size(c), out.size());
  EXPECT_EQ(pp::read_img_container(out), c);
  // A writer that hands the pixels over by itself starts with the same head.
  const auto head = pp::still_picture_head(200, 100, 3, 24);
  EXPECT_EQ(Bytes(head.begin(), head.end()), Bytes(out.begin(), out.begin() + head.size()));
}

TEST(ImgContainerWriter, LevelTablesCarryNoPixelsAndRoundTrip) {
  // The header takes the largest width and the largest height separately, 40000 from the first
  // level and 40001 from the third, so no single level need have that size. The flags come out as
  // the given 2 joined with the level bit 4.
  const auto table = pp::level_table({{40000, 30000}, {904, 678}, {256, 40001}}, 2);
  EXPECT_EQ(table.flags, 6);
  EXPECT_EQ(table.width, 40000u);
  EXPECT_EQ(table.height, 40001u);
  const auto bytes = pp::write_img_container(table);
  // Three bare entry heads follow the header: 19 + 36 = 55 bytes.
  EXPECT_EQ(bytes.size(), 19u + 3 * 12);
  EXPECT_EQ(pp::read_img_container(bytes), table);
}

TEST(ImgContainerWriter, PixelBuffersOfTheWrongLengthStillMakeAWholeContainer) {
  auto c = pp::still_picture(2, 2, {1, 2, 3});  // short: the rest is written as zero
  auto read = pp::read_img_container(pp::write_img_container(c));
  ASSERT_TRUE(read);
  // A 2x2 picture needs 16 bytes; the 3 given are kept and the other 13 are zero, so the reader
  // still finds a whole entry.
  Bytes expected(16, 0);
  expected[0] = 1, expected[1] = 2, expected[2] = 3;
  EXPECT_EQ(read->entries[0].pixels, expected);

  c.entries[0].pixels.assign(100, 7);  // long: only width × height × 4 bytes are written
  EXPECT_EQ(pp::write_img_container(c).size(), 31u + 16);
}

TEST(ImgContainerFrames, BuildsFromDecodedFrames) {
  EXPECT_EQ(pp::build_frame_container(4, 32, 1, {}).error(), "no frames decoded");

  // The same flags argument, 1, is passed here and for the pair below, but it is kept only when
  // there is more than one frame.
  auto one = pp::build_frame_container(4, 32, 1, {pp::ImgEntry{100, 3, 2, Bytes(24, 1)}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->flags, 0);  // a single frame is no animation

  // The frames differ in shape, 10x40 (1600 bytes) and 30x20 (2400 bytes), so the container size
  // of 30x40 has to combine the width of one with the height of the other.
  auto two = pp::build_frame_container(
      4, 32, 1,
      {pp::ImgEntry{50, 10, 40, Bytes(1600, 1)}, pp::ImgEntry{70, 30, 20, Bytes(2400, 2)}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->flags, 1);
  EXPECT_EQ(two->width, 30u);
  EXPECT_EQ(two->height, 40u);
  auto read = pp::read_img_container(pp::write_img_container(*two));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *two);
  EXPECT_EQ(read->entries[1].value, 70u);
}

}  // namespace
