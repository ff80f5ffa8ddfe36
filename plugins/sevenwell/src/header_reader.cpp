// Parsing of the signature header, the start header and the property-id grammar of headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <plimbar/utf8_encode.hpp>

#include "sevenz/archive.hpp"
#include "streams.hpp"

namespace sevenz {

// Reads a 7z archive's metadata into an Archive and supplies the byte sources and checksum behind
// it. read_archive checks the 32-byte start, loads the header it points to and, while that is an
// encoded one, decodes it with decode_folder_whole and looks again; parse_header then turns the
// plain header into folders, pack offsets and files. The section parsers share one ByteReader and
// fill a StreamsInfo, which place_streams and read_files_info join to the Archive, so the streams
// section has to come before the file list.
Error corrupt(std::string message) {
  return Error{Error::Kind::Corrupt, std::move(message), 0};
}
Error io_error(std::string what, int err) {
  return Error{Error::Kind::Io,
               what.empty() ? std::string(std::strerror(err)) : what + ": " + std::strerror(err),
               err};
}

// Continues from crc, so a caller may pass the previous result to checksum data in pieces. zlib's
// length is a 32-bit uInt, hence the 1 GiB steps.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
  while (!data.empty()) {
    std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    crc = static_cast<std::uint32_t>(::crc32(crc, data.data(), static_cast<uInt>(n)));
    data = data.subspan(n);
  }
  return crc;
}

bool Folder::encrypted() const {
  return std::any_of(coders.begin(), coders.end(),
                     [](const Coder& c) { return c.method == METHOD_AES; });
}

bool Archive::any_encrypted() const {
  return header_encrypted ||
         std::any_of(folders.begin(), folders.end(), [](const Folder& f) { return f.encrypted(); });
}

Result<std::shared_ptr<FileSource>> FileSource::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plimbar::unexpected(io_error("", errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return plimbar::unexpected(io_error("", e));
  }
  // open() with O_RDONLY succeeds on a directory, so a directory has to be refused here, with the
  // error that reading it would give.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return plimbar::unexpected(io_error("", EISDIR));
  }
  return std::shared_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() {
  ::close(fd_);
}

// pread leaves the file position alone, so readers of different ranges can share the descriptor.
// It may return fewer bytes than asked, which is why read_exact loops, and 0 at the end of the
// file. A call interrupted by a signal is repeated.
Result<std::size_t> FileSource::read_at(std::uint8_t* buf, std::size_t len, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return plimbar::unexpected(io_error("read", errno));
  }
}

Result<std::size_t> MemorySource::read_at(std::uint8_t* buf, std::size_t len,
                                          std::uint64_t offset) {
  if (offset >= data_.size()) return std::size_t{0};
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, data_.size() - offset));
  std::memcpy(buf, data_.data() + offset, n);
  return n;
}

namespace {

enum Nid : std::uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kWinAttributes = 0x15,
  kComment = 0x16,
  kEncodedHeader = 0x17,
  kStartPos = 0x18,
  kDummy = 0x19,
};

#define TRY(expr)                                               \
  do {                                                          \
    auto _r = (expr);                                           \
    if (!_r) return plimbar::unexpected(std::move(_r.error())); \
  } while (0)
