/*
 * Decodes a tar stream member by member, strictly forwards. next() skips what is left of the
 * current member, gathers long-name and PAX records until a real header comes, and merges them
 * into one TarMember; read_data() then delivers that member's contents, with the holes of sparse
 * files filled with zeros. Both share the count of stored bytes still unread, which keeps the
 * source aligned on the 512-byte blocks. A returned member's data must be read before the
 * following next().
 */
#include "tar_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

#include <fmt/format.h>

namespace tarwell {

namespace {

constexpr std::size_t BLOCK = 512;

// Bytes that fill n up to a whole block: 1000 gives 512 - 488 = 24. The outer modulo turns 512
// into 0 when n is already a multiple, as with 1024.
std::uint64_t pad_of(std::uint64_t n) {
  return (BLOCK - n % BLOCK) % BLOCK;
}

// A field that is completely filled has no NUL, so the length limits it then.
std::string field_text(const std::uint8_t* p, std::size_t len) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(p, 0, len));
  return std::string(reinterpret_cast<const char*>(p),
                     end ? static_cast<std::size_t>(end - p) : len);
}

// The whole text must be digits: "12" gives 12, while "", "12a", "-1" and a value beyond 64 bits
// give nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// PAX times may carry a fraction and a sign: "1700000000.123", "-5".
std::optional<std::int64_t> parse_pax_time(std::string_view text) {
  // The fraction is cut off, so "1700000000.123" gives 1700000000. Without a dot, find returns
  // npos and substr keeps the whole text.
  auto dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  if (ec != std::errc() || ptr != whole.data() + whole.size() || whole.empty()) return std::nullopt;
  return v;
}

