/*
 * Turns a ZIP file into an in-memory index keyed by normalised path. index_archive opens the file
 * and passes it to index_open_archive, which visits the members in file order and fills in name,
 * times, mode and flags through the small decoders here. Members that cannot be shown go to
 * `hidden` with their position, so they are not lost. Failures are stored in `open_error` rather
 * than returned, and members indexed before the failure stay in the result. The index holds
 * copies, so it outlives the reader.
 */
#include "zip_index.hpp"
#include <plimbar/utf8.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <plimbar/os_error.hpp>
#include <plimbar/utf8_encode.hpp>
#include <plugin_protocol/vfs_path.hpp>
#include <plugin_protocol/wire.hpp>

namespace zipwell {

namespace vfs_path = plugin_protocol::vfs_path;

namespace {

// Code points of the bytes 0x80 to 0xFF in IBM code page 437.
constexpr char16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Needs five bytes: a flag byte whose lowest bit says a modification time is present, then the
// time, low byte first. The bytes 01 80 43 6D 38 give 0x386D4380, which is 946684800 or 2000-01-01
// UTC.
std::optional<std::uint32_t> extended_mtime(zip_t* za, std::uint64_t index) {
  zip_uint16_t length = 0;
  const zip_uint8_t* field =
      zip_file_extra_field_get_by_id(za, index, 0x5455, 0, &length, ZIP_FL_CENTRAL);
  if (field == nullptr || length < 5 || (field[0] & 1) == 0) return std::nullopt;
  return static_cast<std::uint32_t>(field[1]) | (static_cast<std::uint32_t>(field[2]) << 8) |
         (static_cast<std::uint32_t>(field[3]) << 16) |
         (static_cast<std::uint32_t>(field[4]) << 24);
}

// libzip turns the DOS fields into time_t as UTC (use_utc_for_dos_times); turning them back
// the same way gives the fields exactly.
std::optional<DosTime> dos_fields(std::time_t mtime) {
  std::tm tm{};
  if (gmtime_r(&mtime, &tm) == nullptr) return std::nullopt;
  int year = tm.tm_year + 1900;
  // The year is stored as a 7-bit offset from 1980, so 2107 is the last that fits.
  if (year < 1980 || year > 2107) return std::nullopt;
  // Month is counted from 0 in tm but from 1 here, and seconds are halved. 2024-03-15 13:45:30
  // packs to date 0x586F and time 0x6DAF.
  return DosTime{
      static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday),
      static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2))};
}

}  // namespace

// The choice is made for the whole name: one invalid sequence makes each high byte a CP437
// character. A lone 0x81 is not UTF-8, so it maps through table slot 1 to U+00FC.
std::string decode_name(std::string_view raw) {
  if (plimbar::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char byte : raw) {
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else {
      plimbar::append_utf8(out, CP437_HIGH[byte - 0x80]);
    }
  }
  return out;
}

std::optional<std::uint32_t> mode_from_attributes(std::uint8_t opsys, std::uint32_t attributes) {
  if (attributes == 0) return std::nullopt;
  // Unix hosts keep the mode in the upper 16 bits. The mask keeps file type and rwx bits but drops
  // setuid, setgid and sticky: 0x81ED0000 gives 0100755.
  if (opsys == ZIP_OPSYS_UNIX) return (attributes >> 16) & 0170777;
  if (opsys == ZIP_OPSYS_DOS) {
    std::uint32_t mode = (attributes & 0x10) ? 040775 : 0100664;
    // Read-only clears the write bits and keeps the type, so a file goes from 0100664 to 0100444.
    if (attributes & 0x01) mode &= 0140555;
    return mode;
  }
  std::uint32_t upper = attributes >> 16;
  if (upper != 0) return upper & 0170777;
  return std::nullopt;
}