// Expands to several statements so that var stays visible to the code after it, which means it
// needs a braced scope. The helper name built from var keeps several uses in one scope apart.
#define TRY_ASSIGN(var, expr)                                           \
  auto var##_r = (expr);                                                \
  if (!var##_r) return plimbar::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// Bounds-checked cursor over a header. It borrows the bytes, and the spans that bytes() returns
// point into the same memory, so the buffer must outlive both.
class ByteReader {
 public:
  // `max_entries` bounds every count of entries read from this header.
  explicit ByteReader(std::span<const std::uint8_t> d,
                      std::uint64_t max_entries = MAX_HEADER_ENTRIES)
      : d_(d), max_entries_(std::min(max_entries, MAX_HEADER_ENTRIES)) {}
  std::uint64_t max_entries() const { return max_entries_; }
  std::size_t left() const { return d_.size() - pos_; }
  Result<std::uint8_t> byte() {
    if (pos_ >= d_.size()) return plimbar::unexpected(corrupt("header ends early"));
    return d_[pos_++];
  }
  Result<std::span<const std::uint8_t>> bytes(std::uint64_t n) {
    if (n > left()) return plimbar::unexpected(corrupt("header ends early"));
    auto s = d_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  Result<std::uint64_t> fixed(int n) {
    TRY_ASSIGN(b, bytes(static_cast<std::uint64_t>(n)));
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
      v = (v << 8) | b[static_cast<std::size_t>(i)];
    return v;
  }
  // Variable-length number: the count of leading one bits in the first byte is the count of bytes
  // that follow, lowest first, and the bits below its first zero bit go on top. 81 23 takes 0x23
  // as the low byte, then 0x81 & 0x3F = 1 as the high part, giving 0x123. A first byte of FF is
  // followed by eight full bytes.
  Result<std::uint64_t> number() {
    TRY_ASSIGN(first, byte());
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        std::uint64_t high = first & (mask - 1u);
        value |= high << (8 * i);
        return value;
      }
      TRY_ASSIGN(b, byte());
      value |= static_cast<std::uint64_t>(b) << (8 * i);
      mask >>= 1;
    }
    return value;
  }
  // A count of things that each take at least `min_bytes` further bytes of header (or bits).
  Result<std::uint64_t> count(std::uint64_t limit) {
    TRY_ASSIGN(n, number());
    if (n > limit) return plimbar::unexpected(corrupt("count out of range in header"));
    if (n > max_entries_) return plimbar::unexpected(too_many_entries());
    return n;
  }
  static Error too_many_entries() { return corrupt("header declares too many entries"); }
  Result<std::uint32_t> small(std::uint64_t limit) {
    TRY_ASSIGN(n, number());
    if (n > limit) return plimbar::unexpected(corrupt("index out of range in header"));
    return static_cast<std::uint32_t>(n);
  }
  // Bits are packed from the top of each byte: for ten entries, A0 40 sets 0, 2 and 9. The length
  // check comes before the allocation and also guarantees that d_[pos_++] stays in range.
  Result<std::vector<bool>> bits(std::uint64_t n) {
    if (n > left() * 8ull) return plimbar::unexpected(corrupt("header ends early"));
    std::vector<bool> v(static_cast<std::size_t>(n));
    std::uint8_t cur = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i % 8 == 0) cur = d_[pos_++];
      v[static_cast<std::size_t>(i)] = (cur & (0x80 >> (i % 8))) != 0;
    }
    return v;
  }
  // A nonzero first byte stands for a full set, and no bits follow. In that case nothing in the
  // header backs n, so callers must have bounded it already.
  Result<std::vector<bool>> defined_bits(std::uint64_t n) {
    TRY_ASSIGN(all, byte());
    if (all) return std::vector<bool>(static_cast<std::size_t>(n), true);
    return bits(n);
  }
  Result<void> skip_data() {
    TRY_ASSIGN(n, number());
    TRY(bytes(n));
    return {};
  }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
  std::uint64_t max_entries_;
};

// What the streams section says before it is tied to file positions. sub_sizes and sub_crcs run in
// parallel, one entry per file with data, and read_files_info indexes both with the same counter.
struct StreamsInfo {
  std::uint64_t pack_pos = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
  std::vector<std::uint64_t> sub_sizes;                // every substream, in folder order
  std::vector<std::optional<std::uint32_t>> sub_crcs;  // same
};

Result<void> read_digests(ByteReader& r, std::size_t n,
                          std::vector<std::optional<std::uint32_t>>& out) {
  TRY_ASSIGN(defined, r.defined_bits(n));
  out.assign(n, std::nullopt);
  for (std::size_t i = 0; i < n; ++i)
    if (defined[i]) {
      TRY_ASSIGN(v, r.fixed(4));
      out[i] = static_cast<std::uint32_t>(v);
    }
  return {};
}

