/*
 * Builds the list of drives by joining two sources: the mount table, which says what is mounted
 * where, and lsblk, which adds whether a device is removable and which ones are still unmounted.
 * list_drives gathers both texts and drives_from does the joining without touching the system. The
 * lsblk text is parsed line by line through a cursor, and a second cursor filters the rows down to
 * those that can be offered for mounting. Either source may be absent, and the root entry is
 * listed even then.
 */
#include "drives/drives.hpp"
#include "plimbar/utf8.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "runtime/logging.hpp"
#include "util/child_process.hpp"

namespace plimbar::drives {

namespace {

constexpr std::string_view TARGET = "plimbar::drives::linux";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Returns -1 for a character that is not a hex digit, which the caller uses as its test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes lsblk's \xNN escapes, for example \x20 to 2 * 16 + 0 = 32, a blank. The bytes are
// collected first and turned into UTF-8 at the end, because a character of several bytes may
// arrive as several escapes. An incomplete escape is kept literally.
std::string decode_lsblk_value(std::string_view raw) {
  std::string bytes;
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x' && hex_value(raw[i + 2]) >= 0 &&
        hex_value(raw[i + 3]) >= 0) {
      bytes += static_cast<char>(hex_value(raw[i + 2]) * 16 + hex_value(raw[i + 3]));
      i += 4;
    } else {
      bytes += raw[i++];
    }
  }
  return plimbar::utf8_lossy(bytes);
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// The last component of a path, or "?" when it has none.
std::string last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "?";
  return std::string(name);
}

// Runs of blanks count as one separator, so no field is empty. The fields are views into the line
// and live only as long as its text.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i]))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i]))
      ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  std::string bytes;
  bytes.reserve(field.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size();) {
    // One pass only, so decoded text is not decoded again: \134 gives 64 + 24 + 4 = 92, a
    // backslash, and digits that follow it stay digits.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      const int v = 64 * (field[i + 1] - '0') + 8 * (field[i + 2] - '0') + (field[i + 3] - '0');
      // Three octal digits reach 511, more than a byte holds; the remainder keeps the low eight
      // bits.
      bytes += static_cast<char>(v % 256);
      i += 4;
    } else {
      bytes += field[i++];
    }
  }
  return plimbar::utf8_lossy(bytes);
}

