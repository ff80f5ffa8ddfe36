// Requests answered from the index, or from member data within one request.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <plugin_protocol/member_index.hpp>
#include <plugin_protocol/vfs_path.hpp>

#include "tar_handler.hpp"
#include "tar_reader.hpp"

namespace tarwell {

namespace {

namespace vfs_path = plugin_protocol::vfs_path;
namespace reply = plugin_protocol::reply;
namespace op = plugin_protocol::op;
using plugin_protocol::Entry;

// Ceiling on the memory reserved before any data has been read. The sizes come from the index or
// the member headers, so a large member starts with 16 MiB and grows as bytes really arrive: one
// of 40 MiB reserves 16 and reallocates on the way.
constexpr std::uint64_t RANGE_RESERVE_LIMIT = 16 * 1024 * 1024;
// The most one Bytes reply carries: the 64 MiB message limit less room for the message
// around the data. Read and ReadRange answer anything larger as too large, whatever cap the
// host asks for, instead of holding it all and sending a message no host reads.
constexpr std::uint64_t MAX_REPLY_BYTES = 64ull * 1024 * 1024 - 64 * 1024;

Entry record_entry(const std::string& key, const TarIndexEntry& e) {
  return Entry{vfs_path::file_name(key), e.size, e.mtime, e.mode, e.is_dir, false};
}

// Stands in for a folder without a record of its own: no time, size 0 and 0755 as its mode.
Entry folder_entry(const std::string& key) {
  return Entry{vfs_path::file_name(key), 0, std::nullopt, 0755, true, false};
}

// Goes through the whole index. Folders come from state.folders, with or without a record; the
// second pass takes only non-directories from state.entries, so a recorded folder is not listed
// twice. With folders /, /a and /a/b and a file /a/x, listing /a gives b and x. A path that names
// a file, or nothing at all, is answered as WrongType.
Reply list_dir(const TarState& state, const std::string& path) {
  std::string key = vfs_path::absolute(path);
  if (!state.folders.contains(key))
    return error_reply(ErrorCode::WrongType, fmt::format("not a directory: {}", key));
  std::vector<Entry> out;
  for (const auto& d : state.folders) {
    // The root is left out by name, so it cannot turn up as its own child.
    if (d == "/" || vfs_path::parent(d) != key) continue;
    auto rec = state.entries.find(d);
    // A recorded folder shows its own time and mode, but its size stays 0 in a listing.
    if (rec != state.entries.end()) {
      Entry e = folder_entry(d);
      e.mtime = rec->second.mtime;
      e.mode = rec->second.mode;
      out.push_back(std::move(e));
    } else {
      out.push_back(folder_entry(d));
    }
  }
  for (const auto& [k, e] : state.entries)
    if (!e.is_dir && vfs_path::parent(k) == key) out.push_back(record_entry(k, e));
  // Folders were added first, so on equal names the stable sort keeps the folder ahead of the
  // file.
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return reply::Entries{std::move(out)};
}

Reply stat_path(const TarState& state, const std::string& path) {
  std::string key = vfs_path::absolute(path);
  if (auto it = state.entries.find(key); it != state.entries.end())
    return reply::Entry{record_entry(key, it->second)};
  if (state.folders.contains(key)) return reply::Entry{folder_entry(key)};
  return error_reply(ErrorCode::NotFound, fmt::format("stat: not found: {}", path));
}

// Reads up to `size` bytes at `offset` of the archive file.
Reply read_at(const std::string& archive_path, std::uint64_t offset, std::uint64_t size) {
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error_reply(ErrorCode::Other, system_error_text(errno));
  Bytes data;
  data.reserve(static_cast<std::size_t>(std::min(size, RANGE_RESERVE_LIMIT)));
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)));
  // Held until after the loop, so that a failed read still passes the close below.
  std::optional<Reply> failure;
  while (size > 0) {
    ssize_t n = ::pread(fd, buffer.data(),
                        static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size())),
                        static_cast<off_t>(offset));
    // An interrupted call read nothing: offset and size are unchanged, so the same piece is asked
    // for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = error_reply(ErrorCode::Other, system_error_text(errno));
      break;
    }
    // The file ends before the range does. What has been read so far is the answer, so it can be
    // shorter than `size`.
    if (n == 0) break;
    data.insert(data.end(), buffer.begin(), buffer.begin() + n);
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (failure) return *failure;
  return reply::Bytes{std::move(data)};
}