Result<void> read_pack_info(ByteReader& r, StreamsInfo& si) {
  TRY_ASSIGN(pos, r.number());
  si.pack_pos = pos;
  TRY_ASSIGN(n, r.count(r.left()));
  for (;;) {
    TRY_ASSIGN(id, r.number());
    if (id == kEnd) break;
    if (id == kSize) {
      si.pack_sizes.clear();
      for (std::uint64_t i = 0; i < n; ++i) {
        TRY_ASSIGN(sz, r.number());
        si.pack_sizes.push_back(sz);
      }
    } else if (id == kCrc) {
      // These checksums are dropped, but they carry no length prefix for skip_data(), so they must
      // be parsed to reach the next property.
      std::vector<std::optional<std::uint32_t>> crcs;
      TRY(read_digests(r, static_cast<std::size_t>(n), crcs));
    } else {
      TRY(r.skip_data());
    }
  }
  if (si.pack_sizes.size() != n) return plimbar::unexpected(corrupt("pack sizes missing"));
  return {};
}

// Reads one block: its coders, the bind pairs that join outputs to inputs, and the inputs fed from
// packed data. With a four-input coder and three one-input coders there are 7 inputs and 4
// outputs, so 3 bind pairs follow and 7 - 3 = 4 packed streams remain.
Result<Folder> read_folder(ByteReader& r) {
  Folder f;
  TRY_ASSIGN(num_coders, r.count(MAX_CODERS));
  if (num_coders == 0) return plimbar::unexpected(corrupt("block without coders"));
  std::uint64_t total_in = 0, total_out = 0;
  for (std::uint64_t i = 0; i < num_coders; ++i) {
    TRY_ASSIGN(flags, r.byte());
    if (flags & 0xC0)
      return plimbar::unexpected(Error{Error::Kind::Unsupported, "unsupported coder flags", 0});
    std::size_t id_size = flags & 0x0F;
    if (id_size > 8) return plimbar::unexpected(corrupt("bad method id"));
    TRY_ASSIGN(id, r.bytes(id_size));
    Coder c;
    // The id is big-endian: bytes 03 01 01 become 0x030101.
    for (auto b : id)
      c.method = (c.method << 8) | b;
    if (flags & 0x10) {
      TRY_ASSIGN(ni, r.small(MAX_CODERS));
      TRY_ASSIGN(no, r.small(MAX_CODERS));
      c.num_in = ni;
      c.num_out = no;
      if (no != 1)
        return plimbar::unexpected(Error{Error::Kind::Unsupported, "unsupported coder layout", 0});
    }
    if (flags & 0x20) {
      TRY_ASSIGN(psize, r.number());
      TRY_ASSIGN(pb, r.bytes(psize));
      c.props.assign(pb.begin(), pb.end());
    }
    total_in += c.num_in;
    total_out += c.num_out;
    f.coders.push_back(std::move(c));
  }
  if (total_out == 0 || total_in > MAX_CODERS)
    return plimbar::unexpected(corrupt("bad coder layout"));
  // A block with n outputs has n - 1 bind pairs, leaving one output free as the block's result. An
  // input or output may be bound once, so an output feeds a single reader.
  for (std::uint64_t i = 0; i + 1 < total_out; ++i) {
    BindPair bp;
    TRY_ASSIGN(in, r.small(total_in - 1));
    TRY_ASSIGN(out, r.small(total_out - 1));
    bp.in_index = in;
    bp.out_index = out;
    for (const auto& o : f.bind_pairs)
      if (o.in_index == in || o.out_index == out)
        return plimbar::unexpected(corrupt("bad bind pairs"));
    f.bind_pairs.push_back(bp);
  }
  if (total_in < f.bind_pairs.size()) return plimbar::unexpected(corrupt("bad bind pairs"));
  std::uint64_t num_packed = total_in - f.bind_pairs.size();
  if (num_packed == 0) return plimbar::unexpected(corrupt("block without packed streams"));
  auto bound_in = [&](std::uint32_t in) {
    return std::any_of(f.bind_pairs.begin(), f.bind_pairs.end(),
                       [&](const BindPair& b) { return b.in_index == in; });
  };
  // A single packed stream has no index in the header; it is the one input without a bind pair.
  if (num_packed == 1) {
    for (std::uint32_t i = 0; i < total_in; ++i)
      if (!bound_in(i)) {
        f.packed_streams.push_back(i);
        break;
      }
    if (f.packed_streams.empty()) return plimbar::unexpected(corrupt("bad bind pairs"));
  } else {
    // The list order is kept, since it decides which pack stream an input gets in GraphBuilder.
    for (std::uint64_t i = 0; i < num_packed; ++i) {
      TRY_ASSIGN(idx, r.small(total_in - 1));
      if (bound_in(idx) || std::find(f.packed_streams.begin(), f.packed_streams.end(), idx) !=
                               f.packed_streams.end())
        return plimbar::unexpected(corrupt("bad packed stream index"));
      f.packed_streams.push_back(idx);
    }
  }
  // Finds the output that no bind pair uses, which is where GraphBuilder starts; none or two of
  // them would leave the block's result undefined.
  bool found = false;
  for (std::uint32_t o = 0; o < total_out; ++o) {
    bool bound = std::any_of(f.bind_pairs.begin(), f.bind_pairs.end(),
                             [&](const BindPair& b) { return b.out_index == o; });
    if (!bound) {
      if (found) return plimbar::unexpected(corrupt("bad bind pairs"));
      f.main_out = o;
      found = true;
    }
  }
  if (!found) return plimbar::unexpected(corrupt("bad bind pairs"));
  return f;
}

