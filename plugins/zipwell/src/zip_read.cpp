// Requests that read the archive: listings, stat, whole and windowed reads, streams,
// downloads, tree statistics and the password.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <plugin_protocol/member_index.hpp>
#include <plugin_protocol/vfs_path.hpp>

#include <plimbar/os_error.hpp>

#include "plimbar/unique_fd.hpp"
#include "zip_state.hpp"

namespace zipwell {

namespace vfs_path = plugin_protocol::vfs_path;
using plugin_protocol::Entry;
using plugin_protocol::ErrorCode;
namespace reply = plugin_protocol::reply;

namespace {

// Largest window a ReadRange answers in one reply: well inside the 64 MiB message limit.
constexpr std::uint64_t READ_RANGE_LIMIT = 48ull << 20;
// Bounds one read in zip_download, both while skipping and while copying. The buffer lives on the
// stack, so raising this raises stack use.
constexpr std::size_t COPY_BUFFER = 8192;

// The member of `entry` opened for reading in `reader`.
plimbar::expected<MemberReader, Error> open_member(const ZipReader& reader,
                                                   const ZipIndexEntry& entry,
                                                   const std::optional<std::string>& password) {
  // The recorded index is looked up together with the raw name rather than used directly. An entry
  // with no source index has nothing to read in the file and ends as NotFound.
  auto index = entry.source_index ? locate_member(reader.get(), *entry.source_index, entry.raw_name)
                                  : std::nullopt;
  if (!index) return plimbar::unexpected(Error{ErrorCode::NotFound, "entry not found in zip"});
  auto member = MemberReader::open(reader.get(), *index, entry.encrypted, password);
  if (!member) return plimbar::unexpected(read_failure_reply(member.error(), 0));
  return std::move(*member);
}

// Reads the member and hands each piece to `take`; stops early when `take` returns false.
template <typename Take>
plimbar::expected<void, Error> stream_member(MemberReader& member, Take&& take) {
  // One buffer serves all reads, so the span given to `take` is valid only during that call.
  std::vector<std::uint8_t> buffer(262'144);
  for (;;) {
    auto got = member.read(buffer.data(), buffer.size());
    if (!got) return plimbar::unexpected(read_failure_reply(got.error(), 0));
    if (*got == 0) return {};
    // An early stop returns success, just like reaching the end. A caller that stops because of a
    // problem must record it itself, as zip_read_range does with too_large.
    if (!take(std::span<const std::uint8_t>(buffer.data(), *got))) return {};
  }
}

}  // namespace

plugin_protocol::Caps zip_caps(const ZipState& state) {
  plugin_protocol::Caps caps;
  caps.writable = true;
  caps.mkdir = true;
  // Tells whether the archive is encrypted, not whether a password is still missing; it stays true
  // after zip_unlock succeeds.
  caps.locked = state.encrypted;
  caps.read_stream = true;
  caps.local_transfer = true;
  caps.stat_tree = true;
  caps.add_local = true;
  return caps;
}

// The open error comes first, since asking for a password makes no sense when the archive could
// not be opened. zip_stat and zip_unlock test only the open error, because they must work while
// the archive is locked.
std::optional<Error> common_checks(const ZipState& state) {
  if (state.open_error) return Error{ErrorCode::Other, *state.open_error};
  auto unlocked = plugin_protocol::ensure_unlocked(state.encrypted, state.password);
  if (!unlocked) return unlocked.error();
  return std::nullopt;
}

// The returned pointer refers into state.entries and is valid only while that entry stays in the
// map. A folder known only from state.folders gives NotFound here; WrongType needs a directory
// entry of its own.
plimbar::expected<const ZipIndexEntry*, Error> find_file(const ZipState& state,
                                                         const std::string& key) {
  auto it = state.entries.find(key);
  if (it == state.entries.end()) {
    return plimbar::unexpected(Error{ErrorCode::NotFound, fmt::format("no such file: {}", key)});
  }
  if (it->second.is_dir) {
    return plimbar::unexpected(Error{ErrorCode::WrongType, fmt::format("is a directory: {}", key)});
  }
  return &it->second;
}

// Each request opens the archive afresh by path, so it reads whatever file is there now. That is
// why members are located by index and raw name together.
plimbar::expected<ZipReader, Error> open_archive(const std::string& path) {
  auto fd = open_readonly(path);
  if (!fd)
    return plimbar::unexpected(Error{ErrorCode::Other, plimbar::os_error_with_code(fd.error())});
  auto reader = ZipReader::from_fd(*fd);
  if (!reader) return plimbar::unexpected(zip_error_to_reply(reader.error()));
  return std::move(*reader);
}

Reply zip_list_dir(const ZipState& state, const std::string& path) {
  if (auto error = common_checks(state)) return *error;
  std::string key = vfs_path::absolute(path);
  // Files and missing paths both fail this test, so both are answered with WrongType.
  if (!state.folders.contains(key)) {
    return Error{ErrorCode::WrongType, fmt::format("not a directory: {}", key)};
  }
  std::vector<Entry> list;
  for (const auto& folder : state.folders) {
    // The root is skipped so that it cannot show up as a child in its own listing.
    if (folder == "/" || vfs_path::parent(folder) != key) continue;
    Entry entry;
    entry.name = vfs_path::file_name(folder);
    entry.is_dir = true;
    entry.mode = 0755;
    // A folder may be known only through the paths of its members. It then has no entry to take a
    // time or mode from and keeps the defaults.
    if (auto it = state.entries.find(folder); it != state.entries.end()) {
      entry.mtime = dos_time_to_unix(it->second);
      entry.mode = it->second.mode.value_or(0755);
    }
    list.push_back(std::move(entry));
  }
  for (const auto& [k, e] : state.entries) {
    // Directory entries are left out here because the loop over state.folders lists the folders.
    if (e.is_dir || vfs_path::parent(k) != key) continue;
    Entry entry;
    entry.name = vfs_path::file_name(k);
    entry.size = e.size;
    entry.mtime = dos_time_to_unix(e);
    entry.mode = e.mode.value_or(0644);
    list.push_back(std::move(entry));
  }
  // Names are ordered by plain string comparison, not by locale. Folders were added first and the
  // sort is stable, so a folder stays ahead of a file with the same name.
  std::stable_sort(list.begin(), list.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return reply::Entries{std::move(list)};
}

Reply zip_stat(const ZipState& state, const std::string& path) {
  // No password is required here: the answer comes from the index alone, so stat works on a locked
  // archive.
  if (state.open_error) return Error{ErrorCode::Other, *state.open_error};
  std::string key = vfs_path::absolute(path);
  Entry entry;
  entry.name = vfs_path::file_name(key);
  // Entries are tried before folders so that a directory with its own record reports its time and
  // mode, not just the defaults.
  if (auto it = state.entries.find(key); it != state.entries.end()) {
    const auto& e = it->second;
    entry.is_dir = e.is_dir;
    entry.size = e.size;
    entry.mtime = dos_time_to_unix(e);
    // Only the permission bits are kept: a recorded 0100644 becomes 0644. Without a recorded mode
    // the default depends on the kind of entry.
    entry.mode = e.mode ? (*e.mode & 0777) : (e.is_dir ? 0755 : 0644);
  } else if (state.folders.contains(key)) {
    entry.is_dir = true;
    entry.mode = 0755;
  } else {
    return Error{ErrorCode::NotFound, fmt::format("stat: not found: {}", path)};
  }
  return reply::Entry{std::move(entry)};
}

Reply zip_read(const ZipState& state, const std::string& path, std::uint64_t cap) {
  if (auto error = common_checks(state)) return *error;
  std::string key = vfs_path::absolute(path);
  auto entry = find_file(state, key);
  if (!entry) return entry.error();
  // Refuses on the size in the index before the archive is opened. With a cap of 100, a size of
  // 100 goes on and 101 is refused. The cap is also passed to the read itself.
  if ((*entry)->size > cap) {
    return Error{ErrorCode::TooLarge, fmt::format("{} bytes exceeds cap {}", (*entry)->size, cap)};
  }
  auto reader = open_archive(state.archive_path);
  if (!reader) return reader.error();
  auto index = (*entry)->source_index
                   ? locate_member(reader->get(), *(*entry)->source_index, (*entry)->raw_name)
                   : std::nullopt;
  if (!index) return Error{ErrorCode::NotFound, "entry not found in zip"};
  auto bytes = read_member_bytes(reader->get(), *index, (*entry)->encrypted, state.password,
                                 (*entry)->size, cap);
  if (!bytes) return read_failure_reply(bytes.error(), cap);
  return reply::Bytes{std::move(*bytes)};
}

// Returns the part of the member from `offset` up to `offset + length`, where a sum that would
// overflow is held at the largest 64-bit value. A window starting past the end of the member gives
// empty bytes, not an error.
Reply zip_read_range(const ZipState& state, const std::string& path, std::uint64_t offset,
                     std::uint64_t length) {
  if (auto error = common_checks(state)) return *error;
  std::string key = vfs_path::absolute(path);
  auto entry = find_file(state, key);
  if (!entry) return entry.error();
  // The window is cut from the decompressed stream: nothing before `offset` is kept, and no
  // declared size decides how much is held.
  std::uint64_t end = length > std::numeric_limits<std::uint64_t>::max() - offset
                          ? std::numeric_limits<std::uint64_t>::max()
                          : offset + length;
  auto reader = open_archive(state.archive_path);
  if (!reader) return reader.error();
  auto member = open_member(*reader, **entry, state.password);
  if (!member) return member.error();
  plugin_protocol::Bytes window;
  std::uint64_t position = 0;
  bool too_large = false;
  auto done = stream_member(*member, [&](std::span<const std::uint8_t> piece) {
    std::uint64_t piece_end = position + piece.size();
    // Keeps only the overlap of this piece with the window. For offset 300000 and length 10, with
    // full pieces of 262144 bytes, the first piece ends too early and is dropped; the second gives
    // from = 37856 and to = 37866, which is 10 bytes.
    if (piece_end > offset && position < end) {
      std::uint64_t from = std::max(position, offset) - position;
      std::uint64_t to = std::min(piece_end, end) - position;
      // Counts the bytes really held, not the length asked for, so a huge length on a small member
      // still succeeds.
      if (window.size() + (to - from) > READ_RANGE_LIMIT) {
        too_large = true;
        return false;
      }
      window.insert(window.end(), piece.begin() + static_cast<std::ptrdiff_t>(from),
                    piece.begin() + static_cast<std::ptrdiff_t>(to));
    }
    position = piece_end;
    // Stops once the window is complete, so the rest of the member is not decompressed.
    return position < end;
  });
  if (!done) return done.error();
  // Must be checked separately, because stream_member reports success when the callback stops it.
  if (too_large) {
    return Error{ErrorCode::TooLarge,
                 fmt::format("{} bytes exceeds cap {}", length, READ_RANGE_LIMIT)};
  }
  return reply::Bytes{std::move(window)};
}

Reply zip_open_stream(ZipState& state, const std::string& path) {
  if (auto error = common_checks(state)) return *error;
  std::string key = vfs_path::absolute(path);
  auto entry = find_file(state, key);
  if (!entry) return entry.error();
  // The index is dereferenced below, so an entry without one has to be turned away first.
  if (!(*entry)->source_index) return Error{ErrorCode::NotFound, "entry not found in zip"};
  // The file is opened here, on the serving thread, so that the worker reads exactly the
  // archive this index describes even if a later change replaces the file.
  auto fd = open_readonly(state.archive_path);
  if (!fd) return Error{ErrorCode::Other, plimbar::os_error_with_code(fd.error())};
  // Shared ownership lets the closure be copied and keeps the descriptor open until the worker
  // takes it.
  auto owner = std::make_shared<plimbar::posix::UniqueFd>(*fd);
  // The worker gets copies of all it needs, since the entry and the state may change while it
  // runs.
  std::uint64_t recorded = *(*entry)->source_index;
  std::string raw_name = (*entry)->raw_name;
  bool encrypted = (*entry)->encrypted;
  std::optional<std::string> password = state.password;
  return state.streams.open(
      [owner, recorded, raw_name, encrypted, password](plugin_protocol::StreamSender& sender) {
        // Gives the descriptor away to the reader, so this closure can do its work only once.
        auto reader = ZipReader::from_fd(owner->release());
        if (!reader) {
          sender.fail(reader.error().description());
          return;
        }
        auto index = locate_member(reader->get(), recorded, raw_name);
        if (!index) {
          sender.fail(zip_error_to_reply(ZipFailure{ZipFailure::Kind::NotFound, {}}).message);
          return;
        }
        auto member = MemberReader::open(reader->get(), *index, encrypted, password);
        if (!member) {
          // A wrong password has its own signal, apart from other failures. It can show up here or
          // only during a later read, so both places test for it.
          if (member.error().kind == ReadFailure::Kind::WrongPassword) {
            sender.fail_wrong_password();
          } else {
            sender.fail(read_failure_reply(member.error(), 0).message);
          }
          return;
        }
        std::vector<std::uint8_t> buffer(plugin_protocol::STREAM_CHUNK_SIZE);
        for (;;) {
          auto got = member->read(buffer.data(), buffer.size());
          if (!got) {
            if (got.error().kind == ReadFailure::Kind::WrongPassword) {
              sender.fail_wrong_password();
            } else {
              sender.fail(read_failure_reply(got.error(), 0).message);
            }
            return;
          }
          // Returning without a call to fail is the normal end of the stream.
          if (*got == 0) return;
          // A false result means no more data is wanted, so the worker ends without reporting a
          // failure.
          if (!sender.send(plugin_protocol::Bytes(
                  buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)))) {
            return;
          }
        }
      });
}

// Copies a window of the member to the same offset in a local file. The member is opened and the
// offset reached before the local file is touched, so a wrong password found on opening or a
// member that is too short neither creates nor cuts the target.
Reply zip_download(const ZipState& state, const plugin_protocol::op::Download& op) {
  if (auto error = common_checks(state)) return *error;
  std::string key = vfs_path::absolute(op.path);
  auto entry = find_file(state, key);
  if (!entry) return entry.error();
  auto reader = open_archive(state.archive_path);
  if (!reader) return reader.error();
  auto member = open_member(*reader, **entry, state.password);
  if (!member) return member.error();
  std::uint8_t buffer[COPY_BUFFER];
  std::uint64_t skipped = 0;
  // Compressed data cannot be entered in the middle, so the bytes before the window are read and
  // dropped. An offset of 20000 takes at least three reads, of 8192, 8192 and 3616 bytes.
  while (skipped < op.offset) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BUFFER, op.offset - skipped));
    auto got = member->read(buffer, want);
    if (!got) return read_failure_reply(got.error(), 0);
    // Reached only when the member is shorter than the offset. One that ends exactly there leaves
    // the loop normally and copies nothing.
    if (*got == 0) {
      return Error{ErrorCode::Other, fmt::format("member ends before window offset {}", op.offset)};
    }
    skipped += *got;
  }
  // Opened without O_TRUNC on purpose: the path may turn out to be the archive itself, and a later
  // window must keep what is already in the file.
  plimbar::posix::UniqueFd out(
      ::open(op.local_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  if (out.get() < 0) return Error{ErrorCode::Other, plimbar::os_error_with_code(errno)};
  // Writing a member over the archive it is read from would destroy the archive midway.
  struct stat target {};
  struct stat source {};
  // Device and inode numbers are compared rather than paths, so a hard link or symbolic link to
  // the archive is caught too.
  if (::fstat(out.get(), &target) == 0 && ::stat(state.archive_path.c_str(), &source) == 0 &&
      target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
    return Error{ErrorCode::Other, "cannot write a member over its own archive"};
  }
  // Only a regular file has a length to cut (a device or pipe is written as it is).
  if (op.offset == 0 && S_ISREG(target.st_mode) && ::ftruncate(out.get(), 0) != 0)
    return Error{ErrorCode::Other, plimbar::os_error_with_code(errno)};
  // A window past the start is written in place without cutting the file, so content before the
  // offset survives.
  if (op.offset > 0 && ::lseek(out.get(), static_cast<off_t>(op.offset), SEEK_SET) < 0) {
    return Error{ErrorCode::Other, plimbar::os_error_with_code(errno)};
  }
  std::uint64_t copied = 0;
  while (copied < op.length) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BUFFER, op.length - copied));
    auto got = member->read(buffer, want);
    if (!got) return read_failure_reply(got.error(), 0);
    // A member that ends inside the window is not an error; the reply is Ok with fewer bytes
    // written than op.length.
    if (*got == 0) break;
    std::size_t written = 0;
    // write may accept only part of the buffer, so the rest is offered again from where it
    // stopped. An interrupted call is simply repeated.
    while (written < *got) {
      ssize_t n = ::write(out.get(), buffer + written, *got - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error{ErrorCode::Other, plimbar::os_error_with_code(errno)};
      }
      written += static_cast<std::size_t>(n);
    }
    copied += *got;
  }
  // Some file systems report a failed write only on close, so the result is checked. release()
  // comes first so that the owner does not close the descriptor a second time.
  if (::close(out.release()) != 0)
    return Error{ErrorCode::Other, plimbar::os_error_with_code(errno)};
  return reply::Ok{};
}

