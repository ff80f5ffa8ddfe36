/*
 * Moves entries into per-user trash folders and keeps a text record of where each came from. A
 * move picks a trash on the item's own file system, claims a free name by creating its record,
 * then renames the item to that name and drops the record again if the rename fails. An item in
 * "files" and its record in "info" are tied together by name alone, which is how the lookup and
 * clean-up functions find one from the other. Listing scans the home trash and the known folder
 * layouts of each given mount.
 */
#include "vfs/trash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <plimbar/os_error.hpp>
#include <plimbar/unique_fd.hpp>
#include <plimbar/utf8.hpp>
#include <plimbar_posix/rename.hpp>

#include "plugin_host/vfs.hpp"
#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"
#include "vfs/tree_walk.hpp"

namespace plimbar::vfs {

namespace {

constexpr const char* LOG_TARGET = "plimbar::trash";

// Adds a '/' only where `a` does not end in one, so both "/" and "/mnt" work as the left side. An
// empty `a` gives an absolute path.
std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

// Components for comparing paths: empty and "." components dropped, "/" first for an
// absolute path.
std::vector<std::string_view> components(std::string_view p) {
  // The parts are views into `p`, so its text must outlive the result. "/a//./b" gives "/", "a",
  // "b"; ".." is kept as an ordinary part.
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    auto c = p.substr(start, slash - start);
    if (!c.empty() && c != ".") out.push_back(c);
    start = slash + 1;
  }
  return out;
}

// Comparing by component keeps a folder next to its contents: "/a/b" sorts before "/a-b", while a
// plain byte comparison would put '-' ahead of '/'. Different spellings of one path, such as
// "/a//b" and "/a/b", count as duplicates and one of them is kept.
void sort_paths(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return components(a) < components(b);
  });
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& a, const std::string& b) {
                            return components(a) == components(b);
                          }),
              paths.end());
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string os_text(int code) {
  return plimbar::os_error_with_code(code);
}

// Creates each missing component of an absolute or relative folder path with `mode`.
bool make_dirs(const std::string& path, mode_t mode) {
  std::string cur;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') {
    cur = "/";
    start = 1;
  }
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    auto comp = path.substr(start, slash - start);
    start = slash + 1;
    if (comp.empty()) continue;
    if (!cur.empty() && cur.back() != '/') cur += '/';
    cur += comp;
    // `EEXIST` is accepted for whatever holds the name, even a plain file; the next `mkdir` or the
    // final `stat` then fails the call. `mode` applies only to folders made here, and existing
    // ones keep their permissions.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A trash folder pair: where the item goes and where its record goes.
struct TrashDir {
  std::string files;
  std::string info;
  std::string top;  // mount point for relative Path= values; empty for the home trash
};

std::expected<TrashDir, std::string> home_trash() {
  const std::string files = home_trash_files_dir();
  // The files folder ends in "Trash/files", so its parent is the trash root and "info" becomes its
  // sibling. The empty `top` makes `move_to_trash` record absolute paths.
  const std::string root = split_parent(files).first;
  TrashDir t{files, join(root, "info"), {}};
  // 0700: the trash shows deleted names and where they came from.
  if (!make_dirs(t.files, 0700) || !make_dirs(t.info, 0700)) {
    return std::unexpected("cannot create the home trash " + root + ": " + os_text(errno));
  }
  return t;
}

// The mount point holding `dir` (a folder path): the last ancestor on the same device.
std::string mount_top(const std::string& dir, dev_t dev) {
  // Links are resolved first, because the loop climbs by cutting the text of the path, and a cut
  // at a link would lead to the wrong parent.
  char* real = ::realpath(dir.c_str(), nullptr);
  std::string cur = real ? real : dir;
  std::free(real);
  while (cur != "/") {
    const std::string parent = split_parent(cur).first;
    struct stat st;
    // With "/mnt/usb/docs" and "/mnt/usb" on one device and "/mnt" on another, the climb stops at
    // "/mnt/usb". A parent that cannot be examined ends it too.
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) break;
    cur = parent;
  }
  return cur;
}

