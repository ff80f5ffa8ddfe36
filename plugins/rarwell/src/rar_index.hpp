#pragma once
// The in-memory index of one RAR archive or volume set, built once at start-up.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rarwell {

struct IndexEntry {
  std::uint64_t size = 0;  // unpacked size from the member's first header
  bool is_dir = false;
  bool encrypted = false;     // the member's data is encrypted
  bool is_link = false;       // a symbolic link or other redirection
  bool size_unknown = false;  // the header did not know the size
  std::size_t ordinal = 0;    // position among the archive's members, counted from 0
};

struct RarIndex {
  std::string archive_path;               // as given on the command line
  std::optional<std::string> load_error;  // set when the archive could not be listed whole
  std::map<std::string, IndexEntry> entries;
  std::set<std::string> dirs{"/"};
  std::vector<std::string> volumes;  // every volume file, the archive path first
};

// Name of the volume after `path`: "x.part09.rar" → "x.part10.rar" when `new_numbering`
// and the name has that form; otherwise "x.rar" → "x.r00", "x.r99" → "x.s00". Empty when
// the name fits neither scheme.
std::string next_volume_name(std::string_view path, bool new_numbering);

// Walks every header of the archive and of the volumes that follow it.
RarIndex build_index(const std::string& archive_path);

}  // namespace rarwell