// Skips blank lines and returns one row for the next other line, leaving the cursor behind it. An
// empty result means the end of the text, not a bad line: a line without readable pairs still
// gives a row, with its fields at their defaults.
std::optional<LsblkRow> next_lsblk_row(LineCursor& cursor) {
  std::string_view line;
  for (;;) {
    if (cursor.pos >= cursor.text.size()) return std::nullopt;
    const auto end = cursor.text.find('\n', cursor.pos);
    const std::size_t stop = end == std::string_view::npos ? cursor.text.size() : end;
    line = cursor.text.substr(cursor.pos, stop - cursor.pos);
    cursor.pos = end == std::string_view::npos ? cursor.text.size() : end + 1;
    if (!trim(line).empty()) break;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest = line;
  for (;;) {
    const auto eq = rest.find("=\"");
    if (eq == std::string_view::npos) break;
    std::string key(trim(rest.substr(0, eq)));
    // The closing quote is searched in the raw text and the value decoded afterwards, so an
    // escaped quote (\x22) does not end the value early.
    const auto close = rest.find('"', eq + 2);
    // A value without its closing quote ends the line, but the pairs before it still count.
    if (close == std::string_view::npos) break;
    pairs.emplace_back(std::move(key), decode_lsblk_value(rest.substr(eq + 2, close - eq - 2)));
    rest = rest.substr(close + 1);
  }
  LsblkRow row;
  // Keys are matched by name, so their order in the line does not matter. Unknown keys are
  // ignored, and missing ones leave the default.
  for (auto& [key, value] : pairs) {
    if (key == "PATH")
      row.path = value;
    else if (key == "LABEL")
      row.label = value;
    else if (key == "FSTYPE")
      row.fstype = value;
    else if (key == "MOUNTPOINT")
      row.mountpoint = value;
    else if (key == "TYPE")
      row.kind = value;
    else if (key == "PKNAME")
      row.pkname = value;
    else if (key == "RM")
      row.rm = value == "1";
    else if (key == "HOTPLUG")
      row.hotplug = value == "1";
  }
  return row;
}

std::vector<LsblkRow> parse_lsblk_rows(std::string_view text) {
  std::vector<LsblkRow> rows;
  LineCursor cursor{text};
  while (auto row = next_lsblk_row(cursor))
    rows.push_back(std::move(*row));
  return rows;
}

// Returns the next row that passes the filters and moves the cursor past it, or null at the end.
// The pointer leads into the caller's vector, which must stay unchanged while the pointer is in
// use.
const LsblkRow* next_mountable_row(RowCursor& cursor, const std::set<std::string>& mounted) {
  while (cursor.rows && cursor.pos < cursor.rows->size()) {
    const LsblkRow& row = (*cursor.rows)[cursor.pos++];
    // A row counts as mounted if either source says so: lsblk here, the mount table in the next
    // test.
    if (!row.mountpoint.empty()) continue;
    if (mounted.contains(row.path)) continue;
    if (!row.rm && !row.hotplug) continue;
    // A whole disk is offered only if it carries a file system directly, as a stick without a
    // partition table does. Otherwise its partitions have rows of their own.
    if (!(row.kind == "part" || (row.kind == "disk" && !row.fstype.empty()))) continue;
    // The skipped types include the empty one, so a partition without a known file system is left
    // out too.
    if (contains(SKIPPED_FSTYPES, row.fstype)) continue;
    return &row;
  }
  return nullptr;
}

std::vector<Drive> drives_from(const std::optional<std::string>& mounts,
                               const std::vector<LsblkRow>& rows) {
  std::vector<std::pair<std::string, std::string>> pairs;  // device, mount point
  if (mounts) {
    std::set<std::string> accepted;
    std::string_view text = *mounts;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto end = text.find('\n', pos);
      std::string_view line =
          text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
      pos = end == std::string_view::npos ? text.size() : end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A mount of a folder whose name is not UTF-8 (a bind or FUSE mount of an old Latin-1
      // folder) must not cost the user every other drive: only its line is left out.
      if (!plimbar::is_valid_utf8(line)) continue;
      const auto fields = split_fields(line);
      if (fields.size() < 3) continue;
      std::string mount_point = unescape_mount_field(fields[1]);
      // The root entry is added below in any case, even without a mount table, so its line here
      // would list it twice.
      if (mount_point == "/") continue;
      if (!contains(REAL_FSTYPES, fields[2])) continue;
      // The first line for a mount point wins. This comes after the type test on purpose: an
      // autofs line for a folder must not take the place of the real file system mounted there
      // later.
      if (!accepted.insert(mount_point).second) continue;
      pairs.emplace_back(unescape_mount_field(fields[0]), std::move(mount_point));
    }
  }
  std::vector<Drive> out;
  out.push_back(Drive{"/", std::nullopt, "/", false});
  std::set<std::string> mounted;
  for (auto& [device, mount_point] : pairs) {
    Drive d;
    // Sources that are not device paths, such as a ZFS dataset like tank/data, still make a drive,
    // but without a device and never marked as removable.
    if (device.starts_with("/dev/")) {
      d.device = device;
      auto row = std::find_if(rows.begin(), rows.end(),
                              [&](const LsblkRow& r) { return r.path == device; });
      d.removable = row != rows.end() && (row->rm || row->hotplug);
    }
    d.name = last_component(mount_point);
    d.mount_point = mount_point;
    out.push_back(std::move(d));
    mounted.insert(device);
  }
  std::vector<const LsblkRow*> mountable;
  RowCursor cursor{&rows};
  while (const LsblkRow* row = next_mountable_row(cursor, mounted))
    mountable.push_back(row);
  // Paths are compared as plain text, so /dev/sdb10 comes before /dev/sdb2.
  std::stable_sort(mountable.begin(), mountable.end(),
                   [](const LsblkRow* a, const LsblkRow* b) { return a->path < b->path; });
  for (const LsblkRow* row : mountable)
    out.push_back(Drive{row->label.empty() ? last_component(row->path) : row->label, row->path,
                        std::nullopt, true});
  return out;
}

std::optional<std::string> run_lsblk() {
  std::vector<std::string> args(LSBLK_ARGS.begin(), LSBLK_ARGS.end());
  auto result = util::run_child("lsblk", args);
  if (!result) {
    runtime::log_warn(TARGET, "lsblk did not run; drive metadata unavailable",
                      {{"error", result.error()}});
    return std::nullopt;
  }
  if (!result->success()) {
    runtime::log_warn(TARGET, "lsblk failed; drive metadata unavailable",
                      {{"status", util::exit_status_text(result->wait_status)},
                       {"stderr", plimbar::utf8_lossy(result->err)}});
    return std::nullopt;
  }
  return plimbar::utf8_lossy(result->out);
}

std::vector<Drive> list_drives(const std::string& mounts_path) {
  std::optional<std::string> mounts;
  if (std::ifstream in(mounts_path, std::ios::binary); in) {
    std::ostringstream text;
    // The file is streamed to its end instead of being sized first, because files under /proc
    // report a size of 0.
    text << in.rdbuf();
    if (!in.bad()) mounts = std::move(text).str();
  }
  std::vector<LsblkRow> rows;
  // Without lsblk output the mounted drives are still listed, but none shows as removable and no
  // unmounted ones appear.
  if (auto out = run_lsblk()) rows = parse_lsblk_rows(*out);
  return drives_from(mounts, rows);
}

}  // namespace plimbar::drives