Result<void> read_unpack_info(ByteReader& r, StreamsInfo& si) {
  // The order is fixed: the block list, then the unpack sizes of the coders block by block, then
  // optional properties up to kEnd.
  TRY_ASSIGN(id, r.number());
  if (id != kFolder) return plimbar::unexpected(corrupt("expected block list"));
  TRY_ASSIGN(n, r.count(r.left()));
  TRY_ASSIGN(external, r.byte());
  if (external != 0)
    return plimbar::unexpected(Error{Error::Kind::Unsupported, "external block list", 0});
  for (std::uint64_t i = 0; i < n; ++i) {
    TRY_ASSIGN(f, read_folder(r));
    si.folders.push_back(std::move(f));
  }
  TRY_ASSIGN(id2, r.number());
  if (id2 != kCodersUnpackSize) return plimbar::unexpected(corrupt("expected unpack sizes"));
  for (auto& f : si.folders) {
    std::size_t outs = 0;
    for (const auto& c : f.coders)
      outs += c.num_out;
    for (std::size_t i = 0; i < outs; ++i) {
      TRY_ASSIGN(sz, r.number());
      f.unpack_sizes.push_back(sz);
    }
  }
  for (;;) {
    TRY_ASSIGN(t, r.number());
    if (t == kEnd) break;
    if (t == kCrc) {
      std::vector<std::optional<std::uint32_t>> crcs;
      TRY(read_digests(r, si.folders.size(), crcs));
      for (std::size_t i = 0; i < si.folders.size(); ++i)
        si.folders[i].crc = crcs[i];
    } else {
      TRY(r.skip_data());
    }
  }
  return {};
}

