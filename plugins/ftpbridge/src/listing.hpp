#pragma once
// Parsers for the lines of FTP directory listings: the Unix long form, the DOS form and
// machine-readable MLSx facts.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace ftpbridge {

struct ListingEntry {
  enum class Type { File, Directory, Symlink };
  std::string name;
  Type type = Type::File;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;  // Unix seconds, UTC
  std::string link_target;
  bool operator==(const ListingEntry&) const = default;
};

// `now` decides the year of Unix lines that show a time instead of a year: the most recent
// such date that is not more than a day in the future.
std::optional<ListingEntry> parse_unix_line(std::string_view line, std::time_t now);
std::optional<ListingEntry> parse_dos_line(std::string_view line);
// Unix form first, then DOS.
std::optional<ListingEntry> parse_list_line(std::string_view line, std::time_t now);
// One MLSD line: "fact=value;fact=value; name". The entries "cdir" and "pdir" give nullopt.
std::optional<ListingEntry> parse_mlsx_line(std::string_view line);

}  // namespace ftpbridge
