#pragma once
// The in-memory index of one ZIP archive: what every request of the plugin works on.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zip_archive.hpp"

namespace zipwell {

// One member as the plugin shows it.
struct ZipIndexEntry {
  std::optional<std::uint32_t> extended_mtime;
  std::string name;      // decoded name, as shown and as written for a renamed member
  std::string raw_name;  // the name's bytes as stored; written back while not renamed
  // Position of the member in the archive file on disk; none for a member not yet written.
  // Members are found by position, so that duplicate names never pick the wrong one.
  std::optional<std::uint64_t> source_index;
  bool renamed = false;
  std::optional<std::uint32_t> mode;
  std::uint64_t size = 0;
  std::optional<DosTime> dos_time;
  bool is_dir = false;
  bool encrypted = false;
};

// A member the index does not show (its name normalises to the root, or a later member with
// the same key shadows it). It is still carried over by every rebuild.
struct HiddenMember {
  std::uint64_t index = 0;
  std::string key;       // normalised name; "/" for members that name the root
  std::string raw_name;  // written back under this name
};

// What indexing an archive file yields.
struct ArchiveIndex {
  std::string comment;
  std::optional<std::string> open_error;
  std::map<std::string, ZipIndexEntry> entries;
  std::set<std::string> folders{"/"};
  std::vector<HiddenMember> hidden;
  bool encrypted = false;
  bool on_disk = false;  // a file stood at the path
};

// Opens and indexes the archive at `path`; nothing there gives an empty index.
ArchiveIndex index_archive(const std::string& path);

// Indexes an archive already open.
ArchiveIndex index_open_archive(zip_t* za);

// A name's bytes as text: UTF-8 when valid, else IBM code page 437.
std::string decode_name(std::string_view raw);

// Unix mode of a member from its external attributes and host system.
std::optional<std::uint32_t> mode_from_attributes(std::uint8_t opsys, std::uint32_t attributes);

// Modification time shown for an entry: the extended timestamp, else the DOS time read as UTC.
std::optional<std::int64_t> dos_time_to_unix(const ZipIndexEntry& entry);

}  // namespace zipwell
