/*
 * Walks the block headers of a RAR volume set and turns the members into map entries keyed by
 * normalised path, adding parent folders that the archive may not list itself. When the reader
 * reports the end of a volume, the next file name is derived from the last volume's name and the
 * reader is replaced, so one loop covers the whole set. A failure ends the walk but keeps what was
 * gathered: load_error then stands beside a partial index.
 */
#include "rar_index.hpp"

#include <cctype>
#include <utility>
#include <variant>

#include <plugin_protocol/vfs_path.hpp>

#include "rar_headers.hpp"
#include "rar_names.hpp"

namespace rarwell {

namespace {

// Only `s` is folded to lower case, so `suffix` must be given in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i])
      return false;
  return true;
}

// Adds one to the decimal digits in [begin, end) of `name`, widening on overflow.
std::string increment_digits(std::string name, std::size_t begin, std::size_t end) {
  std::size_t i = end;
  while (i > begin) {
    --i;
    if (name[i] != '9') {
      ++name[i];
      return name;
    }
    name[i] = '0';
  }
  // Reached only when every digit was 9 and is now 0: "99" became "00" and turns into "100", while
  // "09" has already returned as "10".
  name.insert(begin, "1");
  return name;
}

}  // namespace

std::string next_volume_name(std::string_view path, bool new_numbering) {
  const std::size_t base = path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1;
  std::string name(path);
  if (new_numbering && ends_with_ci(path, ".rar")) {
    const std::size_t end = path.size() - 4;
    std::size_t begin = end;
    while (begin > base && std::isdigit(static_cast<unsigned char>(path[begin - 1])))
      --begin;
    // The bound on `begin` keeps ".part" inside the file name, so a folder name cannot supply it.
    // A name that fails here falls through to the old scheme.
    if (begin < end && begin >= base + 5 && ends_with_ci(path.substr(0, begin), ".part"))
      return increment_digits(name, begin, end);
  }
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < base || path.size() - dot != 4) return {};
  const char letter = path[dot + 1];
  if (ends_with_ci(path, ".rar")) {
    name[dot + 2] = '0';
    name[dot + 3] = '0';
    name[dot + 1] = letter == 'R' ? 'R' : 'r';
    return name;
  }
  if (!std::isalpha(static_cast<unsigned char>(letter)) ||
      !std::isdigit(static_cast<unsigned char>(path[dot + 2])) ||
      !std::isdigit(static_cast<unsigned char>(path[dot + 3])))
    return {};
  // "x.r99" becomes "x.s00"; after "z99" no name is left. With 99 handled here, the increment
  // below cannot widen the extension.
  if (path[dot + 2] == '9' && path[dot + 3] == '9') {
    if (letter == 'z' || letter == 'Z') return {};
    name[dot + 1] = static_cast<char>(letter + 1);
    name[dot + 2] = '0';
    name[dot + 3] = '0';
    return name;
  }
  return increment_digits(name, dot + 2, dot + 4);
}

RarIndex build_index(const std::string& archive_path) {
  RarIndex index;
  index.archive_path = archive_path;
  index.volumes.push_back(archive_path);

  auto opened = VolumeReader::open(archive_path);
  if (!opened) {
    index.load_error = "cannot open RAR: " + std::string(result_text(opened.error(), Phase::Open));
    return index;
  }
  VolumeReader reader = std::move(*opened);
  const bool new_numbering = reader.info().new_numbering;
  const auto header_error = [&](RarResult r, Phase phase) {
    index.load_error = "error reading header: " + std::string(result_text(r, phase));
  };

  std::size_t ordinal = 0;
  bool in_split = false;  // the last member continues in the next volume
  for (;;) {
    auto item = reader.next();
    if (!item) {
      header_error(item.error(), Phase::HeaderRead);
      break;
    }
    if (const auto* end = std::get_if<VolumeEnd>(&*item)) {
      // A member still split at this point forces the walk onward even when no end block announces
      // another volume.
      if (!end->next_volume && !in_split) break;
      // Moving on while skipping a split member is the data phase; after a whole member it
      // is the header phase. The texts differ.
      const Phase phase = in_split ? Phase::Process : Phase::HeaderRead;
      const std::string next = next_volume_name(index.volumes.back(), new_numbering);
      // Starting from EOpen makes an underivable name report the same error as a file that cannot
      // be opened.
      plimbar::expected<VolumeReader, RarResult> next_reader =
          plimbar::unexpected(RarResult::EOpen);
      if (!next.empty()) next_reader = VolumeReader::open(next);
      if (!next_reader) {
        const RarResult r = next_reader.error();
        header_error(r, r == RarResult::EOpen ? phase : Phase::HeaderRead);
        break;
      }
      index.volumes.push_back(next);
      reader = std::move(*next_reader);
      continue;
    }
    const FileHeader& h = std::get<FileHeader>(*item);
    if (h.split_before) {
      // The rest of a member listed from an earlier volume.
      in_split = h.split_after;
      continue;
    }
    in_split = h.split_after;
    // Counted before the root check, so a skipped member still uses up its position.
    const std::size_t this_ordinal = ordinal++;
    const std::string path = normalize_member_name(h.name);
    if (path == "/") continue;
    if (h.is_dir) index.dirs.insert(path);
    // A later member with the same path replaces the earlier entry, ordinal included.
    index.entries[path] =
        IndexEntry{h.unpacked_size, h.is_dir, h.encrypted, h.is_link, h.size_unknown, this_ordinal};
    // Stops at the first known folder, because its own parents were inserted along with it.
    for (std::string p = plugin_protocol::vfs_path::parent(path);
         p != "/" && !index.dirs.contains(p); p = plugin_protocol::vfs_path::parent(p))
      index.dirs.insert(p);
  }
  return index;
}

}  // namespace rarwell
