/*
 * Walks the header blocks of one RAR volume, in the RAR 4 or RAR 5 layout, and reports its members
 * without reading their packed data. VolumeReader::open recognises the signature, takes the main
 * header into info_ and leaves pos_ behind it; next then hands out one file header per call until
 * the volume ends. Each block is read whole, checked against its CRC and parsed, and pos_ jumps
 * over the header and the data that follows it. Once ended_ is set, nothing more is read.
 */
#include "rar_headers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "rar_names.hpp"

namespace rarwell {

// Some codes are worded by phase: BadData is "Archive header damaged" on opening, "File header
// damaged" in the header walk and "File CRC error" while processing. The return after the switch
// serves values outside the enumeration.
std::string_view result_text(RarResult result, Phase phase) {
  switch (result) {
    case RarResult::Success:
      return "Success";
    case RarResult::EndArchive:
      return "Archive end";
    case RarResult::NoMemory:
      return "Not enough memory";
    case RarResult::BadData:
      return phase == Phase::Open         ? "Archive header damaged"
             : phase == Phase::HeaderRead ? "File header damaged"
                                          : "File CRC error";
    case RarResult::BadArchive:
      return "Not a RAR archive";
    case RarResult::UnknownFormat:
      return phase == Phase::Open ? "Unknown encryption" : "Unknown archive format";
    case RarResult::EOpen:
      return phase == Phase::Process ? "Could not open next volume" : "Could not open archive";
    case RarResult::ECreate:
      return "Could not create file";
    case RarResult::EClose:
      return "Could not close file";
    case RarResult::ERead:
      return "Read error";
    case RarResult::EWrite:
      return "Write error";
    case RarResult::SmallBuf:
      return "Archive comment was truncated to fit to buffer";
    case RarResult::Unknown:
      return "Unknown error";
    case RarResult::MissingPassword:
      return "Password for encrypted archive not specified";
    case RarResult::EReference:
      return "Cannot open file source for reference record";
    case RarResult::BadPassword:
      return "Wrong password was specified";
  }
  return "Unknown error";
}

namespace {

constexpr std::uint8_t SIGNATURE4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
// The two signatures share their first six bytes; the seventh, 0x00 or 0x01, tells the formats
// apart.
constexpr std::uint8_t SIGNATURE5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
// Larger headers are damaged ones: RAR 5 limits a header to 2 MiB, RAR 4 to 64 KiB.
constexpr std::uint64_t MAX_HEADER5 = 2 * 1024 * 1024;

// RAR 4 block types and flags.
constexpr std::uint8_t HEAD4_MAIN = 0x73;
constexpr std::uint8_t HEAD4_FILE = 0x74;
constexpr std::uint8_t HEAD4_SERVICE = 0x7A;
constexpr std::uint8_t HEAD4_END = 0x7B;
constexpr std::uint16_t MHD_VOLUME = 0x0001;
constexpr std::uint16_t MHD_NEWNUMBERING = 0x0010;
constexpr std::uint16_t MHD_PASSWORD = 0x0080;
constexpr std::uint16_t MHD_FIRSTVOLUME = 0x0100;
constexpr std::uint16_t LHD_SPLIT_BEFORE = 0x0001;
constexpr std::uint16_t LHD_SPLIT_AFTER = 0x0002;
constexpr std::uint16_t LHD_PASSWORD = 0x0004;
constexpr std::uint16_t LHD_WINDOWMASK = 0x00E0;
// The same three bits as the mask: a member is a folder when all three are set.
constexpr std::uint16_t LHD_DIRECTORY = 0x00E0;
constexpr std::uint16_t LHD_LARGE = 0x0100;
constexpr std::uint16_t LHD_UNICODE = 0x0200;
// Marks a block followed by data, whose 32-bit length stands at offset 7 of the header.
constexpr std::uint16_t LONG_BLOCK = 0x8000;
constexpr std::uint16_t EARC_NEXT_VOLUME = 0x0001;
constexpr std::uint8_t HOST_UNIX = 3;

// RAR 5 block types and flags.
constexpr std::uint64_t HEAD5_MAIN = 1;
constexpr std::uint64_t HEAD5_FILE = 2;
constexpr std::uint64_t HEAD5_CRYPT = 4;
constexpr std::uint64_t HEAD5_END = 5;
constexpr std::uint64_t HFL_EXTRA = 0x0001;
constexpr std::uint64_t HFL_DATA = 0x0002;
constexpr std::uint64_t HFL_SPLIT_BEFORE = 0x0008;
constexpr std::uint64_t HFL_SPLIT_AFTER = 0x0010;
constexpr std::uint64_t MHFL_VOLUME = 0x0001;
constexpr std::uint64_t FHFL_DIRECTORY = 0x0001;
constexpr std::uint64_t FHFL_UTIME = 0x0002;
constexpr std::uint64_t FHFL_CRC32 = 0x0004;
constexpr std::uint64_t FHFL_UNPUNKNOWN = 0x0008;
constexpr std::uint64_t EHFL_NEXTVOLUME = 0x0001;
constexpr std::uint64_t FHEXTRA_CRYPT = 0x01;
constexpr std::uint64_t FHEXTRA_REDIR = 0x05;

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
  // The bytes are widened before shifting, since a top byte of 0x80 or more shifted by 24 would
  // not fit in an int.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

// Sequential reads inside one RAR 5 header; any overrun marks the header damaged.
class Cursor {
 public:
  // The cursor does not own the bytes, so the buffer must outlive it. Nothing sets ok_ back to
  // true, which lets callers read several fields and test once at the end.
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  // Seven value bits per byte, lowest group first; a set high bit says that another byte follows.
  // The bytes 0x96 0x01 give 22 + (1 << 7) = 150. Data that ends early, or a tenth byte that still
  // has its high bit set, marks the header damaged.
  std::uint64_t vint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= data_.size()) break;
      const std::uint8_t b = data_[pos_++];
      if (shift < 64) value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
    ok_ = false;
    return 0;
  }
  std::uint32_t u32() {
    if (data_.size() - pos_ < 4 || pos_ > data_.size()) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t v = le32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::span<const std::uint8_t> bytes(std::uint64_t n) {
    // n is compared with what is left and not added to pos_, so a huge length from the file cannot
    // wrap around. On failure the position stays where it was.
    if (pos_ > data_.size() || n > data_.size() - pos_) {
      ok_ = false;
      return {};
    }
    auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  void skip(std::uint64_t n) { (void)bytes(n); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

bool add_overflows(std::uint64_t a, std::uint64_t b) {
  // Unsigned addition wraps, so a sum smaller than one of its operands has overflowed.
  return a + b < a;
}

}  // namespace

// The source's descriptor becomes -1, so exactly one of the two destructors closes the file.
VolumeReader::VolumeReader(VolumeReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_size_(other.file_size_),
      pos_(other.pos_),
      ended_(other.ended_),
      saw_main_(other.saw_main_),
      info_(other.info_) {}

VolumeReader& VolumeReader::operator=(VolumeReader&& other) noexcept {
  // Without this test a self-move would close the descriptor that the object goes on to use.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_size_ = other.file_size_;
    pos_ = other.pos_;
    ended_ = other.ended_;
    saw_main_ = other.saw_main_;
    info_ = other.info_;
  }
  return *this;
}

VolumeReader::~VolumeReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Fills the whole buffer or returns false. The first test is written as a subtraction so that a
// large offset plus size cannot wrap.
bool VolumeReader::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
  if (offset > file_size_ || size > file_size_ - offset) return false;
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    // pread may deliver less than asked, hence the loop. Zero bytes at this point means that the
    // file became shorter after open measured it.
    const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n, size -= static_cast<std::size_t>(n), offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

plimbar::expected<VolumeReader, RarResult> VolumeReader::open(const std::string& path) {
  VolumeReader r;
  r.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r.fd_ < 0) return plimbar::unexpected(RarResult::EOpen);
  struct stat st {};
  // The size bounds every later read, so something without a fixed length, such as a pipe, is
  // refused. On this and the later error returns the destructor of r closes the descriptor.
  if (::fstat(r.fd_, &st) != 0 || !S_ISREG(st.st_mode))
    return plimbar::unexpected(RarResult::EOpen);
  r.file_size_ = static_cast<std::uint64_t>(st.st_size);

  std::uint8_t sig[8] = {};
  // This read fails for a file of exactly 7 bytes, so the RAR 4 test below does its own shorter
  // read.
  const bool have8 = r.read_at(0, sig, 8);
  if (have8 && std::memcmp(sig, SIGNATURE5, 8) == 0) {
    r.info_.format = 5;
    r.info_.new_numbering = true;
    r.pos_ = 8;
    // The archive-encryption block, when present, comes first: every header after it is
    // encrypted. Otherwise the main header follows.
    auto item = r.next5();
    // A missing password keeps its own code so the user learns the cause; other failures in the
    // first block count as damage.
    if (!item) {
      if (item.error() == RarResult::MissingPassword) return plimbar::unexpected(item.error());
      return plimbar::unexpected(RarResult::BadData);
    }
    // A file that stops right after the signature, or whose first block is an end block, makes
    // next5 succeed without a main header.
    if (!r.saw_main_) return plimbar::unexpected(RarResult::BadData);
    return r;
  }
  if (r.read_at(0, sig, 7) && std::memcmp(sig, SIGNATURE4, 7) == 0) {
    r.info_.format = 4;
    r.pos_ = 7;
    std::uint8_t base[13];
    // Bytes 0 and 1 hold the checksum, byte 2 the block type, bytes 3 and 4 the flags and bytes 5
    // and 6 the header size.
    if (!r.read_at(r.pos_, base, sizeof base) || base[2] != HEAD4_MAIN)
      return plimbar::unexpected(RarResult::BadData);
    const std::uint16_t flags = le16(base + 3);
    const std::uint16_t size = le16(base + 5);
    if (size < 13) return plimbar::unexpected(RarResult::BadData);
    std::vector<std::uint8_t> head(size);
    if (!r.read_at(r.pos_, head.data(), size)) return plimbar::unexpected(RarResult::BadData);
    // RAR 4 keeps the low 16 bits of a CRC-32 over everything after the checksum field itself.
    if ((crc32_of(head.data() + 2, size - 2) & 0xFFFF) != le16(head.data()))
      return plimbar::unexpected(RarResult::BadData);
    // With this flag the headers that follow are encrypted, so not even the names can be listed.
    if (flags & MHD_PASSWORD) return plimbar::unexpected(RarResult::MissingPassword);
    r.info_.is_volume = (flags & MHD_VOLUME) != 0;
    r.info_.first_volume = (flags & MHD_FIRSTVOLUME) != 0;
    r.info_.new_numbering = (flags & MHD_NEWNUMBERING) != 0;
    r.pos_ += size;
    return r;
  }
  // Archives of RAR 1.4 and earlier ("RE~^") are not read: libarchive cannot decode them.
  return plimbar::unexpected(RarResult::BadArchive);
}

plimbar::expected<HeaderItem, RarResult> VolumeReader::next() {
  // Repeated calls after the end are allowed. They return a plain VolumeEnd, so the next-volume
  // flag of an end block is given just once, in the first answer.
  if (ended_) return VolumeEnd{};
  return info_.format == 5 ? next5() : next4();
}

plimbar::expected<HeaderItem, RarResult> VolumeReader::next4() {
  for (;;) {
    // A volume without an end block may stop exactly at a block boundary. If a cut-off data area
    // moved pos_ beyond the file, read_at refuses and the volume is reported as damaged.
    if (pos_ == file_size_) {
      ended_ = true;
      return VolumeEnd{};
    }
    std::uint8_t base[7];
    if (!read_at(pos_, base, sizeof base)) return plimbar::unexpected(RarResult::BadData);
    const std::uint8_t type = base[2];
    const std::uint16_t flags = le16(base + 3);
    const std::uint16_t size = le16(base + 5);
    // Seven bytes is the common part of a header. The limit also keeps size - 2 from wrapping and
    // makes each pass move forward.
    if (size < 7) return plimbar::unexpected(RarResult::BadData);
    std::vector<std::uint8_t> head(size);
    if (!read_at(pos_, head.data(), size)) return plimbar::unexpected(RarResult::BadData);
    if ((crc32_of(head.data() + 2, size - 2) & 0xFFFF) != le16(head.data()))
      return plimbar::unexpected(RarResult::BadData);

    std::uint64_t data_size = 0;
    if (type == HEAD4_FILE || type == HEAD4_SERVICE) {
      if (size < 32) return plimbar::unexpected(RarResult::BadData);
      data_size = le32(head.data() + 7);
      std::size_t name_at = 32;
      std::uint32_t unp_high = 0;
      // Large members keep the upper halves of both sizes at offsets 32 and 36, which moves the
      // name to 40. An upper half of 1 with a lower half of 0 means 4 GiB.
      if (flags & LHD_LARGE) {
        if (size < 40) return plimbar::unexpected(RarResult::BadData);
        data_size |= static_cast<std::uint64_t>(le32(head.data() + 32)) << 32;
        unp_high = le32(head.data() + 36);
        name_at = 40;
      }
      const std::uint16_t name_size = le16(head.data() + 26);
      if (name_at + name_size > size) return plimbar::unexpected(RarResult::BadData);
      // A wrapped sum would send pos_ backwards and could make the walk repeat itself.
      if (add_overflows(pos_ + size, data_size)) return plimbar::unexpected(RarResult::BadData);
      const std::uint64_t header_pos = pos_;
      // pos_ is advanced before the header is returned, so the next call starts behind this
      // member's packed data.
      pos_ = header_pos + size + data_size;
      if (type == HEAD4_SERVICE) continue;

      FileHeader h;
      const std::span<const std::uint8_t> field(head.data() + name_at, name_size);
      h.name =
          (flags & LHD_UNICODE)
              ? decode_rar4_unicode_name(field)
              : decode_narrow_name({reinterpret_cast<const char*>(field.data()), field.size()});
      const std::uint32_t unp_low = le32(head.data() + 11);
      h.unpacked_size = static_cast<std::uint64_t>(unp_high) << 32 | unp_low;
      // All ones in both halves stands for a size that was not known when the header was written.
      // It needs the large flag, as otherwise the upper half was never read.
      h.size_unknown = (flags & LHD_LARGE) && unp_high == 0xFFFFFFFF && unp_low == 0xFFFFFFFF;
      h.is_dir = (flags & LHD_WINDOWMASK) == LHD_DIRECTORY;
      h.encrypted = (flags & LHD_PASSWORD) != 0;
      h.split_before = (flags & LHD_SPLIT_BEFORE) != 0;
      h.split_after = (flags & LHD_SPLIT_AFTER) != 0;
      const std::uint32_t attr = le32(head.data() + 28);
      // The attributes hold a Unix mode only if the host byte says Unix. A link with mode 0xA1FF
      // gives 0xA000 after masking, the file type of a symbolic link.
      h.is_link = head[15] == HOST_UNIX && (attr & 0xF000) == 0xA000;
      return h;
    }
    if (type == HEAD4_END) {
      ended_ = true;
      return VolumeEnd{(flags & EARC_NEXT_VOLUME) != 0};
    }
    if (flags & LONG_BLOCK) {
      // The data length occupies bytes 7 to 10, so a shorter header cannot contain it.
      if (size < 11) return plimbar::unexpected(RarResult::BadData);
      data_size = le32(head.data() + 7);
    }
    pos_ += size + data_size;
  }
}

plimbar::expected<HeaderItem, RarResult> VolumeReader::next5() {
  for (;;) {
    if (pos_ == file_size_) {
      ended_ = true;
      return VolumeEnd{};
    }
    // CRC32, then the header size as a variable-length integer of at most 3 bytes.
    std::uint8_t lead[7] = {};
    // If a cut-off data area left pos_ beyond the file, the subtraction wraps to a large number,
    // lead_len becomes 7 and read_at then refuses the offset.
    const std::size_t lead_len =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof lead, file_size_ - pos_));
    // Four checksum bytes and at least one size byte are needed.
    if (lead_len < 5 || !read_at(pos_, lead, lead_len))
      return plimbar::unexpected(RarResult::BadData);
    Cursor size_cursor({lead + 4, lead_len - 4});
    const std::uint64_t head_size = size_cursor.vint();
    // The limit is applied before the buffer is allocated, so a damaged size cannot ask for more
    // than about 2 MiB.
    if (!size_cursor.ok() || head_size == 0 || head_size > MAX_HEADER5)
      return plimbar::unexpected(RarResult::BadData);
    const std::size_t size_len = size_cursor.pos();
    // A header of 200 bytes needs a two-byte size field, so its block takes 4 + 2 + 200 = 206
    // bytes.
    const std::uint64_t total = 4 + size_len + head_size;
    std::vector<std::uint8_t> block(static_cast<std::size_t>(total));
    if (!read_at(pos_, block.data(), block.size())) return plimbar::unexpected(RarResult::BadData);
    // The checksum starts at the size field, so a damaged size is detected as well.
    if (crc32_of(block.data() + 4, block.size() - 4) != le32(block.data()))
      return plimbar::unexpected(RarResult::BadData);

    const std::span<const std::uint8_t> head(block.data() + 4 + size_len,
                                             static_cast<std::size_t>(head_size));
    Cursor c(head);
    const std::uint64_t type = c.vint();
    const std::uint64_t flags = c.vint();
    // Both sizes are optional, and their order is fixed: the extra area's size comes before the
    // data size.
    const std::uint64_t extra_size = (flags & HFL_EXTRA) ? c.vint() : 0;
    const std::uint64_t data_size = (flags & HFL_DATA) ? c.vint() : 0;
    // The bound on extra_size keeps the subtractions from head.size() below from wrapping.
    if (!c.ok() || extra_size > head_size) return plimbar::unexpected(RarResult::BadData);
    if (add_overflows(pos_ + total, data_size)) return plimbar::unexpected(RarResult::BadData);
    pos_ += total + data_size;

    if (type == HEAD5_CRYPT) return plimbar::unexpected(RarResult::MissingPassword);
    if (type == HEAD5_MAIN) {
      const std::uint64_t arc_flags = c.vint();
      if (!c.ok()) return plimbar::unexpected(RarResult::BadData);
      info_.is_volume = (arc_flags & MHFL_VOLUME) != 0;
      // A further main header refreshes is_volume and is otherwise passed over, so next does not
      // mistake it for the end.
      if (saw_main_) continue;
      saw_main_ = true;
      return VolumeEnd{};  // only open() asks for the main header; its answer is not used
    }
    if (type == HEAD5_END) {
      const std::uint64_t end_flags = c.vint();
      if (!c.ok()) return plimbar::unexpected(RarResult::BadData);
      ended_ = true;
      return VolumeEnd{(end_flags & EHFL_NEXTVOLUME) != 0};
    }
    if (type != HEAD5_FILE || !saw_main_) {
      // Any block that comes before the main header, other than an encryption or end block, means
      // a damaged archive.
      if (!saw_main_) return plimbar::unexpected(RarResult::BadData);
      continue;
    }  // service blocks (comments, recovery records, …)

    FileHeader h;
    // The fields have no fixed offsets, so even the unused ones must be read in turn to reach the
    // name.
    const std::uint64_t file_flags = c.vint();
    h.unpacked_size = c.vint();
    c.vint();  // attributes
    if (file_flags & FHFL_UTIME) c.u32();
    if (file_flags & FHFL_CRC32) c.u32();
    c.vint();  // compression information
    c.vint();  // host system
    const std::uint64_t name_len = c.vint();
    const auto name = c.bytes(name_len);
    // The name must end before the extra area, which occupies the last extra_size bytes of the
    // header.
    if (!c.ok() || c.pos() > head.size() - extra_size)
      return plimbar::unexpected(RarResult::BadData);
    h.name = utf8_lossy({reinterpret_cast<const char*>(name.data()), name.size()});
    // The name is cut at its first NUL; without one, find returns npos and the name stays whole.
    h.name = h.name.substr(0, h.name.find('\0'));
    h.is_dir = (file_flags & FHFL_DIRECTORY) != 0;
    h.size_unknown = (file_flags & FHFL_UNPUNKNOWN) != 0;
    h.split_before = (flags & HFL_SPLIT_BEFORE) != 0;
    h.split_after = (flags & HFL_SPLIT_AFTER) != 0;

    Cursor extra(head.subspan(head.size() - static_cast<std::size_t>(extra_size)));
    while (extra.ok() && extra.pos() < extra_size) {
      const std::uint64_t record_size = extra.vint();
      const std::size_t record_start = extra.pos();
      const std::uint64_t record_type = extra.vint();
      // A malformed record ends the scan but not the walk: the header is still returned with what
      // was learned so far.
      if (!extra.ok() || record_size == 0 || record_size > extra_size) break;
      if (record_type == FHEXTRA_CRYPT) h.encrypted = true;
      // Any redirection record counts as a link, whatever kind it is.
      if (record_type == FHEXTRA_REDIR) h.is_link = true;
      // The record size counts from the type field on, so a record of 5 with a one-byte type
      // leaves 4 bytes to skip. If the type was longer than the record, the subtraction wraps, the
      // skip fails and the loop ends.
      extra.skip(record_size - (extra.pos() - record_start));
    }
    return h;
  }
}

}  // namespace rarwell
