/*
 * Reads an archive once from start to end and builds the TarState that maps normalized paths to
 * entries and collects the folders those paths imply. The file goes through a decoder into a
 * TarReader, and a failure on the way is kept in open_error, which check_open turns into a reply.
 * Lookups and the release of a scan's queue sit beside it.
 */
#include "tar_state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <plimbar/utf8.hpp>
#include <plugin_protocol/vfs_path.hpp>

#include "tar_reader.hpp"

namespace tarwell {

namespace vfs_path = plugin_protocol::vfs_path;

std::string member_key(std::string_view raw_path) {
  return vfs_path::normalize(plimbar::utf8_lossy(raw_path));
}

Reply error_reply(ErrorCode code, std::string message) {
  return plugin_protocol::reply::Error{code, std::move(message)};
}

std::optional<Reply> check_open(const TarState& state) {
  if (state.open_error) return error_reply(ErrorCode::Other, *state.open_error);
  return std::nullopt;
}

// The pointer refers into state.entries, so it is good only while that entry stays in the map.
plimbar::expected<const TarIndexEntry*, Reply> file_record(const TarState& state,
                                                           const std::string& key) {
  auto it = state.entries.find(key);
  if (it == state.entries.end())
    return plimbar::unexpected(
        error_reply(ErrorCode::NotFound, fmt::format("no such file: {}", key)));
  if (it->second.is_dir)
    return plimbar::unexpected(
        error_reply(ErrorCode::WrongType, fmt::format("is a directory: {}", key)));
  return &it->second;
}

// If no thread can be started the whole process ends at once with status 101; _Exit runs no
// destructors, hence the flush before it.
void spawn_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
}

TarState tar_open_index(const std::string& archive_path, Compression compression) {
  TarState state;
  state.archive_path = archive_path;
  state.compression = compression;

  struct stat st {};
  if (::stat(archive_path.c_str(), &st) != 0) return state;  // a new archive: empty

  auto file = FileSource::open(archive_path);
  if (!file) {
    state.open_error = fmt::format("cannot open {}: {}", archive_path, file.error());
    return state;
  }
  auto source = make_decoder(compression, std::make_unique<FileSource>(std::move(*file)));
  if (!source) {
    state.open_error = fmt::format("cannot create decoder: {}", source.error());
    return state;
  }
  TarReader reader(**source);
  for (std::uint64_t counter = 0;; ++counter) {
    auto next = reader.next();
    if (!next) {
      state.open_error = fmt::format("error reading header: {}", next.error());
      return state;
    }
    if (!*next) break;
    const TarMember& m = **next;
    // Counted before the root is skipped, so ordinals match the reader's sequence: if "./" comes
    // first, the next member still gets 1.
    const std::uint64_t ordinal = counter;
    std::string key = member_key(m.path);
    if (key == "/") continue;

    TarIndexEntry e;
    e.is_dir = m.type == '5';
    e.size = m.size;
    e.mtime = m.mtime;
    // Only the permission bits stay, so 0100644 becomes 0644.
    e.mode = m.mode ? (*m.mode & 0777) : (e.is_dir ? 0755 : 0644);
    e.ordinal = ordinal;
    e.data_ordinal = ordinal;
    e.data_key = key;
    // Only here do the member's bytes lie in one unbroken run of the archive file itself.
    if (compression == Compression::None && !m.sparse) e.data_offset = m.data_position;
    if (m.sparse) state.has_sparse = true;
    if (m.type == '1' && m.stored_size == 0) {
      // A hard link stores no data: it reads as the member it links to, as indexed so far.
      auto target = state.entries.find(member_key(m.link_path));
      if (target != state.entries.end() && !target->second.is_dir) {
        e.size = target->second.size;
        e.data_offset = target->second.data_offset;
        e.data_ordinal = target->second.data_ordinal;
        e.data_key = target->second.data_key;
      }
    }
    if (e.is_dir) state.folders.insert(key);
    std::string parent = vfs_path::parent(key);
    // A later member with the same path replaces the earlier one.
    state.entries.insert_or_assign(key, std::move(e));
    // Adds missing ancestors and stops at the first known one, whose own ancestors were added
    // along with it.
    while (parent != "/" && state.folders.insert(parent).second)
      parent = vfs_path::parent(parent);
  }
  return state;
}

// Closes the queue held so far before taking the other; without the self check, that would drop
// the handle's own queue.
ScanCursorHandle& ScanCursorHandle::operator=(ScanCursorHandle&& other) noexcept {
  if (this != &other) {
    close();
    queue = std::move(other.queue);
    block = std::move(other.block);
    position = other.position;
  }
  return *this;
}

ScanCursorHandle::~ScanCursorHandle() {
  close();
}

// The flag is set under the mutex so that a waiter checking it under the same lock cannot miss the
// wake-up. The reset makes a second call do nothing.
void ScanCursorHandle::close() {
  if (!queue) return;
  {
    std::lock_guard lock(queue->mutex);
    queue->closed = true;
  }
  queue->ready.notify_all();
  queue.reset();
}

}  // namespace tarwell