// Tries the shared ".Trash" first and falls through to ".Trash-<uid>" when any step there fails;
// only failures of the second choice are reported.
std::expected<TrashDir, std::string> mount_trash(const std::string& top) {
  const std::string uid = std::to_string(::getuid());
  // An administrator-made ".Trash" counts only as a real, sticky folder.
  const std::string shared = join(top, ".Trash");
  struct stat st;
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    const std::string base = join(shared, uid);
    if (::mkdir(base.c_str(), 0700) == 0 || errno == EEXIST) {
      struct stat bst;
      // `EEXIST` above says nothing about who made the folder, so its type and owner are checked.
      // `lstat` makes a link in its place fail the test.
      if (::lstat(base.c_str(), &bst) == 0 && S_ISDIR(bst.st_mode) && bst.st_uid == ::getuid()) {
        TrashDir t{join(base, "files"), join(base, "info"), top};
        if (make_dirs(t.files, 0700) && make_dirs(t.info, 0700)) return t;
      }
    }
  }
  const std::string base = join(top, ".Trash-" + uid);
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + base + ": " + os_text(errno));
  }
  // The same check as for the shared folder, but here there is no further choice, so a mismatch
  // ends the attempt.
  if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return std::unexpected(base + " is not a trash folder of this user");
  }
  TrashDir t{join(base, "files"), join(base, "info"), top};
  if (!make_dirs(t.files, 0700) || !make_dirs(t.info, 0700)) {
    return std::unexpected("cannot create the trash folders in " + base + ": " + os_text(errno));
  }
  return t;
}

constexpr std::string_view INFO_SUFFIX = ".trashinfo";

// The n-th name tried for `name` in the trash: the name itself, then "a.2.txt", "a.3.txt"...
// Each is shortened (its stem cut at a character boundary, extension and number kept) so that
// it and its record "<name>.trashinfo" fit in `name_max` bytes; the record keeps the original.
std::string candidate_name(const std::string& name, unsigned n, std::size_t name_max) {
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".profile" is followed by ".profile.2".
  // Only the last dot counts, so "a.tar.gz" becomes "a.tar.2.gz".
  const bool has_ext = dot != std::string::npos && dot != 0;
  std::string stem = has_ext ? name.substr(0, dot) : name;
  std::string ext = has_ext ? name.substr(dot) : std::string();
  const std::string number = n == 1 ? std::string() : "." + std::to_string(n);
  // The record's name is the longer of the two, so its 10-byte suffix sets the limit: a `name_max`
  // of 255 leaves 245 bytes.
  const std::size_t room = name_max > INFO_SUFFIX.size() ? name_max - INFO_SUFFIX.size() : 0;
  // An extension that leaves the stem no room is cut like the rest of the name.
  if (number.size() + ext.size() + 1 > room) {
    stem += ext;
    ext.clear();
  }
  // For ".txt" and the number ".2", 245 bytes of room leave 245 - 2 - 4 = 239 for the stem.
  const std::size_t keep =
      room > number.size() + ext.size() ? room - number.size() - ext.size() : 0;
  if (stem.size() > keep) {
    std::size_t cut = keep;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the first byte to be dropped is
    // one, the cut would split a character, so it moves back to that character's start.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
      --cut;
    stem.resize(cut);
  }
  return stem + number + ext;
}

// The longest name the folder `fd` takes (255 where the system does not tell).
std::size_t name_max_of(int fd) {
  const long max = ::fpathconf(fd, _PC_NAME_MAX);
  // `fpathconf` returns -1 both for an error and for a limit that does not exist; both get the
  // fallback.
  return max > 0 ? static_cast<std::size_t>(max) : 255;
}

// Takes both letter cases, although `trash_encode_path` writes only upper case, since other
// programs write records too.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The Path= value of a record, percent-decoded; none when the record has none or it is broken.
std::optional<std::string> record_path(std::string_view record) {
  // Only the first Path= line inside the "[Trash Info]" group counts; another group header turns
  // matching off again. The value may decode to any bytes, NUL included, so the caller has to
  // check it.
  bool in_group = false;
  while (!record.empty()) {
    const auto end = record.find('\n');
    std::string_view line = record.substr(0, end);
    record.remove_prefix(end == std::string_view::npos ? record.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == "[Trash Info]";
      continue;
    }
    if (!in_group || !line.starts_with("Path=")) continue;
    line.remove_prefix(5);
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '%') {
        out += line[i];
        continue;
      }
      // Both digits must lie inside the line: "%41" passes and gives 'A', while "%4" makes the
      // whole record count as broken.
      if (i + 2 >= line.size()) return std::nullopt;
      const int hi = hex_value(line[i + 1]), lo = hex_value(line[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    return out;
  }
  return std::nullopt;
}

// Local time without a zone; the 19 characters and their NUL fit the buffer.
std::string deletion_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A write may take only part of the data, so the rest is sent again until none is left. On false,
// `errno` still holds the reason, which `move_to_trash` reports.
bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string trash_encode_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: 0xE9 then gives the indexes 14 and 9, hence "%E9", where a negative
  // `char` would index outside the table. '%' and line breaks are encoded as well, so the value
  // stays on one line and decodes without doubt.
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string home_trash_files_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string data;
  if (xdg && *xdg && plimbar::is_valid_utf8(xdg)) {
    data = xdg;
  } else {
    data = join(runtime::home_dir_or_root(), ".local/share");
  }
  return join(data, "Trash/files");
}