// Decompresses from the start up to the member at `entry`'s data position and reads it.
// Matching by position (not by name) returns the member the index shows when names repeat.
Reply read_by_scan(const TarState& state, const std::string& key, const TarIndexEntry& entry,
                   std::uint64_t cap) {
  // Opens the archive anew and decodes from its first byte, so the cost grows with the member's
  // place in the archive. The reader works on `source`, which has to outlive it.
  auto file = FileSource::open(state.archive_path);
  if (!file) return error_reply(ErrorCode::Other, file.error());
  auto source = make_decoder(state.compression, std::make_unique<FileSource>(std::move(*file)));
  if (!source) return error_reply(ErrorCode::Other, source.error());
  TarReader reader(**source);
  for (std::uint64_t i = 0;; ++i) {
    auto m = reader.next();
    if (!m) return error_reply(ErrorCode::Other, m.error());
    if (!*m)
      return error_reply(ErrorCode::NotFound, fmt::format("read: not found in archive: {}", key));
    // Counts the members that next() yields: with data_ordinal 3, those at 0, 1 and 2 are passed
    // over and the fourth is taken.
    if (i < entry.data_ordinal) continue;
    std::string found = member_key((*m)->path);
    // Position alone would return another member's bytes if the archive was rewritten after
    // indexing. The check uses data_key, stored with the position, and not the requested key.
    if (found != entry.data_key)
      return error_reply(
          ErrorCode::Other,
          fmt::format("archive changed on disk: expected {}, found {}", entry.data_key, found));
    Bytes data;
    data.reserve(static_cast<std::size_t>(std::min((*m)->size, RANGE_RESERVE_LIMIT)));
    std::vector<std::uint8_t> buffer(plugin_protocol::STREAM_CHUNK_SIZE);
    for (;;) {
      auto n = reader.read_data(buffer);
      if (!n) return error_reply(ErrorCode::Other, n.error());
      if (*n == 0) break;
      // Counted before the bytes are added, so `data` does not grow past the cap whatever size was
      // recorded: with a cap of 100 and 80 bytes held, a piece of 30 makes 110 and is refused.
      if (data.size() + *n > cap)
        return error_reply(ErrorCode::TooLarge,
                           fmt::format("{} bytes exceeds cap {}", (*m)->size, cap));
      data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return reply::Bytes{std::move(data)};
  }
}

Reply read_member(const TarState& state, const op::Read& r) {
  std::string key = vfs_path::absolute(r.path);
  auto rec = file_record(state, key);
  if (!rec) return rec.error();
  const TarIndexEntry& e = **rec;
  const std::uint64_t cap = std::min(r.cap, MAX_REPLY_BYTES);
  // Judged by the size in the index, so a member that is too large is refused before the archive
  // is opened.
  if (e.size > cap)
    return error_reply(ErrorCode::TooLarge, fmt::format("{} bytes exceeds cap {}", e.size, cap));
  if (e.data_offset) return read_at(state.archive_path, *e.data_offset, e.size);
  return read_by_scan(state, key, e, cap);
}

Reply read_range(const TarState& state, const op::ReadRange& r) {
  std::string key = vfs_path::absolute(r.path);
  auto rec = file_record(state, key);
  if (!rec) return rec.error();
  const TarIndexEntry& e = **rec;
  if (!e.data_offset) return error_reply(ErrorCode::Unsupported, "no random access to this entry");
  // A range that starts at or past the end gives an empty answer, not an error. The test also
  // keeps the subtraction below from wrapping.
  if (r.offset >= e.size) return reply::Bytes{};
  // Cuts the range at the member's end: at offset 90 of 100 bytes, a length of 50 becomes 10.
  // Comparing with the remainder avoids computing offset + length, which could overflow.
  const std::uint64_t length = std::min(e.size - r.offset, r.length);
  if (length > MAX_REPLY_BYTES)
    return error_reply(ErrorCode::TooLarge,
                       fmt::format("{} bytes exceeds cap {}", length, MAX_REPLY_BYTES));
  return read_at(state.archive_path, *e.data_offset + r.offset, length);
}

Reply stat_tree(const TarState& state, const std::string& path) {
  std::string key = vfs_path::absolute(path);
  if (auto stats = plugin_protocol::index_tree_stats(state.entries, state.folders, key))
    return *stats;
  return error_reply(ErrorCode::NotFound, fmt::format("no such path: {}", key));
}

constexpr std::string_view READ_ONLY =
    "tar archives are read-only; use pack to create a new archive";

}  // namespace