bool all_zero(const std::uint8_t* p) {
  for (std::size_t i = 0; i < BLOCK; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The checksum field itself counts as eight spaces, since the sum is made before it is filled in.
// Some old tar programs summed signed chars, so both sums are accepted: a byte 0xE9 adds 233 to
// one and -23 to the other.
bool checksum_ok(const std::uint8_t* h) {
  auto stored = parse_tar_number(std::span(h + 148, 8));
  if (!stored) return false;
  std::int64_t unsigned_sum = 0, signed_sum = 0;
  for (std::size_t i = 0; i < BLOCK; ++i) {
    std::uint8_t b = (i >= 148 && i < 156) ? ' ' : h[i];
    unsigned_sum += b;
    signed_sum += static_cast<std::int8_t>(b);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

// The records of a PAX extended header: "<len> <key>=<value>\n" repeated. Repeated keys
// keep every value in order (sparse format 0.0 repeats offset/numbytes).
plimbar::expected<std::vector<std::pair<std::string, std::string>>, Error> parse_pax(
    std::string_view data) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!data.empty()) {
    if (data.front() == '\0') break;
    auto space = data.find(' ');
    if (space == std::string_view::npos) return plimbar::unexpected(Error("malformed pax record"));
    auto len = parse_decimal(data.substr(0, space));
    // The length counts its own digits, the space and the newline. In "12 mtime=12\n" the space is
    // at 2, so the record is the 12 - 2 - 1 = 9 bytes "mtime=12\n". A length that leaves no room
    // for a record, or runs past the data, is an error.
    if (!len || *len <= space + 1 || *len > data.size())
      return plimbar::unexpected(Error("malformed pax record"));
    std::string_view record = data.substr(space + 1, *len - space - 1);
    data.remove_prefix(*len);
    if (record.empty() || record.back() != '\n')
      return plimbar::unexpected(Error("malformed pax record"));
    record.remove_suffix(1);
    // Splits at the first '=', so a value may contain more of them.
    auto eq = record.find('=');
    if (eq == std::string_view::npos) return plimbar::unexpected(Error("malformed pax record"));
    out.emplace_back(std::string(record.substr(0, eq)), std::string(record.substr(eq + 1)));
  }
  return out;
}

// Offsets and lengths alternate: "0,512,4096,100" gives the chunks {0, 512} and {4096, 100}. An
// odd count is an error.
plimbar::expected<std::vector<SparseChunk>, Error> parse_sparse_list(std::string_view text) {
  std::vector<SparseChunk> map;
  std::vector<std::uint64_t> numbers;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto n = parse_decimal(text.substr(0, comma));
    if (!n) return plimbar::unexpected(Error("malformed sparse map"));
    numbers.push_back(*n);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (numbers.size() % 2 != 0) return plimbar::unexpected(Error("malformed sparse map"));
  for (std::size_t i = 0; i < numbers.size(); i += 2)
    map.push_back({numbers[i], numbers[i + 1]});
  return map;
}

// Reads GNU old-sparse entries (offset, numbytes pairs of 12 bytes each).
void read_gnu_sparse_entries(const std::uint8_t* p, std::size_t count,
                             std::vector<SparseChunk>& map) {
  for (std::size_t i = 0; i < count; ++i) {
    auto off = parse_tar_number(std::span(p + i * 24, 12));
    auto len = parse_tar_number(std::span(p + i * 24 + 12, 12));
    if (!off || !len || *off < 0 || *len < 0) continue;  // an empty slot
    // A slot written as octal zeros starts with the digit '0', not NUL, and is kept: an empty
    // chunk can mark the end of the file.
    if (*off == 0 && *len == 0 && p[i * 24] == 0) continue;
    map.push_back({static_cast<std::uint64_t>(*off), static_cast<std::uint64_t>(*len)});
  }
}

// Makes sure that chunks ascend without overlap, end within the real size and need no more bytes
// than are stored. read_data subtracts offsets without checks of its own and depends on this. The
// middle test catches an offset plus length that wraps around; the sum of lengths cannot wrap, as
// the chunks are disjoint and lie within m.size.
plimbar::expected<void, Error> check_sparse_map(const TarMember& m) {
  std::uint64_t stored = 0, end = 0;
  for (const auto& c : m.sparse_map) {
    if (c.offset < end || c.offset + c.length < c.offset || c.offset + c.length > m.size)
      return plimbar::unexpected(Error("malformed sparse map"));
    end = c.offset + c.length;
    stored += c.length;
  }
  if (stored > m.stored_size) return plimbar::unexpected(Error("malformed sparse map"));
  return {};
}

}  // namespace

// Reads a numeric header field, either octal text or, when the top bit of the first byte is set,
// binary. "0000644" followed by NUL gives 420. A blank field gives nothing rather than 0, so
// callers can tell a missing value from a zero.
std::optional<std::int64_t> parse_tar_number(std::span<const std::uint8_t> field) {
  if (field.empty()) return std::nullopt;
  if (field[0] & 0x80) {
    // Base-256: the bits after the marker bit, big-endian two's complement.
    const bool negative = (field[0] & 0x40) != 0;
    // Starting from all ones extends the sign: a field of only 0xff bytes stays all ones and gives
    // -1.
    std::uint64_t v = negative ? ~std::uint64_t{0} : 0;
    v = (v << 7) | (field[0] & 0x7f);
    for (std::size_t i = 1; i < field.size(); ++i) {
      // The next shift pushes out the top byte, so it may hold nothing but sign bits; otherwise
      // the value does not fit.
      if ((v >> 56) != (negative ? 0xffu : 0u)) return std::nullopt;
      v = (v << 8) | field[i];
    }
    auto result = static_cast<std::int64_t>(v);
    // The last shift can still move a value bit into the sign position.
    if ((result < 0) != negative) return std::nullopt;
    return result;
  }
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == 0))
    ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // With v below 2^60, one more octal digit keeps it below 2^63, so the cast at the end cannot
    // turn it negative.
    if (v >> 60) return std::nullopt;
    v = (v << 3) | static_cast<std::uint64_t>(field[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  // Only spaces and NULs may follow the digits; "12 7" is rejected.
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != 0) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Reads the data of an extension record and its padding, leaving the source at the next header.
// The limit is checked before the allocation, because the size comes straight from the archive.
plimbar::expected<std::string, Error> TarReader::read_record_data(std::uint64_t size) {
  if (size > MAX_EXTENDED_HEADER) return plimbar::unexpected(Error("extended header too large"));
  std::string data(static_cast<std::size_t>(size), '\0');
  auto n = read_full(source_, std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
  if (!n) return plimbar::unexpected(n.error());
  if (*n != data.size()) return plimbar::unexpected(Error("unexpected end of archive"));
  if (auto s = source_.skip(pad_of(size)); !s) return plimbar::unexpected(s.error());
  return data;
}

// Moves to the next header however much of the member was read. After 300 of 1000 stored bytes it
// skips 700 plus 24 of padding.
plimbar::expected<void, Error> TarReader::skip_rest() {
  if (stored_left_ + padding_ > 0) {
    if (auto s = source_.skip(stored_left_ + padding_); !s) return s;
  }
  stored_left_ = padding_ = 0;
  return {};
}

// Returns the next member, or an empty optional at the end of the archive, and goes on returning
// that without touching the source. Extension records are no members of their own: they pile up
// over several rounds of the loop and apply to the header that ends it.
plimbar::expected<std::optional<TarMember>, Error> TarReader::next() {
  if (ended_) return std::optional<TarMember>();
  if (current_) {
    // Cleared before the skip, so that after a failed skip read_data finds no member.
    current_.reset();
    if (auto s = skip_rest(); !s) return plimbar::unexpected(s.error());
  }
  std::optional<std::string> long_name, long_link;
  std::vector<std::pair<std::string, std::string>> pax;
  std::uint8_t h[BLOCK];
  for (;;) {
    auto n = read_full(source_, std::span(h, BLOCK));
    if (!n) return plimbar::unexpected(n.error());
    // A source that stops exactly at a header ends the archive even without zero blocks, unless
    // extension records still wait for their member.
    if (*n == 0 && !long_name && !long_link && pax.empty()) {
      ended_ = true;
      return std::optional<TarMember>();
    }
    if (*n != BLOCK) return plimbar::unexpected(Error("unexpected end of archive"));
    // The first zero block is enough to end the archive; what follows it is not read.
    if (all_zero(h)) {
      if (long_name || long_link || !pax.empty())
        return plimbar::unexpected(Error("extended header without a member"));
      ended_ = true;
      return std::optional<TarMember>();
    }
    if (!checksum_ok(h)) return plimbar::unexpected(Error("invalid tar header checksum"));
    char type = static_cast<char>(h[156]);
    auto size_field = parse_tar_number(std::span(h + 124, 12));
    std::uint64_t header_size =
        size_field && *size_field > 0 ? static_cast<std::uint64_t>(*size_field) : 0;
    if (type == 'L' || type == 'K') {
      auto data = read_record_data(header_size);
      if (!data) return plimbar::unexpected(data.error());
      // Long names are commonly stored with a closing NUL, which must not become part of the name.
      auto nul = data->find('\0');
      if (nul != std::string::npos) data->resize(nul);
      (type == 'L' ? long_name : long_link) = std::move(*data);
      continue;
    }
    if (type == 'x' || type == 'X') {
      auto data = read_record_data(header_size);
      if (!data) return plimbar::unexpected(data.error());
      auto records = parse_pax(*data);
      if (!records) return plimbar::unexpected(records.error());
      // Appended rather than replaced, so records of several PAX headers before one member all
      // count.
      pax.insert(pax.end(), records->begin(), records->end());
      continue;
    }

    TarMember m;
    m.type = type;
    // The two magics differ after "ustar". Only the POSIX form has a path prefix at 345, as GNU
    // headers use that area for other fields: prefix "usr/share" and name "doc" give
    // "usr/share/doc".
    bool posix = std::memcmp(h + 257, "ustar\0", 6) == 0;
    bool gnu = std::memcmp(h + 257, "ustar  \0", 8) == 0;
    std::string name = field_text(h, 100);
    if (posix) {
      std::string prefix = field_text(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    m.path = std::move(name);
    m.link_path = field_text(h + 157, 100);
    if (auto mode = parse_tar_number(std::span(h + 100, 8)); mode && *mode >= 0)
      m.mode = static_cast<std::uint32_t>(*mode & 0xffffffff);
    m.mtime = parse_tar_number(std::span(h + 136, 12));
    // stored_size is what the archive holds and size what a reader gets; they differ only for
    // sparse members.
    m.stored_size = header_size;
    m.size = header_size;

    if (type == 'S' && gnu) {
      m.sparse = true;
      read_gnu_sparse_entries(h + 386, 4, m.sparse_map);
      auto real = parse_tar_number(std::span(h + 483, 12));
      m.size = real && *real >= 0 ? static_cast<std::uint64_t>(*real) : 0;
      bool extended = h[482] != 0;
      // Each extension block holds 21 entries of 24 bytes, 504 in all, followed by the flag for
      // another block. These blocks lie before the data and are not part of the stored size, so
      // they have to be consumed before data_position is taken.
      while (extended) {
        std::uint8_t ext[BLOCK];
        auto r = read_full(source_, std::span(ext, BLOCK));
        if (!r) return plimbar::unexpected(r.error());
        if (*r != BLOCK) return plimbar::unexpected(Error("unexpected end of archive"));
        read_gnu_sparse_entries(ext, 21, m.sparse_map);
        extended = ext[504] != 0;
      }
    }

    // PAX records override the header; sparse records describe the member's real contents.
    std::optional<std::string> sparse_name;
    std::optional<std::uint64_t> sparse_real, sparse_major;
    std::optional<std::vector<SparseChunk>> sparse_map;
    std::vector<std::uint64_t> old_offsets, old_lengths;
    // A name ends at its first NUL byte, as in every other header field and long-name
    // record: nothing hidden behind it may reach a name.
    auto name_text = [](const std::string& value) { return value.substr(0, value.find('\0')); };
    // Records apply in order, so a later path, size or time replaces an earlier one, while offsets
    // and lengths accumulate.
    for (const auto& [key, value] : pax) {
      if (key == "path")
        m.path = name_text(value);
      else if (key == "linkpath")
        m.link_path = name_text(value);
      else if (key == "size") {
        auto v = parse_decimal(value);
        // A wrong size would misplace all that follows, so it is an error, whereas an unreadable
        // time merely leaves mtime empty.
        if (!v) return plimbar::unexpected(Error("malformed pax size"));
        m.stored_size = m.size = *v;
      } else if (key == "mtime")
        m.mtime = parse_pax_time(value);
      else if (key == "GNU.sparse.name")
        sparse_name = name_text(value);
      else if (key == "GNU.sparse.realsize" || key == "GNU.sparse.size")
        sparse_real = parse_decimal(value);
      else if (key == "GNU.sparse.major")
        sparse_major = parse_decimal(value);
      else if (key == "GNU.sparse.map") {
        auto map = parse_sparse_list(value);
        if (!map) return plimbar::unexpected(map.error());
        sparse_map = std::move(*map);
      } else if (key == "GNU.sparse.offset") {
        if (auto v = parse_decimal(value)) old_offsets.push_back(*v);
      } else if (key == "GNU.sparse.numbytes") {
        if (auto v = parse_decimal(value)) old_lengths.push_back(*v);
      }
    }
    // Applied after the loop so that it wins over "path" whichever record came first.
    if (sparse_name) m.path = *sparse_name;
    m.data_position = source_.position();
    stored_left_ = m.stored_size;
    // Taken from the full stored size. A sparse map read below takes whole blocks off
    // stored_left_, which leaves the padding unchanged.
    padding_ = pad_of(m.stored_size);
    if (sparse_real && (sparse_major || sparse_map || !old_offsets.empty())) {
      m.sparse = true;
      m.size = *sparse_real;
      if (sparse_major && *sparse_major == 1) {
        // Format 1.0: the map is decimal text at the start of the data, in whole blocks.
        std::string text;
        std::vector<std::uint64_t> numbers;
        std::optional<std::uint64_t> count;
        std::size_t used = 0;
        // Collects the count and then two numbers per chunk, fetching a block whenever no complete
        // line is left. Text "2\n0\n512\n4096\n100\n" gives {0, 512} and {4096, 100}. A number may
        // straddle two blocks, so the text grows while used stays at the start of the unfinished
        // line.
        while (!count || numbers.size() < *count * 2) {
          auto nl = text.find('\n', used);
          if (nl == std::string::npos) {
            // The map is part of the member's stored data and must not run beyond it.
            if (stored_left_ < BLOCK || text.size() > MAX_EXTENDED_HEADER)
              return plimbar::unexpected(Error("malformed sparse map"));
            std::uint8_t blk[BLOCK];
            auto r = read_full(source_, std::span(blk, BLOCK));
            if (!r) return plimbar::unexpected(r.error());
            if (*r != BLOCK) return plimbar::unexpected(Error("unexpected end of archive"));
            stored_left_ -= BLOCK;
            text.append(reinterpret_cast<const char*>(blk), BLOCK);
            continue;
          }
          auto v = parse_decimal(std::string_view(text).substr(used, nl - used));
          if (!v) return plimbar::unexpected(Error("malformed sparse map"));
          used = nl + 1;
          if (!count) {
            // Bounds the count before it is doubled in the loop condition.
            if (*v > MAX_EXTENDED_HEADER) return plimbar::unexpected(Error("malformed sparse map"));
            count = *v;
          } else {
            numbers.push_back(*v);
          }
        }
        for (std::size_t i = 0; i < numbers.size(); i += 2)
          m.sparse_map.push_back({numbers[i], numbers[i + 1]});
        // The chunks' bytes begin after the map, so position and stored size now leave the map
        // out.
        m.data_position = source_.position();
        m.stored_size = stored_left_;
      } else if (sparse_map) {
        m.sparse_map = std::move(*sparse_map);
      } else {
        for (std::size_t i = 0; i < std::min(old_offsets.size(), old_lengths.size()); ++i)
          m.sparse_map.push_back({old_offsets[i], old_lengths[i]});
      }
    }
    // Every sparse format ends here, so a bad map is refused before the member can be read.
    if (m.sparse) {
      if (auto c = check_sparse_map(m); !c) return plimbar::unexpected(c.error());
    }
    // GNU long-name records have the last word, over the header and PAX alike.
    if (long_name) m.path = *long_name;
    if (long_link) m.link_path = *long_link;
    logical_pos_ = 0;
    chunk_index_ = 0;
    // The reader keeps its own copy, which read_data works from; it has to be made before m is
    // moved out.
    current_ = m;
    return std::optional<TarMember>(std::move(m));
  }
}

// Never reads past the member into its padding. It returns 0 only for an empty buffer or a member
// that is used up; a source that ends sooner is an error.
plimbar::expected<std::size_t, Error> TarReader::read_stored(std::span<std::uint8_t> out) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), stored_left_));
  if (want == 0) return 0;
  auto n = source_.read(out.first(want));
  if (!n) return plimbar::unexpected(n.error());
  if (*n == 0) return plimbar::unexpected(Error("unexpected end of archive"));
  stored_left_ -= *n;
  return *n;
}

