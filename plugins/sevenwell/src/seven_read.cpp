// Reading requests: listings, metadata, member data, read streams and downloads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <plugin_protocol/member_index.hpp>
#include <plugin_protocol/vfs_path.hpp>

#include "seven_state.hpp"

namespace sevenwell {

namespace vp = plugin_protocol::vfs_path;

namespace {

// e may be null for a directory that is known only from s.dirs; size and mtime then keep their
// defaults. The mode is made up from the kind alone, 0755 or 0644.
pp::Entry make_entry(std::string name, const IndexEntry* e, bool is_dir) {
  pp::Entry out;
  out.name = std::move(name);
  out.is_dir = is_dir;
  out.mode = is_dir ? 0755 : 0644;
  if (e) {
    if (!is_dir) out.size = e->size;
    if (e->mtime) out.mtime = static_cast<std::int64_t>(*e->mtime);
  }
  return out;
}

// The file entry at p, or the reply that says why there is none.
plimbar::expected<const IndexEntry*, pp::reply::Error> find_file(const SevenState& s,
                                                                 const std::string& p) {
  auto it = s.index.find(p);
  if (it == s.index.end())
    return plimbar::unexpected(err(pp::ErrorCode::NotFound, "no such file: " + p));
  if (it->second.is_dir)
    return plimbar::unexpected(err(pp::ErrorCode::WrongType, "is a directory: " + p));
  // Points into s.index, so it holds only while that entry stays there. Code that outlives the
  // request has to copy the entry, as open_stream does.
  return &it->second;
}

// Decodes the member and hands its bytes to `sink` in order; stops early when sink says so.
template <class Sink>
std::optional<pp::reply::Error> decode_member(const SevenState& s, const IndexEntry& e,
                                              Sink&& sink) {
  // An entry without a block counts as empty: success, with the sink never called.
  if (!e.block) return std::nullopt;
  if (!s.archive) return err(pp::ErrorCode::Other, "archive not loaded");
  auto m = open_member(s.archive_path, s.archive, e, s.password.value_or(""));
  if (!m) return m.error();
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = m->reader->read(buf.data(), buf.size());
    if (!n) return seven_error_reply(n.error());
    if (*n == 0) return std::nullopt;
    // A stop asked for by the sink gives the same result as the end of the data, so a caller that
    // needs to tell them apart must keep track itself.
    if (!sink(buf.data(), *n)) return std::nullopt;
  }
}

}  // namespace

// Directories come from s.dirs and files from s.index. The second loop skips directory records, so
// a directory present in both is listed once.
pp::Reply list_dir(SevenState& s, const pp::op::ListDir& op) {
  if (auto g = archive_guard(s)) return *g;
  std::string p = vp::absolute(op.path);
  if (!s.dirs.count(p)) return err(pp::ErrorCode::WrongType, "not a directory: " + p);
  std::vector<pp::Entry> out;
  for (const auto& d : s.dirs) {
    // The root is left out so that it cannot appear as its own child.
    if (d == "/" || vp::parent(d) != p) continue;
    auto it = s.index.find(d);
    out.push_back(make_entry(vp::file_name(d), it == s.index.end() ? nullptr : &it->second, true));
  }
  for (const auto& [k, e] : s.index)
    if (!e.is_dir && vp::parent(k) == p) out.push_back(make_entry(vp::file_name(k), &e, false));
  // Names are compared by character value, not by locale. Directories were added first and the
  // sort is stable, so a directory precedes a file of the same name.
  std::stable_sort(out.begin(), out.end(),
                   [](const pp::Entry& a, const pp::Entry& b) { return a.name < b.name; });
  return pp::reply::Entries{std::move(out)};
}

pp::Reply stat_path(SevenState& s, const pp::op::Stat& op) {
  if (s.load_error) return err(pp::ErrorCode::Other, *s.load_error);
  std::string p = vp::absolute(op.path);
  // The index is asked first because its record carries the size and time; s.dirs is the fallback
  // for directories without a record.
  if (auto it = s.index.find(p); it != s.index.end())
    return pp::reply::Entry{make_entry(vp::file_name(p), &it->second, it->second.is_dir)};
  if (s.dirs.count(p)) return pp::reply::Entry{make_entry(vp::file_name(p), nullptr, true)};
  return err(pp::ErrorCode::NotFound, "stat: not found: " + op.path);
}

pp::Reply read_member(SevenState& s, const pp::op::Read& op) {
  if (auto g = archive_guard(s)) return *g;
  auto e = find_file(s, vp::absolute(op.path));
  if (!e) return e.error();
  // Checked against the recorded size, so an oversized member is refused before any decoding.
  if ((*e)->size > op.cap)
    return err(pp::ErrorCode::TooLarge, fmt::format("{} bytes exceeds cap {}", (*e)->size, op.cap));
  pp::reply::Bytes out;
  if (auto failure = decode_member(s, **e, [&](const std::uint8_t* d, std::size_t n) {
        // The recorded size was checked against the cap; the data may not outgrow it.
        if (out.data.size() + n > (*e)->size) return false;
        out.data.insert(out.data.end(), d, d + n);
        return true;
      }))
    return *failure;
  return out;
}

