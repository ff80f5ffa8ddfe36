#include "ops/pack_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <plimbar/unique_fd.hpp>
#include <plimbar/utf8.hpp>

#include "runtime/logging.hpp"
#include "util/child_process.hpp"
#include "vfs/tree_walk.hpp"

namespace plimbar::ops {

namespace {

constexpr std::string_view TARGET = "plimbar::ops::pack";

std::string_view trim(std::string_view s) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(SPACE);
  return s.substr(first, last - first + 1);
}

void count_link(PackScan& scan, std::string_view path) {
  ++scan.link_count;
  // A path that is not UTF-8 cannot be shown as it is: counted, not listed.
  if (scan.links.size() < PACK_LINKS_SHOWN && plimbar::is_valid_utf8(path))
    scan.links.emplace_back(path);
}

void scan_one(const std::string& path, PackScan& scan) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;  // gone or unreadable: skipped
  if (S_ISLNK(st.st_mode)) return count_link(scan, path);
  if (S_ISREG(st.st_mode)) {
    ++scan.file_count;
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  posix::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  const std::string base = path.ends_with('/') ? path : path + '/';
  std::string joined;
  auto walked = vfs::walk_tree_at(
      dir.get(), [&](std::string_view folder, std::string_view name, unsigned char type) {
        if (type == DT_REG) {
          ++scan.file_count;
        } else if (type == DT_LNK) {
          if (scan.links.size() >= PACK_LINKS_SHOWN) {
            ++scan.link_count;  // only links still to be listed need their path spelled out
            return;
          }
          joined = base;
          if (!folder.empty()) {
            joined += folder;
            joined += '/';
          }
          joined += name;
          count_link(scan, joined);
        }
      });
  // What the walk missed is no loss to the archive (the packer leaves every link out whatever
  // the scan found); the user is only told about fewer links.
  if (!walked)
    runtime::log_warn(TARGET, "link scan stopped early",
                      {{"path", path}, {"error", walked.error().display()}});
}

}  // namespace

std::uint64_t parse_chunk_size(std::string_view text) {
  std::string_view rest = trim(text);
  if (rest.empty()) return 0;
  std::uint64_t multiplier = 1;
  switch (rest.back()) {
    case 'K':
    case 'k':
      multiplier = 1024;
      break;
    case 'M':
    case 'm':
      multiplier = 1024 * 1024;
      break;
    case 'G':
    case 'g':
      multiplier = 1024 * 1024 * 1024;
      break;
    default:
      break;
  }
  if (multiplier != 1) rest = trim(rest.substr(0, rest.size() - 1));
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (rest.empty() || ec != std::errc{} || end != rest.data() + rest.size()) return 0;
  if (value > std::numeric_limits<std::uint64_t>::max() / multiplier) return 0;
  return std::min(value * multiplier, MAX_VOLUME_SIZE);
}

PackScan scan_pack_selection(const std::vector<std::string>& paths) {
  PackScan scan;
  for (const auto& path : paths)
    scan_one(path, scan);
  return scan;
}

}  // namespace plimbar::ops