Reply zip_stat_tree(const ZipState& state, const std::string& path) {
  if (auto error = common_checks(state)) return *error;
  std::string key = vfs_path::absolute(path);
  // An empty result means the key is unknown to the index and becomes NotFound. The figures come
  // from the index, without opening the archive.
  if (auto stats = plugin_protocol::index_tree_stats(state.entries, state.folders, key))
    return *stats;
  return Error{ErrorCode::NotFound, fmt::format("no such path: {}", key)};
}

// Tests a password by reading one encrypted member and stores it only if that works. common_checks
// cannot be used here, since it would demand the very password being set.
Reply zip_unlock(ZipState& state, const std::string& password) {
  if (state.open_error) return Error{ErrorCode::Other, *state.open_error};
  const ZipIndexEntry* probe = nullptr;
  for (const auto& [k, e] : state.entries) {
    if (e.is_dir || !e.encrypted || !e.source_index) continue;
    // The probe is read in full, so the smallest member costs least. With sizes 900, 40 and 40,
    // the first 40 in map order is taken.
    if (probe == nullptr || e.size < probe->size) probe = &e;
  }
  // With nothing to test against, the password is stored unchecked and the reply is Ok.
  if (!state.encrypted || probe == nullptr) {
    state.password = password;
    return reply::Ok{};
  }
  auto reader = open_archive(state.archive_path);
  if (!reader) return reader.error();
  std::optional<std::string> candidate = password;
  auto member = open_member(*reader, *probe, candidate);
  if (!member) return member.error();
  // Opening alone proves little: traditional zip encryption checks a single byte up front, so
  // about 1 in 256 wrong passwords get past it. Reading to the end lets the data itself be
  // checked.
  auto done = stream_member(*member, [](std::span<const std::uint8_t>) { return true; });
  // A probe that fails its check tells nothing but that the password is not the right one.
  if (!done && done.error().code == ErrorCode::WrongPassword)
    return Error{ErrorCode::WrongPassword, "wrong password"};
  // Other failures, such as a read error, are passed on as they are, so they are not mistaken for
  // a wrong password.
  if (!done) return done.error();
  // Set only after the whole probe has been read, so a failed attempt leaves an earlier password
  // in place.
  state.password = password;
  return reply::Ok{};
}

}  // namespace zipwell