pp::Reply read_range(SevenState& s, const pp::op::ReadRange& op) {
  if (auto g = archive_guard(s)) return *g;
  auto e = find_file(s, vp::absolute(op.path));
  if (!e) return e.error();
  std::uint64_t begin = std::min(op.offset, (*e)->size);
  // Guards against the sum wrapping round. With size 100, offset 90 and length 20 the window is 90
  // to 100; with offset 200 both ends become 100 and the reply is empty.
  std::uint64_t end = op.length > UINT64_MAX - op.offset ? UINT64_MAX : op.offset + op.length;
  end = std::min(end, (*e)->size);
  // Decoded forward; only the window is kept.
  pp::reply::Bytes out;
  std::uint64_t pos = 0;
  if (auto failure = decode_member(s, **e, [&](const std::uint8_t* d, std::size_t n) {
        // pos is the member offset at which this chunk starts. For the window 70000 to 70010, a
        // first chunk of 65536 bytes adds nothing; the next starts at 65536, and its bytes 4464 to
        // 4474 are kept.
        std::uint64_t from = std::max(pos, begin), to = std::min(pos + n, end);
        if (from < to) out.data.insert(out.data.end(), d + (from - pos), d + (to - pos));
        pos += n;
        // Stops decoding once the window's end is reached.
        return pos < end;
      }))
    return *failure;
  return out;
}

pp::Reply open_stream(SevenState& s, const pp::op::OpenStream& op) {
  if (auto g = archive_guard(s)) return *g;
  auto e = find_file(s, vp::absolute(op.path));
  if (!e) return e.error();
  // An empty member still gets a stream, whose producer returns without sending anything.
  if (!(*e)->block) return s.streams.open([](pp::StreamSender&) {});
  if (!s.archive) return err(pp::ErrorCode::Other, "archive not loaded");
  IndexEntry entry = **e;
  // Everything is captured by value, so the producer does not depend on s or on the index entry.
  // The shared pointer keeps this archive alive even if the state moves on to another.
  return s.streams.open([path = s.archive_path, archive = s.archive, entry,
                         password = s.password.value_or("")](pp::StreamSender& out) {
    auto src = sevenz::FileSource::open(path);
    if (!src) {
      out.fail("open: " + src.error().message);
      return;
    }
    auto m = open_member(path, archive, entry, password);
    if (!m) {
      out.fail(m.error().message);
      return;
    }
    for (;;) {
      pp::Bytes chunk(pp::STREAM_CHUNK_SIZE);
      auto n = m->reader->read(chunk.data(), chunk.size());
      if (!n) {
        out.fail(n.error().message);
        return;
      }
      if (*n == 0) return;
      // A read may fill only part of the buffer; without the resize the unused tail would be sent
      // as data.
      chunk.resize(*n);
      if (!out.send(std::move(chunk))) return;
    }
  });
}

pp::Reply download_window(SevenState& s, const pp::op::Download& op) {
  if (auto g = archive_guard(s)) return *g;
  auto e = find_file(s, vp::absolute(op.path));
  if (!e) return e.error();
  auto open_local = [&]() -> int {
    // Only the window at offset 0 truncates. Later windows write into the same file at their own
    // offset and keep what earlier ones wrote.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (op.offset == 0 ? O_TRUNC : 0);
    int fd = ::open(op.local_path.c_str(), flags, 0666);
    if (fd >= 0 && op.offset != 0 && ::lseek(fd, static_cast<off_t>(op.offset), SEEK_SET) < 0) {
      // close may change errno, which the caller reads to build its reply.
      int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    return fd;
  };
  auto before = [&]() {
    return err(pp::ErrorCode::Other, fmt::format("member ends before window offset {}", op.offset));
  };
  if (!(*e)->block) {
    if (op.offset != 0) return before();
    int fd = open_local();
    if (fd < 0) return pp::io_error_reply(errno);
    ::close(fd);
    return pp::reply::Ok{};
  }
  if (!s.archive) return err(pp::ErrorCode::Other, "archive not loaded");
  auto m = open_member(s.archive_path, s.archive, **e, s.password.value_or(""));
  if (!m) return m.error();
  std::vector<std::uint8_t> buf(8192);
  std::uint64_t skip = op.offset;
  // The offset is reached by decoding and dropping bytes: 20000 takes 8192, 8192 and 3616 when
  // reads are full. The local file is opened only afterwards, so an error up to here leaves it
  // untouched. An offset equal to the member's size passes and gives an empty window.
  while (skip > 0) {
    auto n = m->reader->read(buf.data(),
                             static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), skip)));
    if (!n) return seven_error_reply(n.error());
    if (*n == 0) return before();
    skip -= *n;
  }
  int fd = open_local();
  if (fd < 0) return pp::io_error_reply(errno);
  std::uint64_t left = op.length;
  std::optional<pp::Reply> failure;
  while (left > 0) {
    auto n = m->reader->read(buf.data(),
                             static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left)));
    if (!n) {
      failure = seven_error_reply(n.error());
      break;
    }
    // The member ending inside the window is not an error; the file simply gets fewer bytes than
    // op.length.
    if (*n == 0) break;
    std::size_t done = 0;
    // write may take only part of the buffer, so it is repeated from done until the whole chunk is
    // out.
    while (done < *n) {
      ssize_t w = ::write(fd, buf.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = pp::io_error_reply(errno);
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    // The break in the write loop leaves only that loop; this one ends the download.
    if (failure) break;
    left -= *n;
  }
  // close can report a write error that had not shown before, so its result counts too, but an
  // earlier failure is kept as the one to report.
  if (::close(fd) != 0 && !failure) failure = pp::io_error_reply(errno);
  if (failure) return *failure;
  return pp::reply::Ok{};
}

// Answered from the index and directory set alone, without decoding any member.
pp::Reply stat_tree(SevenState& s, const pp::op::StatTree& op) {
  if (auto g = archive_guard(s)) return *g;
  if (auto stats = pp::index_tree_stats(s.index, s.dirs, vp::absolute(op.path))) return *stats;
  return err(pp::ErrorCode::NotFound, "no such path: " + op.path);
}

}  // namespace sevenwell
