#pragma once
// Thin owners around libzip: reading an archive from a descriptor, reading one member
// (Zstandard members decoded here), writing a new archive into a descriptor we created.
#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <plimbar/expected.hpp>
#include <plugin_protocol/wire.hpp>

namespace zipwell {

using plugin_protocol::reply::Error;

// ZIP method id of Zstandard, which libzip 1.7 cannot decode itself.
inline constexpr std::uint16_t METHOD_ZSTD = 93;

// One failure of libzip, sorted the way the request replies need it.
struct ZipFailure {
  enum class Kind { Io, Invalid, Unsupported, NotFound, WrongPassword, Method, Other };
  Kind kind = Kind::Other;
  std::string detail;  // system text for Io, libzip's text otherwise
  // "i/o error: …", "invalid Zip archive: …", … as shown after "read zip: ".
  std::string description() const;
};

ZipFailure failure_from(const zip_error_t* error);
// A libzip failure as the error reply of a request.
Error zip_error_to_reply(const ZipFailure& failure);

// MS-DOS dates and times are read and written as UTC. libzip converts them to and from time_t
// with mktime and localtime, in the process's time zone, where a time inside a daylight-saving
// gap or the doubled hour does not survive the round trip: this pins the process's zone to
// UTC, so that both directions are exact. Runs once, at the first call; the program calls it
// before any thread starts, and every archive opened or created here calls it too.
void use_utc_for_dos_times();

// An archive opened read-only from a descriptor (the descriptor is owned).
class ZipReader {
 public:
  static plimbar::expected<ZipReader, ZipFailure> from_fd(int fd);
  zip_t* get() const { return za_.get(); }

 private:
  struct Close {
    void operator()(zip_t* za) const { zip_discard(za); }
  };
  std::unique_ptr<zip_t, Close> za_;
};

// Where the member recorded at `index` under `raw_name` stands in `za`: that position while
// it still holds that name, else the member of that name (the file was replaced since it was
// indexed), else none.
std::optional<std::uint64_t> locate_member(zip_t* za, std::uint64_t index,
                                           const std::string& raw_name);

// Opens `path` read-only, close-on-exec; errno on failure.
plimbar::expected<int, int> open_readonly(const std::string& path);

// How reading a member failed.
struct ReadFailure {
  // Damaged: the data does not match its CRC or its recorded size.
  enum class Kind { WrongPassword, TooLarge, Zip, Io, Damaged };
  Kind kind = Kind::Io;
  ZipFailure zip;    // Kind::Zip
  std::string text;  // Kind::Io: what went wrong; Kind::Damaged: which member, and how
  // Kind::Damaged of an encrypted member, where a wrong password looks the same.
  bool maybe_password = false;
};

// Decompressed bytes of one member, read in pieces. Encrypted members are opened with
// `password` (none or empty: the archive's refusal is reported as a wrong password).
// Every read that reaches the member's recorded size also makes sure the data ends there and
// checks it (CRC or authentication code), so a damaged member fails before its last byte is
// handed out, whoever stops reading there.
class MemberReader {
 public:
  static plimbar::expected<MemberReader, ReadFailure> open(
      zip_t* za, std::uint64_t index, bool encrypted, const std::optional<std::string>& password);
  MemberReader(MemberReader&&) noexcept;
  MemberReader& operator=(MemberReader&&) noexcept;
  ~MemberReader();
  // Up to `size` bytes; 0 at the end.
  plimbar::expected<std::size_t, ReadFailure> read(std::uint8_t* out, std::size_t size);

 private:
  MemberReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A member read to its end, refusing to hold more than `cap` bytes whatever the archive
// declares (a member that inflates past the cap fails with TooLarge).
plimbar::expected<plugin_protocol::Bytes, ReadFailure> read_member_bytes(
    zip_t* za, std::uint64_t index, bool encrypted, const std::optional<std::string>& password,
    std::uint64_t declared_size, std::uint64_t cap);

// Reply for a read failure; `cap` fills the too-large text.
Error read_failure_reply(const ReadFailure& failure, std::uint64_t cap);

// Modification time as an MS-DOS date and time.
struct DosTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  bool operator==(const DosTime&) const = default;
};
// Unix seconds as an MS-DOS time, read as UTC; none outside 1980..2107.
std::optional<DosTime> unix_to_dos(std::int64_t seconds);

// Options of one entry written afresh.
struct EntryOptions {
  bool deflate = true;
  std::uint32_t level = 0;  // 0: the default level
  std::uint32_t permissions = 0644;
  DosTime time;
  std::optional<std::string> password;  // AES-256 when set and not empty
};

// A new archive written into a descriptor the caller created; nothing touches any path.
class ZipWriter {
 public:
  static plimbar::expected<ZipWriter, Error> create(int fd);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  plimbar::expected<void, Error> set_comment(std::string_view comment);
  // Folder entry `name` (ending in "/").
  plimbar::expected<void, Error> add_dir(const std::string& name, const EntryOptions& options);
  // File entry whose data is read from `local_path` at finish (opened then, not followed
  // when it is a link). `on_done` runs after the file was read.
  plimbar::expected<void, Error> add_local_file(const std::string& name,
                                                const std::string& local_path,
                                                const EntryOptions& options,
                                                std::function<void()> on_done = {});
  // File entry from bytes that stay alive until finish.
  plimbar::expected<void, Error> add_bytes(const std::string& name,
                                           const plugin_protocol::Bytes& data,
                                           const EntryOptions& options);
  // Member `index` of `source` copied under `name` without recompression: data, CRC,
  // sizes, time, attributes, extra fields, comment and encryption kept. `password` is used
  // only for stored encrypted members, which are encrypted again with it.
  plimbar::expected<void, Error> copy_raw(zip_t* source, std::uint64_t index,
                                          const std::string& name,
                                          const std::optional<std::string>& password = {});
  // Central directory and end records; the descriptor then holds a complete archive.
  plimbar::expected<void, Error> finish();

 private:
  ZipWriter() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zipwell
