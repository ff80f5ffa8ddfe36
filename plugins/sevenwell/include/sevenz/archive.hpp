#pragma once
// A 7z container: the parsed directory of an archive and the reading side.
// Every number that comes from an archive header is treated as untrusted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <plimbar/expected.hpp>

namespace sevenz {

struct Error {
  enum class Kind {
    Io,                // the operating system failed to read or write
    Corrupt,           // the archive's structure is broken
    Unsupported,       // a method or feature this reader does not handle
    Data,              // decoded data is broken (decoder failure, checksum mismatch, short data)
    PasswordRequired,  // encrypted data and no password
    WrongPassword,     // encrypted data failed to decode: the password may be wrong
  };
  Kind kind = Kind::Corrupt;
  std::string message;
  int os_error = 0;
};

template <class T>
using Result = plimbar::expected<T, Error>;

Error corrupt(std::string message);
Error io_error(std::string what, int err);

// Method ids as stored in coder records, read as big-endian numbers.
inline constexpr std::uint64_t METHOD_COPY = 0x00;
inline constexpr std::uint64_t METHOD_DELTA = 0x03;
inline constexpr std::uint64_t METHOD_X86 = 0x03030103;
inline constexpr std::uint64_t METHOD_BCJ2 = 0x0303011B;
inline constexpr std::uint64_t METHOD_PPC = 0x03030205;
inline constexpr std::uint64_t METHOD_IA64 = 0x03030401;
inline constexpr std::uint64_t METHOD_ARM = 0x03030501;
inline constexpr std::uint64_t METHOD_ARMT = 0x03030701;
inline constexpr std::uint64_t METHOD_SPARC = 0x03030805;
inline constexpr std::uint64_t METHOD_ARM64 = 0x0A;
inline constexpr std::uint64_t METHOD_LZMA = 0x030101;
inline constexpr std::uint64_t METHOD_LZMA2 = 0x21;
inline constexpr std::uint64_t METHOD_PPMD = 0x030401;
inline constexpr std::uint64_t METHOD_DEFLATE = 0x040108;
inline constexpr std::uint64_t METHOD_BZIP2 = 0x040202;
inline constexpr std::uint64_t METHOD_AES = 0x06F10701;

struct Coder {
  std::uint64_t method = 0;
  std::uint32_t num_in = 1;   // packed side
  std::uint32_t num_out = 1;  // unpacked side (always 1 here)
  std::vector<std::uint8_t> props;
};

struct BindPair {
  std::uint32_t in_index = 0;   // a coder input fed by ...
  std::uint32_t out_index = 0;  // ... this coder output
};

struct Folder {
  std::vector<Coder> coders;
  std::vector<BindPair> bind_pairs;
  std::vector<std::uint32_t> packed_streams;  // coder input index of each packed stream
  std::vector<std::uint64_t> unpack_sizes;    // one per coder output
  std::optional<std::uint32_t> crc;
  std::uint64_t first_pack_stream = 0;  // index into Archive::pack_offsets
  std::uint32_t main_out = 0;           // the output that is the folder's data
  std::uint64_t num_files = 0;          // files with data stored in this folder

  std::uint64_t unpack_size() const { return unpack_sizes[main_out]; }
  bool encrypted() const;
};

struct FileEntry {
  std::string name;  // UTF-8
  std::uint64_t size = 0;
  bool has_stream = false;
  bool is_dir = false;
  bool is_anti = false;
  std::optional<std::uint32_t> crc;
  std::optional<std::uint64_t> mtime;  // 100 ns ticks since 1601
  std::optional<std::uint32_t> attrib;
  std::optional<std::uint32_t> folder;  // block holding the data
};

// Random access to the bytes of an archive.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::size_t> read_at(std::uint8_t* buf, std::size_t len, std::uint64_t offset) = 0;
  virtual std::uint64_t size() const = 0;
};

// A file opened by path, read with pread (safe to share between threads).
class FileSource final : public Source {
 public:
  static Result<std::shared_ptr<FileSource>> open(const std::string& path);
  ~FileSource() override;
  Result<std::size_t> read_at(std::uint8_t* buf, std::size_t len, std::uint64_t offset) override;
  std::uint64_t size() const override { return size_; }

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> read_at(std::uint8_t* buf, std::size_t len, std::uint64_t offset) override;
  std::uint64_t size() const override { return data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
};

struct Archive {
  std::vector<Folder> folders;
  std::vector<std::uint64_t> pack_offsets;  // absolute file offset of each pack stream
  std::vector<std::uint64_t> pack_sizes;
  std::vector<FileEntry> files;
  std::vector<std::vector<std::uint32_t>> folder_files;  // file indices of each folder, in order
  bool header_encrypted = false;

  bool any_encrypted() const;
};

// Reads the directory of an archive. `password` is UTF-8; empty means none.
Result<Archive> read_archive(Source& source, const std::string& password);

// Limits on what a header may make this reader hold.
inline constexpr std::uint64_t MAX_HEADER_BYTES = 1ull << 30;
// Entries (files, blocks, packed streams, substreams) one header may declare: never more than
// this, and never more than HEADER_ENTRIES_PER_BYTE for each byte the header takes up in the
// archive file, with HEADER_ENTRY_SLACK on top for tiny archives. A compressed header can
// otherwise declare millions of entries in a few hundred bytes.
inline constexpr std::uint64_t MAX_HEADER_ENTRIES = 1ull << 21;
inline constexpr std::uint64_t HEADER_ENTRIES_PER_BYTE = 16;
inline constexpr std::uint64_t HEADER_ENTRY_SLACK = 65'536;
inline constexpr std::size_t MAX_CODERS = 64;

// Reads one block: the files stored in it, one after another, each checked against its CRC.
class FolderReader {
 public:
  virtual ~FolderReader() = default;
  // Moves to the next file of the block; returns its index in Archive::files, or none at the end.
  virtual Result<std::optional<std::uint32_t>> next_file() = 0;
  // Reads from the current file; 0 at its end (after its checksum has been verified).
  virtual Result<std::size_t> read(std::uint8_t* buf, std::size_t len) = 0;
  // Reads and drops the rest of the current file.
  Result<void> skip_rest();
};

Result<std::unique_ptr<FolderReader>> open_folder(std::shared_ptr<Source> source,
                                                  std::shared_ptr<const Archive> archive,
                                                  std::uint32_t folder,
                                                  const std::string& password);

// Decodes the whole main stream of a folder (for encoded headers), holding at most `limit` bytes.
Result<std::vector<std::uint8_t>> decode_folder_whole(Source& source, const Archive& archive,
                                                      std::uint32_t folder,
                                                      const std::string& password,
                                                      std::uint64_t limit);

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

}  // namespace sevenz