TrashListing list_trash(const std::vector<std::string>& mounts) {
  std::vector<std::string> folders{home_trash_files_dir()};
  for (const auto& m : mounts) {
    struct stat st;
    // The owner of the home folder supplies the uid for the folder names. If that folder cannot be
    // examined, the mounts are passed over and only the home trash is listed.
    if (::stat(runtime::home_dir_or_root().c_str(), &st) != 0) continue;
    const std::string uid = std::to_string(st.st_uid);
    folders.push_back(join(m, ".Trash-" + uid + "/files"));
    folders.push_back(join(m, ".Trash/" + uid + "/files"));
    // This layout has no "files" level, so `remove_trashinfo` and `trash_original_name` do not
    // recognise items in it.
    folders.push_back(join(m, ".Trashes/" + uid));
  }
  // Mounts given twice, or as "/mnt" and "/mnt/", collapse here, so each folder is read once.
  sort_paths(folders);

  TrashListing out;
  for (const auto& folder : folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      // A trash folder that does not exist is the normal case and passes silently; only refused
      // access is logged and reported through `denied`.
      if (errno == EACCES || errno == EPERM) {
        runtime::log_warn(LOG_TARGET, "trash directory unreadable: access denied",
                          {{"dir", quote(folder)}});
        out.denied = true;
      }
      continue;
    }
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || name == ".DS_Store") continue;
      std::string full = join(folder, name);
      if (!plimbar::is_valid_utf8(full)) continue;
      out.entries.push_back(std::move(full));
    }
    ::closedir(dir);
  }
  sort_paths(out.entries);
  return out;
}

// Climbs from the item by name: "/data/Trash/files/a.txt" gives "files", then "Trash", and so
// removes "/data/Trash/info/a.txt.trashinfo". Because it deletes a file, it returns early unless
// each level has the expected name.
void remove_trashinfo(std::string_view path) {
  auto [p, n] = split_parent(path);
  // `split_parent` gives "/" an empty name and returns "." as its own parent; neither can be a
  // trash item.
  if (n.empty() || p == path) return;
  auto [t, p_name] = split_parent(p);
  if (p_name != "files") return;
  auto [t_parent, t_name] = split_parent(t);
  if (t_name.empty() || t_name == "/" || t_name == "." || t_name == "..") return;
  // Exact trash names only: "Trash" (home), ".Trash", ".Trash-<uid>", "<uid>" below ".Trash".
  const auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const bool is_trash =
      t_name == "Trash" || t_name == ".Trash" ||
      (t_name.starts_with(".Trash-") && digits(std::string_view(t_name).substr(7))) ||
      (digits(t_name) && split_parent(t_parent).second == ".Trash");
  if (!is_trash) return;
  // The record carries the item's name byte for byte, as the move wrote it.
  const std::string info = join(join(t, "info"), n + ".trashinfo");
  ::unlink(info.c_str());
}