plugin_protocol::Caps tar_caps(const TarState& state) {
  plugin_protocol::Caps caps;
  // One flag for the whole archive: a single sparse member turns it off, while read_range decides
  // by each entry's data_offset.
  caps.random_read = state.compression == Compression::None && !state.has_sparse;
  caps.read_stream = true;
  caps.local_transfer = true;
  caps.stat_tree = true;
  return caps;
}

namespace {
Reply read_only() {
  return error_reply(ErrorCode::ReadOnly, std::string(READ_ONLY));
}
}  // namespace

// Answered without check_open, so an archive that failed to open still reports its capabilities.
Reply TarHandler::on_caps(op::Caps&, const Sink&) {
  return reply::Caps{tar_caps(state_)};
}
// This and the other changing operations are refused without a look at the request or at the
// archive's state.
Reply TarHandler::on_mkdir(op::Mkdir&, const Sink&) {
  return read_only();
}
Reply TarHandler::on_rename(op::Rename&, const Sink&) {
  return read_only();
}
Reply TarHandler::on_remove(op::Remove&, const Sink&) {
  return read_only();
}
Reply TarHandler::on_write(op::Write&, const Sink&) {
  return read_only();
}
Reply TarHandler::on_upload(op::Upload&, const Sink&) {
  return read_only();
}
// Works by stream id and leaves out check_open, which on_open_stream has already passed before it
// calls tar_open_stream.
Reply TarHandler::on_read_stream(op::ReadStream& o, const Sink&) {
  return tar_read_stream(state_, o.stream_id);
}
Reply TarHandler::on_close_stream(op::CloseStream& o, const Sink&) {
  return tar_close_stream(state_, o.stream_id);
}
// Packing is not given state_, so it does not depend on the open archive. It is the one handler
// here that passes `sink` on.
Reply TarHandler::on_pack(op::Pack& o, const Sink& sink) {
  return tar_pack(o, sink);
}

// The operations on the open archive answer its opening error first.
Reply TarHandler::on_list_dir(op::ListDir& o, const Sink&) {
  if (auto e = check_open(state_)) return *e;
  return list_dir(state_, o.path);
}
Reply TarHandler::on_stat(op::Stat& o, const Sink&) {
  if (auto e = check_open(state_)) return *e;
  return stat_path(state_, o.path);
}
Reply TarHandler::on_read(op::Read& o, const Sink&) {
  if (auto e = check_open(state_)) return *e;
  return read_member(state_, o);
}
Reply TarHandler::on_read_range(op::ReadRange& o, const Sink&) {
  if (auto e = check_open(state_)) return *e;
  return read_range(state_, o);
}
Reply TarHandler::on_stat_tree(op::StatTree& o, const Sink&) {
  if (auto e = check_open(state_)) return *e;
  return stat_tree(state_, o.path);
}
Reply TarHandler::on_open_stream(op::OpenStream& o, const Sink&) {
  if (auto e = check_open(state_)) return *e;
  return tar_open_stream(state_, o.path);
}
Reply TarHandler::on_download(op::Download& o, const Sink&) {
  if (auto e = check_open(state_)) return *e;
  return tar_download(state_, o);
}

}  // namespace tarwell
