// The archive opened for reading, where a member stands in it, and MS-DOS times.
#include "zip_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <plimbar/os_error.hpp>

namespace zipwell {

std::optional<std::uint64_t> locate_member(zip_t* za, std::uint64_t index,
                                           const std::string& raw_name) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  // The sign is checked before the cast, because a count of -1 would turn into a huge unsigned
  // bound that lets any index through. Names are compared as raw bytes, without charset
  // conversion.
  if (count > 0 && index < static_cast<std::uint64_t>(count)) {
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (name != nullptr && raw_name == name) return index;
  }
  zip_int64_t found = zip_name_locate(za, raw_name.c_str(), ZIP_FL_ENC_RAW);
  if (found < 0) return std::nullopt;
  return static_cast<std::uint64_t>(found);
}

plimbar::expected<int, int> open_readonly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return plimbar::unexpected(errno);
  return fd;
}

void use_utc_for_dos_times() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  });
}

// Takes over `fd` even on failure: close() ends it when fdopen fails, fclose() once the stream
// holds it, and the libzip source after that. A caller must not close it again.
plimbar::expected<ZipReader, ZipFailure> ZipReader::from_fd(int fd) {
  use_utc_for_dos_times();
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    int code = errno;
    ::close(fd);
    return plimbar::unexpected(ZipFailure{ZipFailure::Kind::Io, plimbar::os_error_with_code(code)});
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(file);
    ZipFailure failure = failure_from(&error);
    zip_error_fini(&error);
    return plimbar::unexpected(failure);
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (za == nullptr) {
    // A failed zip_open_from_source leaves the source with the caller, so it is freed here; on
    // success the archive owns it.
    zip_source_free(source);
    ZipFailure failure = failure_from(&error);
    zip_error_fini(&error);
    return plimbar::unexpected(failure);
  }
  zip_error_fini(&error);
  ZipReader reader;
  reader.za_.reset(za);
  return reader;
}

std::optional<DosTime> unix_to_dos(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return std::nullopt;
  DosTime dos;
  // Year since 1980 in the top 7 bits, then month and day: 2024-03-15 gives 44<<9 | 3<<5 | 15 =
  // 22639. Seven bits end at 127, hence the 2107 limit. Seconds are stored halved, so 31 becomes
  // 15 and reads back as 30.
  dos.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  dos.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return dos;
}

}  // namespace zipwell