Result<void> read_substreams(ByteReader& r, StreamsInfo& si) {
  for (auto& f : si.folders)
    f.num_files = 1;
  TRY_ASSIGN(t0, r.number());
  std::uint64_t type = t0;
  if (type == kNumUnpackStream) {
    std::uint64_t total = 0;
    for (auto& f : si.folders) {
      // Each substream beyond the first of a block needs a size of at least one byte below.
      TRY_ASSIGN(n, r.count(r.left() + 1));
      f.num_files = n;
      total += n;
      // A block needs no size byte for its first substream, so the total over the blocks cannot
      // exceed the remaining bytes plus the number of blocks. Checking inside the loop also keeps
      // total from overflowing.
      if (total > r.left() + si.folders.size())
        return plimbar::unexpected(corrupt("too many substreams"));
      if (total > r.max_entries()) return plimbar::unexpected(ByteReader::too_many_entries());
    }
    TRY_ASSIGN(t, r.number());
    type = t;
  }
  bool have_sizes = type == kSize;
  for (auto& f : si.folders) {
    if (f.num_files == 0) continue;
    std::uint64_t sum = 0;
    if (have_sizes) {
      for (std::uint64_t i = 1; i < f.num_files; ++i) {
        TRY_ASSIGN(sz, r.number());
        if (sz > f.unpack_size() - sum)
          return plimbar::unexpected(corrupt("substream sizes exceed block size"));
        sum += sz;
        si.sub_sizes.push_back(sz);
      }
    } else if (f.num_files > 1) {
      return plimbar::unexpected(corrupt("substream sizes missing"));
    }
    // The last size is not stored but is the remainder: a block of 1000 bytes with three files and
    // stored sizes 300 and 200 gets 500 here.
    si.sub_sizes.push_back(f.unpack_size() - sum);
  }
  if (have_sizes) {
    TRY_ASSIGN(t, r.number());
    type = t;
  }
  // A block with one file and a known CRC needs no further checksum, so the header stores only the
  // others. With one such block and a second of three files, unknown is 3, and the loop below puts
  // the block CRC first and the three read values after it.
  std::size_t unknown = 0;
  for (const auto& f : si.folders)
    if (!(f.num_files == 1 && f.crc)) unknown += static_cast<std::size_t>(f.num_files);
  si.sub_crcs.clear();
  for (;;) {
    if (type == kEnd) break;
    if (type == kCrc) {
      std::vector<std::optional<std::uint32_t>> crcs;
      TRY(read_digests(r, unknown, crcs));
      std::size_t k = 0;
      for (const auto& f : si.folders) {
        if (f.num_files == 1 && f.crc) {
          si.sub_crcs.push_back(f.crc);
        } else {
          for (std::uint64_t i = 0; i < f.num_files; ++i)
            si.sub_crcs.push_back(crcs[k++]);
        }
      }
    } else {
      TRY(r.skip_data());
    }
    TRY_ASSIGN(t, r.number());
    type = t;
  }
  // No checksum list was found: a single file takes its block's CRC, which may itself be absent,
  // and files that share a block get none, so sub_crcs keeps the length of sub_sizes.
  if (si.sub_crcs.empty()) {
    for (const auto& f : si.folders) {
      if (f.num_files == 1)
        si.sub_crcs.push_back(f.crc);
      else
        for (std::uint64_t i = 0; i < f.num_files; ++i)
          si.sub_crcs.push_back(std::nullopt);
    }
  }
  return {};
}

Result<StreamsInfo> read_streams_info(ByteReader& r) {
  StreamsInfo si;
  bool subs = false;
  for (;;) {
    TRY_ASSIGN(id, r.number());
    if (id == kEnd) break;
    if (id == kPackInfo) {
      TRY(read_pack_info(r, si));
    } else if (id == kUnpackInfo) {
      TRY(read_unpack_info(r, si));
    } else if (id == kSubStreamsInfo) {
      TRY(read_substreams(r, si));
      subs = true;
    } else {
      return plimbar::unexpected(corrupt("unexpected property in streams info"));
    }
  }
  if (!subs) {
    for (auto& f : si.folders) {
      f.num_files = 1;
      si.sub_sizes.push_back(f.unpack_size());
      si.sub_crcs.push_back(f.crc);
    }
  }
  return si;
}

// Places the pack streams of every folder and checks the coder graph against the pack list.
Result<void> place_streams(const StreamsInfo& si, std::uint64_t file_size, Archive& a) {
  // Pack positions count from the end of the 32-byte start of the archive. With pack_pos 0 and
  // sizes 100 and 50, the offsets are 32 and 132.
  std::uint64_t offset = 32;
  if (si.pack_pos > file_size)
    return plimbar::unexpected(corrupt("pack position beyond the end of the archive"));
  offset += si.pack_pos;
  for (auto sz : si.pack_sizes) {
    if (offset > file_size || sz > file_size - offset)
      return plimbar::unexpected(corrupt("packed data beyond the end of the archive"));
    a.pack_offsets.push_back(offset);
    a.pack_sizes.push_back(sz);
    offset += sz;
  }
  std::uint64_t next = 0;
  for (auto f : si.folders) {
    // Blocks take their packed streams in order from one shared list. This check keeps next at or
    // below the list's length, so the subtraction does not wrap. Two blocks with 4 and 1 streams
    // start at 0 and 4.
    if (f.packed_streams.size() > si.pack_sizes.size() - next)
      return plimbar::unexpected(corrupt("blocks need more packed streams than the archive has"));
    f.first_pack_stream = next;
    next += f.packed_streams.size();
    a.folders.push_back(std::move(f));
  }
  return {};
}

