#pragma once
// A sparse file of `size` bytes holding `data` at `at`, mapped read-only: the bytes a hex view
// shows of a file too large to write out. The file is unlinked at once; the mapping lives as
// long as the returned bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui_widgets/virtual_hex.hpp"

namespace ui_widgets {

inline std::optional<SharedBytes> sparse_mapping(std::uint64_t size, std::uint64_t at,
                                                 std::string_view data) {
  std::string path = (std::filesystem::temp_directory_path() / "vhex-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return std::nullopt;
  unlink(path.c_str());
  const bool filled = ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                      pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)) ==
                          static_cast<ssize_t>(data.size());
  void* map = filled ? mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  struct Mapping {
    void* base;
    std::string_view view;
    ~Mapping() { munmap(base, view.size()); }
  };
  auto owner =
      std::make_shared<Mapping>(map, std::string_view(static_cast<const char*>(map), size));
  return SharedBytes(owner, &owner->view);
}

}  // namespace ui_widgets
