// Writer and reader of the picture container.
#include "plugin_protocol/img_container.hpp"

#include <algorithm>
#include <cstring>

namespace plugin_protocol {
namespace {

// Pixel bytes of one entry, in 64 bits: 32768 × 32768 × 4 does not fit 32.
std::uint64_t pixel_bytes(std::uint32_t width, std::uint32_t height) {
  // Widening comes before the multiplication; a 32-bit product would already have wrapped. The
  // factor is four bytes a pixel whatever the container's `channels` and `bits` say, so 2 × 3
  // pixels take 24 bytes.
  return std::uint64_t{width} * std::uint64_t{height} * 4;
}

// Writes into a buffer sized up front; never grows it.
class Cursor {
 public:
  // No write is checked against the buffer's end, so the caller must have sized the buffer for
  // everything it will write or skip.
  explicit Cursor(std::uint8_t* out) : p_(out) {}
  void u8(std::uint8_t v) { *p_++ = v; }
  void u32(std::uint32_t v) {
    // Least significant byte first, whatever the machine's own order: 0x01020304 is stored as 04
    // 03 02 01. get_u32 reads the same order.
    for (int i = 0; i < 4; ++i)
      *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void bytes(const std::uint8_t* src, std::size_t n) {
    // An empty vector may hand over a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(p_, src, n);
    p_ += n;
  }
  // The buffer starts zeroed: what is skipped stays zero.
  void skip(std::size_t n) { p_ += n; }

 private:
  std::uint8_t* p_;
};

// Needs four readable bytes at `p`. Each byte is widened to unsigned before its shift, since a
// plain byte becomes a signed int and a top byte of 0x80 or more would be shifted into the sign
// bit.
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

// Must agree with what write_img_container emits, which allocates exactly this much. Pixel room
// follows from each entry's width and height, not from how many bytes `pixels` holds.
std::uint64_t img_container_size(const ImgContainer& container) {
  std::uint64_t size =
      IMG_HEADER_SIZE + IMG_ENTRY_HEAD_SIZE * std::uint64_t{container.entries.size()};
  if ((container.flags & IMG_FLAG_LEVEL_TABLE) == 0)
    for (const auto& e : container.entries)
      size += pixel_bytes(e.width, e.height);
  return size;
}

std::vector<std::uint8_t> write_img_container(const ImgContainer& container) {
  const bool levels = (container.flags & IMG_FLAG_LEVEL_TABLE) != 0;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(img_container_size(container)));
  Cursor w(out.data());
  w.bytes(IMG_MAGIC, sizeof IMG_MAGIC);
  w.u8(container.flags);
  w.u32(container.width);
  w.u32(container.height);
  w.u8(container.channels);
  w.u8(container.bits);
  w.u32(static_cast<std::uint32_t>(container.entries.size()));
  for (const auto& e : container.entries) {
    w.u32(e.value);
    w.u32(e.width);
    w.u32(e.height);
    // A level table is entry heads only; any pixels an entry carries are left out, as the size
    // calculation assumes.
    if (levels) continue;
    // The entry always fills the room its dimensions call for, so the next head lands where the
    // reader looks. A 2 × 2 entry wants 16 bytes: with 10 at hand, 6 zero bytes follow; with 20,
    // the last 4 are dropped.
    const auto want = static_cast<std::size_t>(pixel_bytes(e.width, e.height));
    const std::size_t have = std::min(want, e.pixels.size());
    w.bytes(e.pixels.data(), have);
    w.skip(want - have);
  }
  return out;
}

plimbar::expected<ImgContainer, std::string> build_frame_container(std::uint8_t channels,
                                                                   std::uint8_t bits,
                                                                   std::uint8_t flags,
                                                                   std::vector<ImgEntry> frames) {
  if (frames.empty()) return plimbar::unexpected(std::string("no frames decoded"));
  ImgContainer c;
  // The overall size is the largest width and the largest height, taken separately: frames of 10 ×
  // 40 and 30 × 20 give 30 × 40.
  for (const auto& f : frames) {
    c.width = std::max(c.width, f.width);
    c.height = std::max(c.height, f.height);
  }
  // A single frame is stored as a plain still picture, without the caller's flags. The count must
  // be read before `frames` is moved from below.
  c.flags = frames.size() == 1 ? 0 : flags;
  c.channels = channels;
  c.bits = bits;
  c.entries = std::move(frames);
  return c;
}

// Takes over `pixels` without comparing its length with the dimensions; a mismatch is padded or
// cut only when the container is written.
ImgContainer still_picture(std::uint32_t width, std::uint32_t height,
                           std::vector<std::uint8_t> pixels, std::uint8_t channels,
                           std::uint8_t bits) {
  ImgContainer c;
  c.width = width;
  c.height = height;
  c.channels = channels;
  c.bits = bits;
  c.entries.push_back(ImgEntry{0, width, height, std::move(pixels)});
  return c;
}

// Produces the bytes that write_img_container puts before the pixels of an unflagged container
// with one entry of value 0, so pixels can be placed right behind them without building a
// container. The fields are 4+1+4+4+1+1+4 = 19 header bytes and 12 for the entry head. A change of
// layout must be made here, in the writer and in the reader.
std::array<std::uint8_t, IMG_BITMAP_HEAD_SIZE> still_picture_head(std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  std::uint8_t channels,
                                                                  std::uint8_t bits) {
  std::array<std::uint8_t, IMG_BITMAP_HEAD_SIZE> head{};
  Cursor w(head.data());
  w.bytes(IMG_MAGIC, sizeof IMG_MAGIC);
  w.u8(0);  // flags: one still bitmap
  w.u32(width);
  w.u32(height);
  w.u8(channels);
  w.u8(bits);
  w.u32(1);
  w.u32(0);  // value
  w.u32(width);
  w.u32(height);
  return head;
}

// Describes picture sizes without pixels; the level flag is added whatever `flags` holds. Sizes of
// 4000 × 3000 and 2000 × 1500 give an overall 4000 × 3000. An empty list gives a container with no
// entries, which read_img_container refuses.
ImgContainer level_table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes,
                         std::uint8_t flags, std::uint8_t channels, std::uint8_t bits) {
  ImgContainer c;
  c.flags = static_cast<std::uint8_t>(flags | IMG_FLAG_LEVEL_TABLE);
  c.channels = channels;
  c.bits = bits;
  c.entries.reserve(sizes.size());
  for (const auto& [w, h] : sizes) {
    c.width = std::max(c.width, w);
    c.height = std::max(c.height, h);
    c.entries.push_back(ImgEntry{0, w, h, {}});
  }
  return c;
}

std::optional<ImgContainer> read_img_container(std::span<const std::uint8_t> bytes) {
  // The length test comes first so that memcmp never reads past a short input.
  if (bytes.size() < sizeof IMG_MAGIC ||
      std::memcmp(bytes.data(), IMG_MAGIC, sizeof IMG_MAGIC) != 0)
    return std::nullopt;
  if (bytes.size() < IMG_HEADER_SIZE) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  ImgContainer c;
  c.flags = p[4];
  c.width = get_u32(p + 5);
  c.height = get_u32(p + 9);
  c.channels = p[13];
  c.bits = p[14];
  const std::uint32_t count = get_u32(p + 15);
  const bool levels = (c.flags & IMG_FLAG_LEVEL_TABLE) != 0;
  // The side limit holds only where pixels follow; a level table may describe a larger picture.
  if (!levels && (c.width > IMG_MAX_SIDE || c.height > IMG_MAX_SIDE)) return std::nullopt;
  if (c.channels < 1 || c.channels > 4) return std::nullopt;
  // Bounding the count before reserve() keeps a damaged header from asking for a huge allocation.
  if (count < 1 || count > IMG_MAX_ENTRIES) return std::nullopt;
  c.entries.reserve(count);
  // Every size below is checked against what is left, in 64 bits, before anything is copied.
  std::uint64_t offset = IMG_HEADER_SIZE;
  const std::uint64_t total = bytes.size();
  for (std::uint32_t i = 0; i < count; ++i) {
    // `offset` never exceeds `total`, because each advance is preceded by a check of what is left,
    // so this unsigned subtraction cannot wrap.
    if (total - offset < IMG_ENTRY_HEAD_SIZE) return std::nullopt;
    const std::uint8_t* head = p + offset;
    ImgEntry e;
    e.value = get_u32(head);
    e.width = get_u32(head + 4);
    e.height = get_u32(head + 8);
    offset += IMG_ENTRY_HEAD_SIZE;
    if (e.width == 0 || e.height == 0) return std::nullopt;
    if (!levels) {
      // Limiting the sides first also bounds the product computed next.
      if (e.width > IMG_MAX_SIDE || e.height > IMG_MAX_SIDE) return std::nullopt;
      const std::uint64_t need = pixel_bytes(e.width, e.height);
      if (total - offset < need) return std::nullopt;
      // The pixels are copied, so the result does not depend on `bytes` staying alive.
      e.pixels.assign(p + offset, p + offset + need);
      offset += need;
    }
    c.entries.push_back(std::move(e));
  }
  // Bytes after the last entry are ignored, so the input may be longer than the container.
  return c;
}

}  // namespace plugin_protocol