// Input is little-endian UTF-16. A surrogate pair is joined, so D83D DE00 gives 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600; a surrogate without its partner becomes U+FFFD and the unit after it is
// handled on its own. An odd last byte is ignored.
std::string utf16_to_utf8(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    std::uint32_t c = b[i] | (static_cast<std::uint32_t>(b[i + 1]) << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < b.size()) {
      std::uint32_t lo = b[i + 2] | (static_cast<std::uint32_t>(b[i + 3]) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    plimbar::append_utf8(out, c);
  }
  return out;
}

Result<void> read_files_info(ByteReader& r, const StreamsInfo& si, Archive& a) {
  std::uint64_t substreams = si.sub_sizes.size();
  // A file without data costs at least one bit in the empty-stream vector, and one with data has a
  // substream, which gives the upper limit.
  TRY_ASSIGN(n, r.count(r.left() * 8 + substreams));
  a.files.resize(static_cast<std::size_t>(n));
  std::vector<bool> empty_stream(static_cast<std::size_t>(n), false), empty_file, anti;
  std::uint64_t num_empty = 0;
  for (;;) {
    TRY_ASSIGN(type, r.number());
    if (type == kEnd) break;
    TRY_ASSIGN(size, r.number());
    TRY_ASSIGN(data, r.bytes(size));
    // A property carries its length, so a reader of its own confines the parser to those bytes,
    // and an unknown property is passed over whole.
    ByteReader p(data);
    switch (type) {
      case kEmptyStream: {
        TRY_ASSIGN(v, p.bits(n));
        empty_stream = std::move(v);
        num_empty =
            static_cast<std::uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
        // The two flag vectors have one entry per empty-stream file, not per file, so this
        // property must come before theirs; it also resets them to false.
        empty_file.assign(static_cast<std::size_t>(num_empty), false);
        anti.assign(static_cast<std::size_t>(num_empty), false);
        break;
      }
      case kEmptyFile: {
        TRY_ASSIGN(v, p.bits(num_empty));
        empty_file = std::move(v);
        break;
      }
      case kAnti: {
        TRY_ASSIGN(v, p.bits(num_empty));
        anti = std::move(v);
        break;
      }
      case kName: {
        TRY_ASSIGN(external, p.byte());
        if (external != 0)
          return plimbar::unexpected(Error{Error::Kind::Unsupported, "external names", 0});
        TRY_ASSIGN(rest, p.bytes(p.left()));
        std::size_t start = 0, file = 0;
        for (std::size_t i = 0; i + 1 < rest.size() && file < a.files.size(); i += 2) {
          // Names are stored end to end, closed by a zero code unit. Stepping by two bytes keeps a
          // zero high byte followed by the zero low byte of the next unit from being taken as an
          // end.
          if (rest[i] == 0 && rest[i + 1] == 0) {
            a.files[file++].name = utf16_to_utf8(rest.subspan(start, i - start));
            start = i + 2;
          }
        }
        if (file != a.files.size()) return plimbar::unexpected(corrupt("file names missing"));
        break;
      }
      case kMTime:
      case kWinAttributes: {
        TRY_ASSIGN(defined, p.defined_bits(n));
        TRY_ASSIGN(external, p.byte());
        if (external != 0)
          return plimbar::unexpected(Error{Error::Kind::Unsupported, "external attributes", 0});
        for (std::size_t i = 0; i < a.files.size(); ++i) {
          if (!defined[i]) continue;
          if (type == kMTime) {
            TRY_ASSIGN(v, p.fixed(8));
            a.files[i].mtime = v;
          } else {
            TRY_ASSIGN(v, p.fixed(4));
            a.files[i].attrib = static_cast<std::uint32_t>(v);
          }
        }
        break;
      }
      default:
        break;  // other times, comments, start positions and padding are not used
    }
  }
  std::uint64_t with_stream = n - num_empty;
  // Makes the use of sub_sizes[sub_i] and sub_crcs[sub_i] below valid, as sub_i advances once per
  // file with data.
  if (with_stream != substreams)
    return plimbar::unexpected(corrupt("file list does not match the data streams"));
  std::size_t empty_i = 0, sub_i = 0;
  a.folder_files.assign(a.folders.size(), {});
  std::size_t folder = 0;
  std::uint64_t in_folder = 0;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    auto& f = a.files[i];
    if (empty_stream[i]) {
      f.has_stream = false;
      // An entry without data counts as a directory unless the empty-file vector marks it.
      f.is_dir = !empty_file[empty_i];
      f.is_anti = anti[empty_i];
      ++empty_i;
      continue;
    }
    // Moves past full blocks and blocks with no files: with counts 2, 0 and 1, the third file with
    // data lands in block 2.
    while (folder < a.folders.size() && in_folder >= a.folders[folder].num_files) {
      ++folder;
      in_folder = 0;
    }
    if (folder >= a.folders.size())
      return plimbar::unexpected(corrupt("file list does not match the blocks"));
    f.has_stream = true;
    f.size = si.sub_sizes[sub_i];
    f.crc = si.sub_crcs[sub_i];
    ++sub_i;
    f.folder = static_cast<std::uint32_t>(folder);
    a.folder_files[folder].push_back(static_cast<std::uint32_t>(i));
    ++in_folder;
  }
  return {};
}