// Fills part or all of the buffer and returns 0 at the end of the member, so callers have to loop.
// With size 5000 and chunks {0, 512} and {4096, 100}, a large buffer gets 512 stored bytes, 3584
// zeros, 100 stored bytes and 804 zeros in successive calls.
plimbar::expected<std::size_t, Error> TarReader::read_data(std::span<std::uint8_t> out) {
  if (!current_ || out.empty()) return 0;
  const TarMember& m = *current_;
  if (!m.sparse) {
    auto n = read_stored(out);
    if (n) logical_pos_ += *n;
    return n;
  }
  if (logical_pos_ >= m.size) return 0;
  // Skip chunks already passed.
  while (chunk_index_ < m.sparse_map.size() &&
         logical_pos_ >= m.sparse_map[chunk_index_].offset + m.sparse_map[chunk_index_].length)
    ++chunk_index_;
  std::uint64_t room = std::min<std::uint64_t>(out.size(), m.size - logical_pos_);
  if (chunk_index_ >= m.sparse_map.size() || logical_pos_ < m.sparse_map[chunk_index_].offset) {
    // A hole up to the next chunk (or the end).
    std::uint64_t hole_end =
        chunk_index_ < m.sparse_map.size() ? m.sparse_map[chunk_index_].offset : m.size;
    // Zeros of a hole are made up here and leave stored_left_ alone.
    std::size_t n = static_cast<std::size_t>(std::min(room, hole_end - logical_pos_));
    std::memset(out.data(), 0, n);
    logical_pos_ += n;
    return n;
  }
  const SparseChunk& c = m.sparse_map[chunk_index_];
  // Stops at the chunk's end, because the next stored byte belongs to the next chunk. The position
  // lies inside the chunk and before the member's end, so want is at least 1 and a read of 0 means
  // missing data.
  std::size_t want = static_cast<std::size_t>(std::min(room, c.offset + c.length - logical_pos_));
  auto n = read_stored(out.first(want));
  if (!n) return n;
  if (*n == 0) return plimbar::unexpected(Error("unexpected end of archive"));
  logical_pos_ += *n;
  return n;
}

}  // namespace tarwell
