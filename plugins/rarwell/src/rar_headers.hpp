#pragma once
// A small reader of RAR 4 and RAR 5 block headers: enough to list members with their
// sizes and folder flags and to tell encrypted headers, encrypted data, members split
// across volumes and the end of a volume that has a successor apart. It never decompresses.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <plimbar/expected.hpp>

namespace rarwell {

// Result codes of RAR operations; their texts depend on the phase (see result_text).
enum class RarResult : int {
  Success = 0,
  EndArchive = 10,
  NoMemory = 11,
  BadData = 12,
  BadArchive = 13,
  UnknownFormat = 14,
  EOpen = 15,
  ECreate = 16,
  EClose = 17,
  ERead = 18,
  EWrite = 19,
  SmallBuf = 20,
  Unknown = 21,
  MissingPassword = 22,
  EReference = 23,
  BadPassword = 24,
};

// Which step failed: opening an archive, reading a header, or skipping or extracting data.
enum class Phase { Open, HeaderRead, Process };

// The fixed English text of `result` in `phase`.
std::string_view result_text(RarResult result, Phase phase);

// What the main header says about one volume.
struct VolumeInfo {
  int format = 0;              // 4 or 5
  bool is_volume = false;      // part of a volume set
  bool first_volume = false;   // RAR 4 only: flagged as the first volume
  bool new_numbering = false;  // volume names "x.partN.rar" rather than "x.rar", "x.r00", …
};

// One file header, the member's data skipped.
struct FileHeader {
  std::string name;  // UTF-8, as stored ('\\' or '/' separators)
  std::uint64_t unpacked_size = 0;
  bool is_dir = false;
  bool encrypted = false;     // the member's data is encrypted
  bool split_before = false;  // continues a member of the previous volume
  bool split_after = false;   // continues in the next volume
  bool is_link = false;       // a symbolic link, hard link or other redirection
  bool size_unknown = false;  // the header does not know the unpacked size
};

// The end of this volume: its end-of-archive block, or the end of the file.
struct VolumeEnd {
  bool next_volume = false;  // the end block says another volume follows
};

using HeaderItem = std::variant<FileHeader, VolumeEnd>;

// Reads the headers of one volume file with pread; owns the descriptor.
class VolumeReader {
 public:
  // Opens the file and reads the signature and main header. Errors: EOpen (cannot open),
  // BadArchive (no RAR 2.x-5.x signature at the start), BadData (main header damaged),
  // MissingPassword (headers encrypted).
  static plimbar::expected<VolumeReader, RarResult> open(const std::string& path);

  VolumeReader(VolumeReader&& other) noexcept;
  VolumeReader& operator=(VolumeReader&& other) noexcept;
  VolumeReader(const VolumeReader&) = delete;
  VolumeReader& operator=(const VolumeReader&) = delete;
  ~VolumeReader();

  const VolumeInfo& info() const { return info_; }

  // The next file header (its data skipped) or the end of the volume; service blocks are
  // passed over. A header that is cut short or fails its check is BadData.
  plimbar::expected<HeaderItem, RarResult> next();

 private:
  VolumeReader() = default;
  plimbar::expected<HeaderItem, RarResult> next4();
  plimbar::expected<HeaderItem, RarResult> next5();
  bool read_at(std::uint64_t offset, void* buffer, std::size_t size) const;

  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::uint64_t pos_ = 0;
  bool ended_ = false;
  bool saw_main_ = false;
  VolumeInfo info_;
};

}  // namespace rarwell