Result<std::vector<std::uint8_t>> read_exact(Source& src, std::uint64_t offset, std::uint64_t len) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(len));
  std::size_t done = 0;
  while (done < buf.size()) {
    TRY_ASSIGN(n, src.read_at(buf.data() + done, buf.size() - done, offset + done));
    if (n == 0) return plimbar::unexpected(corrupt("archive ends early"));
    done += n;
  }
  return buf;
}

Result<Archive> parse_header(ByteReader& r, std::uint64_t file_size) {
  Archive a;
  StreamsInfo main;
  for (;;) {
    TRY_ASSIGN(id, r.number());
    if (id == kEnd) break;
    if (id == kArchiveProperties) {
      for (;;) {
        TRY_ASSIGN(t, r.number());
        if (t == 0) break;
        TRY(r.skip_data());
      }
    } else if (id == kAdditionalStreamsInfo) {
      // Parsed only to move past it; the result is dropped.
      TRY(read_streams_info(r));
    } else if (id == kMainStreamsInfo) {
      TRY_ASSIGN(si, read_streams_info(r));
      main = std::move(si);
      TRY(place_streams(main, file_size, a));
    } else if (id == kFilesInfo) {
      TRY(read_files_info(r, main, a));
    } else {
      return plimbar::unexpected(corrupt("unexpected property in header"));
    }
  }
  if (a.files.empty() && !main.sub_sizes.empty())
    return plimbar::unexpected(corrupt("file list missing"));
  // Keeps folder_files the same length as folders even when no file list was read, because
  // FolderReaderImpl indexes it by block.
  if (a.folder_files.size() != a.folders.size()) a.folder_files.assign(a.folders.size(), {});
  return a;
}

}  // namespace

