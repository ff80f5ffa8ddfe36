#pragma once
// What a pack job needs to know before it is queued: the volume size typed in the pack dialog,
// and the symbolic links and regular files of the selection. No archive format written here
// can hold a link, so the user is told about them before they are left out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plimbar::ops {

// The largest volume: the largest file FAT32 can hold.
inline constexpr std::uint64_t MAX_VOLUME_SIZE = 4294967295;
// How many link paths a scan keeps to show; the rest are only counted.
inline constexpr std::size_t PACK_LINKS_SHOWN = 5;

// A volume size text ("100M", "2 k", "4G", "2048") in bytes, at most MAX_VOLUME_SIZE; 0 (one
// file) for an empty text, a text that is no whole number, and a product past 64 bits.
std::uint64_t parse_chunk_size(std::string_view text);

struct PackScan {
  std::vector<std::string> links;  // the first PACK_LINKS_SHOWN whose path is valid UTF-8
  std::uint64_t link_count = 0;
  std::uint64_t file_count = 0;  // regular files
};

// Walks each path (the path itself first) without following any link and counts links and
// regular files; entries that cannot be read are skipped.
PackScan scan_pack_selection(const std::vector<std::string>& paths);

}  // namespace plimbar::ops
