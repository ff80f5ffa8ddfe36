// Requests that change the open archive, and the rebuild each of them ends with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <plimbar_posix/replacer.hpp>
#include <plugin_protocol/vfs_path.hpp>

#include <plimbar/os_error.hpp>

#include "zip_state.hpp"

namespace zipwell {

namespace vfs_path = plugin_protocol::vfs_path;
using plugin_protocol::ErrorCode;
namespace reply = plugin_protocol::reply;

namespace {

Error system_error(int code) {
  return Error{ErrorCode::Other, plimbar::os_error_with_code(code)};
}

// A clock outside 1980..2107 falls back to 0x21, which is year 0, month 1, day 1: midnight on
// 1980-01-01, the earliest valid MS-DOS date.
DosTime now_dos() {
  return unix_to_dos(static_cast<std::int64_t>(std::time(nullptr))).value_or(DosTime{0x21, 0});
}

// Turns an index key into an archive name by dropping the leading slashes and, for a folder,
// adding the trailing one that marks it: "/a/b" becomes "a/b" or "a/b/". A key made only of
// slashes leaves an empty stem.
std::string member_name(const std::string& key, bool dir) {
  std::string name = key.substr(
      key.find_first_not_of('/') == std::string::npos ? key.size() : key.find_first_not_of('/'));
  if (dir) name.push_back('/');
  return name;
}

// Everything a failed change must restore.
struct IndexSnapshot {
  std::map<std::string, ZipIndexEntry> entries;
  std::set<std::string> folders;
  std::vector<HiddenMember> hidden;
  explicit IndexSnapshot(const ZipState& s)
      : entries(s.entries), folders(s.folders), hidden(s.hidden) {}
  // Moves the saved containers out, so a snapshot can be restored only once.
  void restore(ZipState& s) {
    s.entries = std::move(entries);
    s.folders = std::move(folders);
    s.hidden = std::move(hidden);
  }
};

// Runs `change` on the index, then the rebuild; a failed rebuild puts the index back so that
// it keeps describing the file on disk.
template <typename Change>
Reply change_and_rebuild(ZipState& state, Change&& change, const NewMember* member = nullptr) {
  IndexSnapshot snapshot(state);
  // An error from `change` returns without restoring the snapshot, so a change has to report its
  // error before it touches the index. The request checks therefore run before this call, and the
  // changes passed in this file all return none.
  if (auto error = change()) return *error;
  auto rebuilt = rewrite_archive(state, member);
  if (!rebuilt) {
    snapshot.restore(state);
    return rebuilt.error();
  }
  return reply::Ok{};
}

}  // namespace

// Begins an unnamed replacement for `target`, lets `fill` add the entries, finishes the archive
// and commits it under its name. Any error before the commit returns early and leaves `target` as
// it was. `exists_message` is a format string that receives the target path; it is used when the
// commit finds the name taken.
plimbar::expected<void, Error> write_archive_file(
    const std::string& target, plimbar::posix::ReplaceMode mode, std::string_view exists_message,
    const std::function<plimbar::expected<void, Error>(ZipWriter&, int fd)>& fill) {
  // The new file has no name until it is complete; a rebuild replaces the old archive (the
  // file a link leads to, keeping its mode and owner), a new archive never replaces one.
  plimbar::posix::ReplaceOptions options;
  options.mode = mode;
  options.sync = plimbar::posix::SyncMode::Always;
  auto temp = plimbar::posix::Replacer::begin(target, options);
  if (!temp) return plimbar::unexpected(system_error(temp.error().code));
  {
    // The inner scope destroys the writer before the commit, so nothing of it is still attached to
    // the descriptor when the file gets its name.
    auto writer = ZipWriter::create(temp->fd());
    if (!writer) return plimbar::unexpected(writer.error());
    if (auto filled = fill(*writer, temp->fd()); !filled) return filled;
    if (auto finished = writer->finish(); !finished) return finished;
  }
  auto committed = temp->commit();
  if (!committed) {
    if (committed.error().exists()) {
      return plimbar::unexpected(
          Error{ErrorCode::AlreadyExists, fmt::format(fmt::runtime(exists_message), target)});
    }
    return plimbar::unexpected(
        Error{ErrorCode::Other,
              fmt::format("persist: {}", plimbar::os_error_with_code(committed.error().code))});
  }
  return {};
}

// Stamps new data with the current time and, in an encrypted archive, with the archive's password.
// The permissions stay at their default here; the rebuild sets them from the index entry.
plimbar::expected<EntryOptions, Error> new_member_options(const ZipState& state) {
  EntryOptions options;
  options.time = now_dos();
  if (state.encrypted) {
    // New data never goes into an encrypted archive in the clear.
    if (!state.password || state.password->empty()) {
      return plimbar::unexpected(Error{
          ErrorCode::Locked, "an encrypted archive needs a non-empty password for new members"});
    }
    options.password = state.password;
  }
  return options;
}

// Writes the whole archive anew from the index: unchanged members are copied raw from the old
// file, `member` supplies the one new content, and `additions` may add entries and drop the keys
// they replace. It does not undo index edits when it fails; change_and_rebuild does that for its
// callers.
plimbar::expected<void, Error> rewrite_archive(ZipState& state, const NewMember* member,
                                               const RebuildAdditions* additions) {
  std::optional<EntryOptions> member_options;
  if (member != nullptr) {
    // Settled before any file is opened, so a missing password fails the request before a rebuild
    // starts.
    auto options = new_member_options(state);
    if (!options) return plimbar::unexpected(options.error());
    member_options = *options;
  }
  // Declared outside `fill` because the copied members come from this archive, and it has to stay
  // open until write_archive_file has called finish().
  std::optional<ZipReader> old;
  struct stat st {};
  // An archive marked as on disk may have vanished since. It then counts as new: there is nothing
  // to copy from, and the mode below becomes Never, so a file that appears in the meantime is not
  // overwritten.
  bool existed = state.on_disk && ::stat(state.archive_path.c_str(), &st) == 0;
  if (existed) {
    auto reader = open_archive(state.archive_path);
    if (!reader) return plimbar::unexpected(reader.error());
    old.emplace(std::move(*reader));
  }
  std::vector<std::string> carried;
  auto replaced = [&](const std::string& key) {
    return additions != nullptr && additions->replaced_keys.contains(key);
  };
  auto fill = [&](ZipWriter& writer, int fd) -> plimbar::expected<void, Error> {
    if (auto set = writer.set_comment(state.comment); !set) return set;
    // Hidden members first: a later member with the same key must keep winning.
    if (old) {
      for (const auto& hidden : state.hidden) {
        if (replaced(hidden.key)) continue;
        auto index = locate_member(old->get(), hidden.index, hidden.raw_name);
        if (!index) continue;
        if (auto copied = writer.copy_raw(old->get(), *index, hidden.raw_name, state.password);
            !copied)
          return copied;
      }
    }
    if (additions != nullptr && additions->add) {
      if (auto added = additions->add(writer, fd); !added) return added;
    }
    for (const auto& [key, entry] : state.entries) {
      if (replaced(key)) continue;
      // `raw_name` still finds the member in the old file after a rename, while `name` is what it
      // will be called. Without a rename the raw bytes are written back unchanged.
      const std::string& name = entry.renamed ? entry.name : entry.raw_name;
      // The new content is matched by key while walking the index, so its entry must already be
      // there; write_member inserts it first. This test comes before the copy, which is why an
      // overwritten member's old data is not carried over.
      if (member != nullptr && key == member->key) {
        EntryOptions options = *member_options;
        // The mask keeps only the rwx bits: a recorded 0100755 becomes 0755, and set-id bits are
        // dropped.
        options.permissions = entry.mode ? (*entry.mode & 0777) : 0644;
        auto added = member->bytes != nullptr
                         ? writer.add_bytes(name, *member->bytes, options)
                         : writer.add_local_file(name, member->local_path, options);
        if (!added) return added;
        continue;
      }
      // A file member no longer in the old file is left out, as one never written would be;
      // a folder is written afresh.
      std::optional<std::uint64_t> index;
      if (entry.source_index && old)
        index = locate_member(old->get(), *entry.source_index, entry.raw_name);
      if (index) {
        if (auto copied = writer.copy_raw(old->get(), *index, name, state.password); !copied) {
          return copied;
        }
        // Only files copied from the old archive are noted here; folders, hidden members and new
        // content are not. The progress ticks wait until the commit has succeeded.
        if (!entry.is_dir) carried.push_back(name);
      } else if (entry.is_dir) {
        EntryOptions options;
        options.time = now_dos();
        options.permissions = entry.mode ? (*entry.mode & 0777) : 0755;
        if (auto added = writer.add_dir(name, options); !added) return added;
      }
    }
    return {};
  };
  // Through a symbolic link, the file it names is replaced and the link stays.
  auto real = plugin_protocol::replace_target(state.archive_path);
  if (!real) return plimbar::unexpected(system_error(real.error()));
  const auto mode =
      existed ? plimbar::posix::ReplaceMode::Replace : plimbar::posix::ReplaceMode::Never;
  if (auto written = write_archive_file(*real, mode, "already exists: {}", fill); !written) {
    return written;
  }
  if (additions != nullptr && additions->carried_progress != nullptr) {
    for (const auto& name : carried)
      additions->carried_progress->tick(name);
  }
  // The index now describes the new file: positions, times and names as written. Folders
  // that only stood as ancestors stay visible while the process runs, even when empty.
  state.on_disk = true;
  // Read back from disk because every position may have shifted. A failure here is kept in the
  // state, not returned: the new file is already in place, and an error would make
  // change_and_rebuild restore an index of the old one.
  ArchiveIndex index = index_archive(state.archive_path);
  if (!index.open_error) {
    state.comment = std::move(index.comment);
    state.entries = std::move(index.entries);
    // merge only adds folders the state lacks, so a removed folder must already be gone from the
    // state before the rebuild.
    state.folders.merge(index.folders);
    state.hidden = std::move(index.hidden);
  } else {
    // The index no longer matches any file; serving it could copy the wrong members.
    state.open_error = std::move(index.open_error);
  }
  return {};
}

Reply zip_mkdir(ZipState& state, const std::string& path) {
  if (auto error = common_checks(state)) return *error;
  std::string key = vfs_path::absolute(path);
  if (state.folders.contains(key) || state.entries.contains(key)) {
    return Error{ErrorCode::AlreadyExists, fmt::format("already exists: {}", key)};
  }
  return change_and_rebuild(state, [&]() -> std::optional<Error> {
    state.folders.insert(key);
    ZipIndexEntry entry;
    // With no `source_index` set, the rebuild finds nothing to copy and writes the folder afresh
    // with this mode.
    entry.name = entry.raw_name = member_name(key, true);
    entry.renamed = true;
    entry.mode = 0755;
    entry.is_dir = true;
    state.entries[key] = std::move(entry);
    return std::nullopt;
  });
}

Reply zip_rename(ZipState& state, const std::string& from, const std::string& to) {
  if (auto error = common_checks(state)) return *error;
  std::string from_key = vfs_path::absolute(from);
  std::string to_key = vfs_path::absolute(to);
  std::string from_prefix = from_key + "/";
  std::string to_prefix = to_key + "/";
  // Checked first, so renaming a path to itself answers "already exists".
  if (state.entries.contains(to_key) || state.folders.contains(to_key)) {
    return Error{ErrorCode::AlreadyExists, fmt::format("already exists: {}", to_key)};
  }
  bool is_folder = state.folders.contains(from_key);
  if (!is_folder && !state.entries.contains(from_key)) {
    return Error{ErrorCode::NotFound, fmt::format("no such path: {}", from_key)};
  }
  // The trailing slash in the prefix matters: "/a" may become "/ab" but not "/a/b".
  if (to_key.starts_with(from_prefix) || from_key == "/") {
    return Error{ErrorCode::Other, "cannot rename a directory into itself"};
  }
  // New key of a path touched by the rename, none for the others. Renaming "/a" to "/x" turns
  // "/a/b/c" into "/x/" + "b/c"; "/ab" does not match "/a/" and stays.
  auto moved_key = [&](const std::string& key) -> std::optional<std::string> {
    if (key == from_key) return to_key;
    if (is_folder && key.starts_with(from_prefix))
      return to_prefix + key.substr(from_prefix.size());
    return std::nullopt;
  };
  return change_and_rebuild(state, [&]() -> std::optional<Error> {
    // Built as a second map because map keys cannot be changed in place. Moving the entries out is
    // fine, as the snapshot holds its own copies.
    std::map<std::string, ZipIndexEntry> entries;
    for (auto& [key, entry] : state.entries) {
      if (auto target = moved_key(key)) {
        entry.name = member_name(*target, entry.is_dir);
        entry.renamed = true;
        entries.emplace(*target, std::move(entry));
      } else {
        entries.emplace(key, std::move(entry));
      }
    }
    state.entries = std::move(entries);
    // Shadowed members stay under their own names: libzip cannot store two members of one
    // name, and dropping them would lose data.
    if (is_folder) {
      std::set<std::string> folders;
      for (const auto& folder : state.folders)
        folders.insert(moved_key(folder).value_or(folder));
      state.folders = std::move(folders);
    }
    return std::nullopt;
  });
}

Reply zip_remove(ZipState& state, const std::string& path, plugin_protocol::RemoveMode mode) {
  if (auto error = common_checks(state)) return *error;
  std::string key = vfs_path::absolute(path);
  // The root already ends in a slash; adding another would give "//", which matches no child.
  std::string prefix = key == "/" ? "/" : key + "/";
  bool is_folder = state.folders.contains(key);
  auto covered = [&](const std::string& k) {
    return k == key || (is_folder && k.starts_with(prefix));
  };
  if (is_folder) {
    if (mode == plugin_protocol::RemoveMode::Single) {
      auto e = state.entries.lower_bound(prefix);
      // upper_bound skips a folder equal to the prefix. That happens only for the root, whose own
      // "/" would otherwise make an empty archive look busy.
      auto f = state.folders.upper_bound(prefix);
      bool busy = (e != state.entries.end() && e->first.starts_with(prefix)) ||
                  (f != state.folders.end() && f->starts_with(prefix));
      if (busy) return Error{ErrorCode::Other, "directory not empty (use recursive remove)"};
    }
  } else if (!state.entries.contains(key)) {
    return Error{ErrorCode::NotFound, fmt::format("no such path: {}", key)};
  }
  return change_and_rebuild(state, [&]() -> std::optional<Error> {
    std::erase_if(state.entries, [&](const auto& item) { return covered(item.first); });
    // The root folder stays even when "/" is removed recursively: that empties the archive but
    // leaves its top to list.
    std::erase_if(state.folders, [&](const std::string& f) { return f != "/" && covered(f); });
    // Removing a path removes the members it shadowed as well.
    std::erase_if(state.hidden,
                  [&](const HiddenMember& h) { return h.key != "/" && covered(h.key); });
    return std::nullopt;
  });
}

namespace {

// Shared end of zip_write and zip_upload: `member` brings either bytes or a local path, and the
// key is filled in here. An existing file is overwritten, a folder is refused.
Reply write_member(ZipState& state, const std::string& path, NewMember member) {
  if (auto error = common_checks(state)) return *error;
  std::string key = vfs_path::absolute(path);
  if (state.folders.contains(key)) {
    return Error{ErrorCode::AlreadyExists, fmt::format("is a directory: {}", key)};
  }
  member.key = key;
  return change_and_rebuild(
      state,
      [&]() -> std::optional<Error> {
        // Adds the missing ancestors, nearest first, and stops at the first known folder. For
        // "/a/b/c.txt" with only "/a" known, it adds "/a/b". They are added to the folder set
        // only, without entries of their own.
        for (std::string p = vfs_path::parent(key); p != "/" && !state.folders.contains(p);
             p = vfs_path::parent(p)) {
          state.folders.insert(p);
        }
        ZipIndexEntry entry;
        entry.name = entry.raw_name = member_name(key, false);
        entry.renamed = true;
        // Overwriting keeps the recorded mode, so an executable file stays executable.
        if (auto it = state.entries.find(key); it != state.entries.end() && it->second.mode) {
          entry.mode = it->second.mode;
        } else {
          entry.mode = 0644;
        }
        state.entries[key] = std::move(entry);
        return std::nullopt;
      },
      &member);
}

}  // namespace

Reply zip_write(ZipState& state, const std::string& path, const plugin_protocol::Bytes& data) {
  NewMember member;
  // Only a pointer is kept. `data` outlives it because the rebuild, including the writer's finish,
  // ends before this call returns.
  member.bytes = &data;
  return write_member(state, path, std::move(member));
}

Reply zip_upload(ZipState& state, const plugin_protocol::op::Upload& op) {
  if (op.offset != 0)
    return Error{ErrorCode::Unsupported, "packer upload cannot resume at an offset"};
  // The local file is streamed into the member while the archive is written; here it only
  // has to be a readable regular file.
  int fd = ::open(op.local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return system_error(errno);
  struct stat st {};
  int stat_result = ::fstat(fd, &st);
  // Saved before close(), which may overwrite errno. The value is used only when fstat failed.
  int code = errno;
  ::close(fd);
  if (stat_result != 0) return system_error(code);
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return system_error(EINVAL);
  NewMember member;
  member.local_path = op.local_path;
  return write_member(state, op.path, std::move(member));
}

}  // namespace zipwell
