#pragma once
// An ECMA-119 (ISO 9660) reader with Joliet names: volume descriptors, directory records and
// files stored in several extents. It reads through a positioned-read callback and keeps
// nothing but the root directory's record.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <plimbar/expected.hpp>

namespace isowell {

inline constexpr std::uint64_t BLOCK_SIZE = 2048;

// Fills the whole buffer from the byte offset; false when it cannot.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> buffer)>;

// One stretch of a file's data: `length` bytes from block `block`.
struct Extent {
  std::uint32_t block = 0;
  std::uint32_t length = 0;
  bool operator==(const Extent&) const = default;
};

struct DirRecord {
  std::string name;             // "." and ".." for a directory's own two records
  std::uint64_t size = 0;       // data length, summed over every extent
  std::uint8_t flags = 0;       // bit 1: directory
  std::vector<Extent> extents;  // one for directories and most files
  bool is_dir() const { return (flags & 0x02) != 0; }  // file flags bit 1
};

// A directory that cannot be read or whose records are malformed.
struct ParseError {};

class IsoReader {
 public:
  // Reads the volume descriptors from block 16 up to the set terminator. A primary volume
  // descriptor is required; a Joliet supplementary descriptor takes over the root and the
  // names.
  static plimbar::expected<IsoReader, ParseError> open(ReadAt read_at);

  const DirRecord& root() const { return root_; }
  bool joliet() const { return joliet_; }

  // Every record of directory `dir`, in stored order; the records of a file in several
  // extents come back as one.
  plimbar::expected<std::vector<DirRecord>, ParseError> list(const DirRecord& dir) const;

  // Reads `buffer.size()` bytes of the file `record` from `offset` within its data.
  bool read(const DirRecord& record, std::uint64_t offset, std::span<std::uint8_t> buffer) const;

 private:
  IsoReader() = default;
  ReadAt read_at_;
  DirRecord root_;
  bool joliet_ = false;
};

}  // namespace isowell