std::optional<std::string> trash_original_name(std::string_view item) {
  auto [files, name] = split_parent(item);
  if (name.empty() || files == item) return std::nullopt;
  auto [trash, files_name] = split_parent(files);
  if (files_name != "files") return std::nullopt;
  const std::string info = join(join(trash, "info"), name + std::string(INFO_SUFFIX));
  posix::UniqueFd fd(::open(info.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return std::nullopt;
  // A record is a few lines; one far larger is not one this program reads.
  std::string record(65536, '\0');
  std::size_t got = 0;
  // A read may return less than asked for, so reading goes on until the end of the file or a full
  // buffer. A read error counts as the end, and what has arrived is still parsed.
  while (got < record.size()) {
    const ssize_t n = ::read(fd.get(), record.data() + got, record.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  record.resize(got);
  auto path = record_path(record);
  if (!path) return std::nullopt;
  std::string_view original = *path;
  // "/srv/docs/" first loses its trailing slash, then everything up to the last one, leaving
  // "docs".
  while (original.ends_with('/'))
    original.remove_suffix(1);
  if (const auto slash = original.rfind('/'); slash != std::string_view::npos)
    original.remove_prefix(slash + 1);
  // Decoding can produce names that were not visible in the record, such as ".." from "%2E%2E" or
  // a NUL from "%00". Whatever is returned is one usable component without a '/'.
  if (original.empty() || original == "." || original == ".." ||
      original.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(original);
}

std::expected<void, std::string> move_to_trash(const std::string& path) {
  struct stat st;
  // `lstat` makes a link itself the thing to be moved, on the device where the link lives,
  // whatever it points at.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(path + ": " + os_text(errno));
  auto [parent, name] = split_parent(path);
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return std::unexpected(path + ": cannot move this entry to the trash");
  }
  // Absolute form of the original location for the record.
  std::string abs_parent = parent;
  // Only the parent is resolved. Resolving the whole path would record the target of a link
  // instead of the link's own place.
  if (char* real = ::realpath(parent.c_str(), nullptr)) {
    abs_parent = real;
    std::free(real);
  }
  const std::string original = join(abs_parent, name);

  auto trash = home_trash();
  struct stat home_st;
  // A rename cannot cross file systems, so the home trash serves only items on its own device. A
  // home trash that could not be made also leads to the mount's trash, whose error then replaces
  // the first one.
  if (!trash || ::stat(split_parent(trash->files).first.c_str(), &home_st) != 0 ||
      home_st.st_dev != st.st_dev) {
    trash = mount_trash(mount_top(abs_parent, st.st_dev));
  }
  if (!trash) return std::unexpected(trash.error());

  std::string record_path = original;
  // Under the top "/mnt/usb", "/mnt/usb/docs/a.txt" is recorded as "docs/a.txt", which stays right
  // if the volume is mounted elsewhere. The added '/' keeps "/mnt/usb2" from matching.
  if (!trash->top.empty() && trash->top != "/" && original.starts_with(trash->top + "/")) {
    record_path = original.substr(trash->top.size() + 1);
  }
  const std::string record = "[Trash Info]\nPath=" + trash_encode_path(record_path) +
                             "\nDeletionDate=" + deletion_date() + "\n";

  posix::UniqueFd info_dir(::open(trash->info.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  posix::UniqueFd files_dir(::open(trash->files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!info_dir || !files_dir) return std::unexpected("cannot open the trash: " + os_text(errno));

  // One candidate name is used in both folders, so the smaller limit applies.
  const std::size_t name_max = std::min(name_max_of(info_dir.get()), name_max_of(files_dir.get()));
  // A name is taken if either its record or its item exists; both cases move on to the next
  // number.
  for (unsigned n = 1; n < 100000; ++n) {
    const std::string candidate = candidate_name(name, n, name_max);
    const std::string info_name = candidate + ".trashinfo";
    // The record is claimed first with O_EXCL: it reserves the name against other movers.
    posix::UniqueFd info(::openat(info_dir.get(), info_name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info) {
      if (errno == EEXIST) continue;
      return std::unexpected("cannot write the trash record: " + os_text(errno));
    }
    if (!write_all(info.get(), record)) {
      // Saved first, because the `unlinkat` below may overwrite `errno`.
      const int err = errno;
      ::unlinkat(info_dir.get(), info_name.c_str(), 0);
      return std::unexpected("cannot write the trash record: " + os_text(err));
    }
    // Closes the finished record before the item appears under its name.
    info = posix::UniqueFd();
    // The rename refuses to replace an existing item. On any failure the new record is removed, so
    // none is left describing an item that never arrived.
    const int err = posix::rename_no_replace(AT_FDCWD, path.c_str(), files_dir.get(),
                                             candidate.c_str(), posix::DanglingLink::Occupies);
    if (err == 0) return {};
    ::unlinkat(info_dir.get(), info_name.c_str(), 0);
    if (err == EEXIST) continue;  // an item without a record holds this name
    return std::unexpected(path + ": " + os_text(err));
  }
  // Reached only after all 99999 candidate names were taken.
  return std::unexpected(path + ": no free name in the trash");
}

}  // namespace plimbar::vfs
