/*
 * Parses ISO 9660 volume descriptors and directories and maps file offsets onto extents, with all
 * input going through the ReadAt callback. open picks the root record and decides whether names
 * are Joliet; list depends on that choice to decode names in the same tree. The records list
 * returns carry the extents that read later walks, and a directory record among them can be passed
 * back to list.
 */
#include "iso_reader.hpp"

#include <plimbar/utf8_encode.hpp>

#include <cstring>
#include <optional>

namespace isowell {

namespace {

// Descriptors read before giving up on finding the terminator.
constexpr int MAX_DESCRIPTORS = 64;
// Records in one directory; a larger count is a damaged image, not a directory.
constexpr std::size_t MAX_RECORDS = 500'000;
constexpr std::uint8_t FLAG_MULTI_EXTENT = 0x80;

std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit
  // a signed int. Bytes 00 08 00 00 give 2048.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Joliet names are UCS-2 big endian; pairs of surrogates are accepted as UTF-16.
std::string decode_joliet(const std::uint8_t* p, std::size_t len) {
  std::string out;
  const std::size_t units = len / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = static_cast<std::uint32_t>(p[2 * i] << 8 | p[2 * i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint32_t lo = static_cast<std::uint32_t>(p[2 * i + 2] << 8 | p[2 * i + 3]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra increment skips the low half; a surrogate without a partner is passed on as it is.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    plimbar::append_utf8(out, u);
  }
  return out;
}

// Primary names are d-characters; anything else is taken byte by byte so the result stays
// valid UTF-8.
std::string decode_primary(const std::uint8_t* p, std::size_t len) {
  std::string out;
  for (std::size_t i = 0; i < len; ++i)
    plimbar::append_utf8(out, p[i]);
  return out;
}

// The fields of one directory record; false when it is malformed.
bool parse_record(const std::uint8_t* r, std::size_t len, bool joliet, bool first_two,
                  DirRecord& out) {
  // 33 fixed bytes and at least one byte of name. The next check keeps the name inside the record:
  // a name length of 40 needs 73 bytes, so a 60-byte record is refused.
  if (len < 34) return false;
  const std::size_t name_len = r[32];
  if (33 + name_len > len) return false;
  out.flags = r[25];
  // Block and length are stored in both byte orders, little endian first, so only the first four
  // bytes of each pair are read.
  out.extents = {Extent{le32(r + 2), le32(r + 10)}};
  out.size = le32(r + 10);
  if (first_two && name_len == 1 && r[33] == 0) {
    out.name = ".";
  } else if (first_two && name_len == 1 && r[33] == 1) {
    out.name = "..";
  } else {
    out.name = joliet ? decode_joliet(r + 33, name_len) : decode_primary(r + 33, name_len);
  }
  return true;
}

}  // namespace

plimbar::expected<IsoReader, ParseError> IsoReader::open(ReadAt read_at) {
  IsoReader reader;
  reader.read_at_ = std::move(read_at);
  std::optional<DirRecord> primary, joliet;
  std::uint8_t vd[BLOCK_SIZE];
  for (int i = 0; i < MAX_DESCRIPTORS; ++i) {
    // Descriptors start at block 16, byte 32768. A failed read or a wrong signature only ends the
    // scan, so a primary descriptor found earlier still counts.
    if (!reader.read_at_((16 + static_cast<std::uint64_t>(i)) * BLOCK_SIZE, vd)) break;
    if (std::memcmp(vd + 1, "CD001", 5) != 0) break;
    const std::uint8_t type = vd[0];
    if (type == 255) break;
    const bool block_ok = (vd[128] | vd[129] << 8) == BLOCK_SIZE;
    // The first usable descriptor of each type wins. One whose logical block size is not 2048 is
    // passed over, because all offsets here are computed with BLOCK_SIZE.
    if (type == 1 && !primary && block_ok) {
      DirRecord root;
      if (parse_record(vd + 156, 34, false, false, root)) primary = root;
    } else if (type == 2 && !joliet && block_ok && vd[88] == '%' && vd[89] == '/' &&
               (vd[90] == '@' || vd[90] == 'C' || vd[90] == 'E')) {
      DirRecord root;
      if (parse_record(vd + 156, 34, true, false, root)) joliet = root;
    }
  }
  if (!primary) return plimbar::unexpected(ParseError{});
  // This flag and the root must come from the same descriptor: list uses it to choose the name
  // decoding for the whole tree.
  reader.joliet_ = joliet.has_value();
  reader.root_ = joliet ? *joliet : *primary;
  reader.root_.name = "/";
  return reader;
}

plimbar::expected<std::vector<DirRecord>, ParseError> IsoReader::list(const DirRecord& dir) const {
  std::vector<DirRecord> records;
  std::optional<DirRecord> pending;  // a file whose further extents follow
  std::uint8_t sector[BLOCK_SIZE];
  // Only the first extent is read for a directory, and the record must have at least one.
  const Extent& extent = dir.extents.front();
  std::size_t index = 0;
  for (std::uint64_t done = 0; done < extent.length; done += BLOCK_SIZE) {
    const std::size_t len = static_cast<std::size_t>(std::min(BLOCK_SIZE, extent.length - done));
    if (!read_at_(extent.block * BLOCK_SIZE + done, {sector, len}))
      return plimbar::unexpected(ParseError{});
    // Records never cross a sector: a zero length byte, or the end, moves to the next one.
    for (std::size_t pos = 0; pos < len && sector[pos] != 0;) {
      const std::size_t rec_len = sector[pos];
      // The record has to end within the bytes read from this sector. parse_record refuses
      // anything under 34 bytes, so each accepted record moves the position forward.
      if (pos + rec_len > len) return plimbar::unexpected(ParseError{});
      DirRecord r;
      if (!parse_record(sector + pos, rec_len, joliet_, index < 2, r))
        return plimbar::unexpected(ParseError{});
      pos += rec_len;
      ++index;
      // A record stays pending only while its multi-extent flag is set. Two records of one name,
      // the first flagged and the second not, become one entry with both extents and the summed
      // size; taking the last record's flags is what ends the run. A different name closes an
      // unfinished run as it stands.
      if (pending && pending->name == r.name) {
        pending->extents.push_back(r.extents.front());
        pending->size += r.size;
        pending->flags = r.flags;
      } else {
        if (pending) records.push_back(std::move(*pending));
        pending = std::move(r);
      }
      if (!(pending->flags & FLAG_MULTI_EXTENT)) {
        records.push_back(std::move(*pending));
        pending.reset();
      }
      if (records.size() > MAX_RECORDS) return plimbar::unexpected(ParseError{});
    }
  }
  if (pending) records.push_back(std::move(*pending));
  // Runs cut short by another name or by the end of the directory still carry the flag, so it is
  // cleared before callers see it.
  for (auto& r : records)
    r.flags &= static_cast<std::uint8_t>(~FLAG_MULTI_EXTENT);
  return records;
}

bool IsoReader::read(const DirRecord& record, std::uint64_t offset,
                     std::span<std::uint8_t> buffer) const {
  std::uint64_t start = 0;  // offset of the current extent within the file
  for (const Extent& e : record.extents) {
    if (buffer.empty()) break;
    const std::uint64_t end = start + e.length;
    if (offset < end) {
      // With extents of 4096 and 1000 bytes, 200 bytes from offset 4000 take 96 from the first;
      // the offset is then 4096, the second extent's start, and the other 104 come from there.
      const std::uint64_t within = offset - start;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), e.length - within));
      if (!read_at_(e.block * BLOCK_SIZE + within, buffer.first(n))) return false;
      buffer = buffer.subspan(n);
      offset += n;
    }
    start = end;
  }
  // False when the request runs past the last extent, even though the front of the buffer may
  // already be filled. An empty request succeeds.
  return buffer.empty();
}

}  // namespace isowell