std::optional<std::int64_t> dos_time_to_unix(const ZipIndexEntry& entry) {
  if (entry.extended_mtime) return static_cast<std::int64_t>(*entry.extended_mtime);
  if (!entry.dos_time) return std::nullopt;
  std::int64_t date = entry.dos_time->date;
  std::int64_t time = entry.dos_time->time;
  std::int64_t year = 1980 + (date >> 9);
  std::int64_t month = (date >> 5) & 15;
  std::int64_t day = date & 31;
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  std::int64_t y = month < 3 ? year - 1 : year;
  std::int64_t m = month < 3 ? month + 12 : month;
  std::int64_t a = y / 100;
  std::int64_t b = a / 4;
  // A Julian day count shifted so that 1970-01-01 is day 0. For 1980-01-01, y is 1979 and m is 13:
  // 2445348 + 428 + 1 - 19 + 4 - 2442110 = 3652.
  std::int64_t days =
      static_cast<std::int64_t>(std::trunc(365.25 * static_cast<double>(y + 4716))) +
      static_cast<std::int64_t>(std::trunc(30.6001 * static_cast<double>(m + 1))) + day - a + b -
      2442110;
  if (days < 0) return std::nullopt;
  return days * 86400 + (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
}

ArchiveIndex index_open_archive(zip_t* za) {
  ArchiveIndex index;
  int comment_length = 0;
  if (const char* comment = zip_get_archive_comment(za, &comment_length, ZIP_FL_ENC_RAW)) {
    index.comment.assign(comment, static_cast<std::size_t>(comment_length));
  }
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto position = static_cast<std::uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // Raw bytes are asked for so that decode_name, not libzip, chooses the encoding, and the
    // stored name can be written back unchanged.
    const char* raw = zip_get_name(za, position, ZIP_FL_ENC_RAW);
    if (raw == nullptr || zip_stat_index(za, position, ZIP_FL_ENC_RAW, &st) != 0) {
      index.open_error =
          fmt::format("entry {}: {}", i, failure_from(zip_get_error(za)).description());
      return index;
    }
    ZipIndexEntry entry;
    entry.raw_name = raw;
    entry.name = decode_name(entry.raw_name);
    entry.source_index = position;
    std::string key = vfs_path::normalize(entry.name);
    if (key == "/") {
      index.hidden.push_back(HiddenMember{position, key, entry.raw_name});
      continue;
    }
    // Tested on the decoded name; a trailing backslash marks a folder too.
    entry.is_dir = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    entry.encrypted =
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (st.valid & ZIP_STAT_MTIME) entry.dos_time = dos_fields(st.mtime);
    entry.extended_mtime = extended_mtime(za, position);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, position, 0, &opsys, &attributes) == 0) {
      entry.mode = mode_from_attributes(opsys, attributes);
    }
    if (entry.is_dir) index.folders.insert(key);
    if (entry.encrypted) index.encrypted = true;
    auto [it, inserted] = index.entries.try_emplace(key, entry);
    if (!inserted) {
      // The later member wins; the earlier one stays in the file.
      index.hidden.push_back(HiddenMember{*it->second.source_index, key, it->second.raw_name});
      it->second = entry;
    }
    // Adds folders that have no member of their own. Stopping at the first known one is enough,
    // since a folder's ancestors are added along with it: after /a/b/c.txt, the member /a/b/d.txt
    // stops at /a/b.
    for (std::string p = vfs_path::parent(key); p != "/"; p = vfs_path::parent(p)) {
      if (!index.folders.insert(p).second) break;
    }
  }
  return index;
}

ArchiveIndex index_archive(const std::string& path) {
  ArchiveIndex index;
  struct stat st {};
  // Only a missing file counts as an empty archive; other stat failures go on to the open, which
  // reports them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return index;
  index.on_disk = true;
  auto fd = open_readonly(path);
  if (!fd) {
    index.open_error = "open: " + plimbar::os_error_with_code(fd.error());
    return index;
  }
  auto reader = ZipReader::from_fd(*fd);
  if (!reader) {
    index.open_error = fmt::format("read zip: {}", reader.error().description());
    return index;
  }
  ArchiveIndex read = index_open_archive(reader->get());
  // index_open_archive starts a fresh index and knows nothing of the path, so the flag is set
  // again.
  read.on_disk = true;
  return read;
}

}  // namespace zipwell
