#pragma once
// Reads the members of a TAR stream: ustar, GNU (long names and links, old sparse members,
// base-256 numbers) and PAX (extended records, sparse formats 0.0, 0.1 and 1.0).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "byte_stream.hpp"

namespace tarwell {

// One stretch of real data inside a sparse member's logical contents.
struct SparseChunk {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One member with its GNU long-name and PAX records folded in.
struct TarMember {
  std::string path;                   // raw bytes: long name, else PAX path, else prefix/name
  std::string link_path;              // raw bytes: long link, else PAX linkpath, else the header's
  char type = '0';                    // the header's type flag byte ('\0' for old regular files)
  std::optional<std::uint32_t> mode;  // the header's mode field as stored
  std::optional<std::int64_t> mtime;  // seconds since 1970
  std::uint64_t size = 0;             // logical size (sparse members: expanded)
  bool sparse = false;                // GNU old sparse or PAX sparse
  std::uint64_t data_position = 0;    // position of the stored data in the source
  std::uint64_t stored_size = 0;      // bytes stored after the header(s)
  std::vector<SparseChunk> sparse_map;
};

// Biggest GNU long-name or PAX record a member may carry; guards against absurd sizes.
inline constexpr std::uint64_t MAX_EXTENDED_HEADER = 16 * 1024 * 1024;

class TarReader {
 public:
  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next member; nullopt at the end of the archive (a zero block or the end of data at
  // a header boundary). Unread data of the previous member is skipped.
  plimbar::expected<std::optional<TarMember>, Error> next();

  // Reads the current member's logical contents (sparse holes as zeros); 0 at its end.
  plimbar::expected<std::size_t, Error> read_data(std::span<std::uint8_t> out);

 private:
  plimbar::expected<std::string, Error> read_record_data(std::uint64_t size);
  plimbar::expected<void, Error> skip_rest();
  plimbar::expected<std::size_t, Error> read_stored(std::span<std::uint8_t> out);

  ByteSource& source_;
  std::optional<TarMember> current_;
  std::uint64_t stored_left_ = 0;  // stored bytes of the current member not yet consumed
  std::uint64_t padding_ = 0;      // bytes after the stored data up to the next block
  std::uint64_t logical_pos_ = 0;  // read position in the logical contents
  std::size_t chunk_index_ = 0;    // sparse: first chunk not wholly read
  bool ended_ = false;
};

// Parses a numeric header field: octal text or GNU base-256; nullopt when unreadable.
std::optional<std::int64_t> parse_tar_number(std::span<const std::uint8_t> field);

}  // namespace tarwell
