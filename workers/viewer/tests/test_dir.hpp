#pragma once
// What the viewer's tests share: a temporary folder removed with everything in it at the end of
// the test (the test kit's), sparse files, and the process's anonymous memory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <testkit/testkit.hpp>

namespace plimbar::viewer {

using TestDir = testkit::TempDir;

// Creates `file` as a sparse file of `size` bytes with `text` written at `at`; the rest reads
// as zero bytes. False when any step fails.
[[nodiscard]] inline bool write_sparse_file(const std::filesystem::path& file, off_t size,
                                            std::string_view text, off_t at) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, size) == 0 &&
                  pwrite(fd, text.data(), text.size(), at) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Anonymous memory of the process in KiB.
inline long rss_anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// How much anonymous memory, in KiB, reading all of a mapping of `mapped_bytes` may add besides
// `allowed_kib`: nothing in a normal build; under the address sanitizer, the shadow memory of
// the bytes read (one shadow byte per eight).
inline long shadow_allowance_kib(long allowed_kib, std::uint64_t mapped_bytes) {
#if defined(__SANITIZE_ADDRESS__)
  return allowed_kib + static_cast<long>(mapped_bytes / 8 / 1024);
#else
  (void)mapped_bytes;
  return allowed_kib;
#endif
}

}  // namespace plimbar::viewer