Result<Archive> read_archive(Source& source, const std::string& password) {
  static constexpr std::uint8_t SIGNATURE[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  std::uint64_t file_size = source.size();
  if (file_size < 32) return plimbar::unexpected(corrupt("not a 7z archive"));
  TRY_ASSIGN(sig, read_exact(source, 0, 32));
  if (std::memcmp(sig.data(), SIGNATURE, 6) != 0)
    return plimbar::unexpected(corrupt("not a 7z archive"));
  if (sig[6] != 0)
    return plimbar::unexpected(Error{Error::Kind::Unsupported, "unsupported 7z version", 0});
  // The checksum covers the 20 bytes holding the offset, size and CRC of the real header, so it is
  // checked before they are used. sig[11] is cast before the shift because shifting it by 24 as an
  // int could overflow.
  if (crc32(std::span(sig).subspan(12, 20)) !=
      (sig[8] | sig[9] << 8 | sig[10] << 16 | static_cast<std::uint32_t>(sig[11]) << 24))
    return plimbar::unexpected(corrupt("start header checksum mismatch"));
  ByteReader sr{std::span<const std::uint8_t>(sig).subspan(12)};
  TRY_ASSIGN(next_offset, sr.fixed(8));
  TRY_ASSIGN(next_size, sr.fixed(8));
  TRY_ASSIGN(next_crc, sr.fixed(4));
  if (next_size == 0) return Archive{};
  // Written as subtractions so that large values cannot overflow; file_size is at least 32 here.
  if (next_offset > file_size - 32 || next_size > file_size - 32 - next_offset)
    return plimbar::unexpected(corrupt("header lies beyond the end of the archive"));
  if (next_size > MAX_HEADER_BYTES) return plimbar::unexpected(corrupt("header too large"));
  TRY_ASSIGN(header, read_exact(source, 32 + next_offset, next_size));
  if (crc32(header) != next_crc) return plimbar::unexpected(corrupt("header checksum mismatch"));
  bool header_encrypted = false;
  // Bytes the header takes up in the file, packed streams of encoded headers included: what
  // it may declare grows with them, not with the size it decodes to.
  std::uint64_t stored = next_size;
  // An encoded header decodes to another header; a chain of them is bounded.
  for (int depth = 0;; ++depth) {
    ByteReader r(header,
                 std::min<std::uint64_t>(MAX_HEADER_ENTRIES,
                                         stored * HEADER_ENTRIES_PER_BYTE + HEADER_ENTRY_SLACK));
    TRY_ASSIGN(id, r.number());
    if (id == kHeader) {
      auto a = parse_header(r, file_size);
      if (!a) {
        // Garbage from a wrong key can pass decoding and fail only as a header, so corruption
        // found after an encrypted layer is reported as a password problem.
        if (header_encrypted && a.error().kind == Error::Kind::Corrupt)
          return plimbar::unexpected(Error{Error::Kind::WrongPassword,
                                           "cannot read the encrypted header: wrong password?", 0});
        return plimbar::unexpected(a.error());
      }
      a->header_encrypted = header_encrypted;
      return std::move(*a);
    }
    // Encoded headers are accepted at depths 0 to 3, so at most four are unwrapped before a plain
    // one must appear.
    if (id != kEncodedHeader || depth >= 4) return plimbar::unexpected(corrupt("bad header"));
    TRY_ASSIGN(si, read_streams_info(r));
    Archive tmp;
    TRY(place_streams(si, file_size, tmp));
    if (tmp.folders.empty()) return plimbar::unexpected(corrupt("encoded header without data"));
    if (tmp.folders[0].encrypted()) header_encrypted = true;
    // Headers compress modestly; a declared size far beyond any real ratio is refused early.
    std::uint64_t packed = 0;
    for (auto sz : tmp.pack_sizes)
      packed += sz;
    stored = std::min(stored + packed, file_size);
    // For 1000 packed bytes the limit is 4096000 + 1048576 = 5144576 bytes, unless
    // MAX_HEADER_BYTES is lower.
    std::uint64_t limit = std::min<std::uint64_t>(MAX_HEADER_BYTES, packed * 4096 + (1u << 20));
    auto decoded = decode_folder_whole(source, tmp, 0, password, limit);
    if (!decoded) {
      auto e = decoded.error();
      if (tmp.folders[0].encrypted() &&
          (e.kind == Error::Kind::Data || e.kind == Error::Kind::Corrupt))
        e = Error{Error::Kind::WrongPassword, "cannot decode the encrypted header: wrong password?",
                  0};
      return plimbar::unexpected(e);
    }
    if (tmp.folders[0].crc && crc32(*decoded) != *tmp.folders[0].crc) {
      if (tmp.folders[0].encrypted())
        return plimbar::unexpected(Error{Error::Kind::WrongPassword,
                                         "cannot decode the encrypted header: wrong password?", 0});
      return plimbar::unexpected(corrupt("header checksum mismatch"));
    }
    // Replaces the buffer that r was reading, so it comes last in the turn; r is rebuilt from the
    // new bytes at the top of the loop.
    header = std::move(*decoded);
  }
}

}  // namespace sevenz
