/*
 * Writes members as a GNU-format TAR stream. Each append sends a header, the data and zero padding
 * through one fixed-size buffer, which goes to the output whenever it fills. Paths over 100 bytes
 * are sent first as an extra 'L' member holding the full name. Calls must run in archive order and
 * end with finish, since up to then the tail of the stream may exist only in the buffer. Errors
 * are returned at once, leaving whatever was already written in place.
 */
#include "tar_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace tarwell {

namespace {

constexpr std::size_t BLOCK = 512;

// Octal with a terminating NUL when it fits, else GNU base-256 (negative numbers too).
void put_number(std::uint8_t* field, std::size_t width, std::int64_t value) {
  // Each octal digit holds 3 bits and the last byte is the NUL: width 8 takes values below 2^21,
  // width 12 below 2^33 (8 GiB).
  const std::uint64_t octal_limit = std::uint64_t{1} << (3 * (width - 1));
  if (value >= 0 && static_cast<std::uint64_t>(value) < octal_limit) {
    auto text = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(field, text.data(), width - 1);
    field[width - 1] = 0;
    return;
  }
  auto v = static_cast<std::uint64_t>(value);
  for (std::size_t i = width; i-- > 1;) {
    field[i] = static_cast<std::uint8_t>(v & 0xff);
    // Shifting in 0xff keeps the sign once the eight bytes of the value are used up, so -1 fills a
    // 12-byte field with 0xff.
    v = value < 0 ? (v >> 8) | (std::uint64_t{0xff} << 56) : v >> 8;
  }
  field[0] = value < 0 ? 0xff : 0x80;
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // text[cut] is the first byte dropped. While it is a continuation byte the cut lies inside a
  // character, so a two-byte character at 99 and 100 moves a limit of 100 back to 99.
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return text.substr(0, cut);
}

}  // namespace

// Rebuilds the name from its components, dropping empty and "." ones: "./a//b/" gives "a/b", or
// "a/b/" for a directory. A name with nothing left, such as "./", is an error.
plimbar::expected<std::string, Error> member_path(std::string_view archive_name, bool is_dir) {
  if (archive_name.find('\0') != std::string_view::npos)
    return plimbar::unexpected(Error("provided value contains a nul byte"));
  if (!archive_name.empty() && archive_name.front() == '/')
    return plimbar::unexpected(Error("paths in archives must be relative"));
  std::string out;
  std::string_view rest = archive_name;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return plimbar::unexpected(Error("paths in archives must not have `..`"));
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty())
    return plimbar::unexpected(Error("paths in archives must have at least one component"));
  if (is_dir) out += '/';
  return out;
}

plimbar::expected<void, Error> TarWriter::put(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // The buffer is never left full between rounds, so n is at least 1 and the loop advances.
    std::size_t n = std::min(bytes.size(), BUFFER - buffer_.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (buffer_.size() == BUFFER) {
      if (auto f = flush(); !f) return f;
    }
  }
  return {};
}

plimbar::expected<void, Error> TarWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = out_.write(buffer_);
  // Cleared even when the write failed, so those bytes are not retried.
  buffer_.clear();
  return r;
}

plimbar::expected<void, Error> TarWriter::write_header(const TarHeader& header,
                                                       std::string_view name) {
  std::array<std::uint8_t, BLOCK> h{};
  // A name of exactly 100 bytes fills the field without a NUL; shorter ones end in the zeros of
  // the block.
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_number(h.data() + 100, 8, header.mode);
  put_number(h.data() + 108, 8, static_cast<std::int64_t>(header.uid));
  put_number(h.data() + 116, 8, static_cast<std::int64_t>(header.gid));
  put_number(h.data() + 124, 12, static_cast<std::int64_t>(header.size));
  put_number(h.data() + 136, 12, header.mtime);
  h[156] = static_cast<std::uint8_t>(header.type);
  std::memcpy(h.data() + 257, "ustar  ", 8);  // GNU magic and version, NUL-terminated
  if (header.type != 'L') {
    // Access and change times of the GNU header.
    put_number(h.data() + 345, 12, 0);
    put_number(h.data() + 357, 12, 0);
  }
  // The checksum is summed with its own field read as spaces, so this must follow every other
  // field. The sum is at most 512 * 255 = 130560, which fits six octal digits.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (auto b : h)
    sum += b;
  auto text = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, text.data(), 6);
  h[154] = 0;
  h[155] = ' ';
  return put(h);
}

plimbar::expected<void, Error> TarWriter::append(const TarHeader& header, ByteSource* data) {
  static const std::array<std::uint8_t, BLOCK> zeros{};
  if (header.path.size() > 100) {
    TarHeader link;
    // The NUL counts as data: a 150-byte path stores 151 bytes, then 361 of padding.
    link.size = header.path.size() + 1;
    link.mode = 0644;
    link.type = 'L';
    if (auto w = write_header(link, "././@LongLink"); !w) return w;
    std::string body = header.path;
    body.push_back('\0');
    if (auto w = put(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        !w)
      return w;
    if (auto w = put(std::span(zeros).first((BLOCK - body.size() % BLOCK) % BLOCK)); !w) return w;
  }
  if (auto w = write_header(header, cut_utf8(header.path, 100)); !w) return w;
  std::uint64_t left = data ? header.size : 0;
  if (left > 0) {
    scratch_.resize(BUFFER);
    auto& scratch = scratch_;
    while (left > 0) {
      auto n = data->read(std::span(scratch).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(left, BUFFER))));
      if (!n) return plimbar::unexpected(n.error());
      // The header already promised header.size bytes, so a source that ends early cannot be
      // completed. One that has grown is read only up to that size.
      if (*n == 0)
        return plimbar::unexpected(
            fmt::format("file changed size while being read: {}", header.path));
      if (auto w = put(std::span(scratch).first(*n)); !w) return w;
      left -= *n;
    }
  }
  std::uint64_t stored = data ? header.size : 0;
  // The outer modulo gives no padding, instead of a whole block, when the data ends on a block
  // boundary.
  return put(std::span(zeros).first(static_cast<std::size_t>((BLOCK - stored % BLOCK) % BLOCK)));
}

plimbar::expected<void, Error> TarWriter::finish() {
  static const std::array<std::uint8_t, 2 * BLOCK> zeros{};
  if (auto w = put(zeros); !w) return w;
  return flush();
}

}  // namespace tarwell
