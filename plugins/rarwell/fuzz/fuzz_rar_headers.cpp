// Feeds arbitrary bytes to the RAR header walk as an archive file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "rar_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("rar", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size))
    (void)rarwell::build_index("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  return 0;
}
