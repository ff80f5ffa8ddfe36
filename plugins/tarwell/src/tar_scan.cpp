// Member data outside a single request: read streams, downloads, the forward-only scan pass
// over a compressed archive and the worker that reads an uncompressed member in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <plugin_protocol/vfs_path.hpp>

#include "tar_handler.hpp"
#include "tar_reader.hpp"

namespace tarwell {

namespace {

namespace vfs_path = plugin_protocol::vfs_path;
namespace reply = plugin_protocol::reply;
using plugin_protocol::STREAM_CHUNK_SIZE;

// How often a waiting request looks whether its pass got stuck elsewhere.
constexpr std::chrono::milliseconds STUCK_POLL{20};

// How much of the next member a pass decodes before anybody asks for it.
constexpr std::size_t DECODE_AHEAD_BYTES = 16 * STREAM_CHUNK_SIZE;

std::optional<ScanRequest> next_request(ScanQueue& queue) {
  std::unique_lock lock(queue.mutex);
  queue.ready.wait(lock, [&] { return !queue.requests.empty() || queue.closed; });
  if (queue.requests.empty()) return std::nullopt;
  ScanRequest r = std::move(queue.requests.front());
  queue.requests.pop_front();
  return r;
}

// The next request if one is queued, without waiting.
std::optional<ScanRequest> queued_request(ScanQueue& queue) {
  std::lock_guard lock(queue.mutex);
  if (queue.requests.empty()) return std::nullopt;
  ScanRequest r = std::move(queue.requests.front());
  queue.requests.pop_front();
  return r;
}

bool request_waiting_or_closed(ScanQueue& queue) {
  std::lock_guard lock(queue.mutex);
  return !queue.requests.empty() || queue.closed;
}

// Answers the current request and every later one with `text` until the queue closes.
void fail_queued_requests(ScanQueue& queue, std::optional<ScanRequest> r, const std::string& text) {
  while (r) {
    r->sender.fail(text);
    r = next_request(queue);
  }
}

// One chunk of the current member's data. A decoder hands out what one step of it produced,
// often well under a chunk: the chunk is filled before it goes, so a member costs as few
// hand-overs and writes as its size allows. The buffer is one the serve loop handed back.
struct Piece {
  Bytes data;
  std::optional<Error> failure;
  bool member_done = false;
};

Piece decode_piece(TarReader& reader, PassBlock& block) {
  Piece piece;
  piece.data = block.take_spare();
  piece.data.resize(STREAM_CHUNK_SIZE);
  std::size_t filled = 0;
  while (filled < piece.data.size()) {
    auto n = reader.read_data(std::span(piece.data).subspan(filled));
    if (!n) {
      piece.failure = std::move(n.error());
      break;
    }
    if (*n == 0) {
      piece.member_done = true;
      break;
    }
    filled += *n;
  }
  piece.data.resize(filled);
  return piece;
}

// Decodes the start of the member the reader stands on while nobody has asked for it, until a
// request arrives, the member ends or DECODE_AHEAD_BYTES are held. Members are mostly asked for
// in archive order, one request after the other finished: without this, decoding would stop at
// every member's end until the next request came, and never overlap with writing the last one.
void decode_ahead(TarReader& reader, PassBlock& block, ScanQueue& queue, std::deque<Piece>& ahead) {
  std::size_t held = 0;
  while (held < DECODE_AHEAD_BYTES && !request_waiting_or_closed(queue)) {
    Piece piece = decode_piece(reader, block);
    const bool last = piece.failure || piece.member_done;
    held += piece.data.size();
    ahead.push_back(std::move(piece));
    if (last) break;
  }
}

void drop_ahead(PassBlock& block, std::deque<Piece>& ahead) {
  for (Piece& piece : ahead)
    block.give_back(std::move(piece.data));
  ahead.clear();
}

// Sends one piece to the request's reader; false when the member's data ends here.
bool send_piece(ScanRequest& r, PassBlock& block, Piece piece) {
  if (piece.failure) {
    block.give_back(std::move(piece.data));
    r.sender.fail(std::move(*piece.failure));
    return false;
  }
  if (piece.data.empty()) {
    block.give_back(std::move(piece.data));
    return false;
  }
  return r.sender.send(std::move(piece.data), &block, r.tag) && !piece.member_done;
}

void scan_cursor(const std::shared_ptr<ScanQueue>& queue, const std::string& archive_path,
                 Compression compression, const std::shared_ptr<PassBlock>& block) {
  std::optional<ScanRequest> r = next_request(*queue);
  if (!r) return;
  auto file = FileSource::open(archive_path);
  if (!file) return fail_queued_requests(*queue, std::move(r), file.error());
  auto source = make_decoder(compression, std::make_unique<FileSource>(std::move(*file)));
  if (!source) return fail_queued_requests(*queue, std::move(r), source.error());
  TarReader reader(**source);
  std::deque<Piece> ahead;  // data of member i decoded before it was asked for
  for (std::uint64_t i = 0;; ++i) {
    auto m = reader.next();
    if (!r) {
      if (m && *m) decode_ahead(reader, *block, *queue, ahead);
      r = next_request(*queue);
      if (!r) return;
    }
    if (!m) return fail_queued_requests(*queue, std::move(r), m.error());
    if (!*m) return fail_queued_requests(*queue, std::move(r), "entry past end of archive");
    while (r->ordinal < i) {
      r->sender.fail(fmt::format("cursor already past entry {}", r->ordinal));
      r = next_request(*queue);
      if (!r) return;
    }
    if (r->ordinal > i) {
      drop_ahead(*block, ahead);
      continue;
    }
    std::string found = member_key((*m)->path);
    if (found != r->key) {
      return fail_queued_requests(
          *queue, std::move(r),
          fmt::format("archive changed on disk: expected {}, found {}", r->key, found));
    }
    bool more = true;
    while (more && !ahead.empty()) {
      Piece piece = std::move(ahead.front());
      ahead.pop_front();
      more = send_piece(*r, *block, std::move(piece));
    }
    while (more)
      more = send_piece(*r, *block, decode_piece(reader, *block));
    drop_ahead(*block, ahead);
    r.reset();
    r = queued_request(*queue);
  }
}

void offset_stream_worker(ChunkSender sender, const std::string& archive_path, std::uint64_t offset,
                          std::uint64_t size) {
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    sender.fail(system_error_text(errno));
    return;
  }
  std::vector<std::uint8_t> buffer(STREAM_CHUNK_SIZE);
  while (size > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sender.fail(system_error_text(errno));
      break;
    }
    if (n == 0) break;
    if (!sender.send(Bytes(buffer.begin(), buffer.begin() + n))) break;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
}

// The member record a stream or download reads, or the error reply.
plimbar::expected<const TarIndexEntry*, Reply> data_member(const TarState& state,
                                                           const std::string& path) {
  if (auto e = check_open(state)) return plimbar::unexpected(*e);
  return file_record(state, vfs_path::absolute(path));
}

// Starts the data source of `entry` behind a new channel.
StreamEntry start_member_stream(TarState& state, const TarIndexEntry& entry) {
  auto [sender, receiver] = make_chunk_channel();
  StreamEntry stream;
  stream.receiver = std::move(receiver);
  if (entry.data_offset) {
    spawn_thread([s = std::make_shared<ChunkSender>(std::move(sender)), path = state.archive_path,
                  offset = *entry.data_offset, size = entry.size]() mutable {
      offset_stream_worker(std::move(*s), path, offset, size);
    });
    return stream;
  }
  stream.key = entry.data_key;
  stream.ordinal = entry.data_ordinal;
  stream.tag = state.next_tag++;
  request_scan(state, ScanRequest{std::move(sender), stream.key, stream.ordinal, stream.tag},
               &stream.block);
  return stream;
}

// Opens the local file of a download at `offset`: truncated first when the offset is 0.
// A local path that names the archive itself (by any name or link) is refused before a byte
// of it changes: writing a member over the archive it is read from would destroy both.
plimbar::expected<int, Reply> open_for_write_at(const std::string& local_path, std::uint64_t offset,
                                                const std::string& archive_path) {
  int fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return plimbar::unexpected(error_reply(ErrorCode::Other, system_error_text(errno)));
  auto fail = [fd](Reply reply) -> plimbar::expected<int, Reply> {
    ::close(fd);
    return plimbar::unexpected(std::move(reply));
  };
  struct stat target {};
  struct stat archive {};
  if (::fstat(fd, &target) == 0 && ::stat(archive_path.c_str(), &archive) == 0 &&
      target.st_dev == archive.st_dev && target.st_ino == archive.st_ino) {
    return fail(error_reply(ErrorCode::Other, "cannot write a member over its own archive"));
  }
  // Only a regular file has a length to cut (a device or pipe is written as it is).
  if (offset == 0 && S_ISREG(target.st_mode) && ::ftruncate(fd, 0) != 0)
    return fail(error_reply(ErrorCode::Other, system_error_text(errno)));
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(error_reply(ErrorCode::Other, system_error_text(errno)));
  return fd;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies `want` bytes of the archive file from `offset` to the current position of `out`.
std::optional<Reply> copy_region(int in, std::uint64_t offset, std::uint64_t want, int out) {
  auto in_offset = static_cast<off_t>(offset);
  bool kernel_copy = true;
  std::vector<std::uint8_t> buffer;
  std::optional<Reply> failure;
  while (want > 0) {
    if (kernel_copy) {
      ssize_t n =
          ::copy_file_range(in, &in_offset, out, nullptr,
                            static_cast<std::size_t>(std::min<std::uint64_t>(want, 1u << 30)), 0);
      if (n > 0) {
        want -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        kernel_copy = false;
        buffer.resize(STREAM_CHUNK_SIZE);
        continue;
      }
      failure = error_reply(ErrorCode::Other, system_error_text(errno));
      break;
    }
    ssize_t n =
        ::pread(in, buffer.data(),
                static_cast<std::size_t>(std::min<std::uint64_t>(want, buffer.size())), in_offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = error_reply(ErrorCode::Other, system_error_text(errno));
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
      failure = error_reply(ErrorCode::Other, system_error_text(errno ? errno : EIO));
      break;
    }
    in_offset += n;
    want -= static_cast<std::uint64_t>(n);
  }
  return failure;
}

}  // namespace

void request_scan(TarState& state, ScanRequest request, std::shared_ptr<PassBlock>* block_out) {
  const std::uint64_t ordinal = request.ordinal;
  if (state.cursor && state.cursor->position <= ordinal) {
    ScanQueue& q = *state.cursor->queue;
    std::unique_lock lock(q.mutex);
    if (!q.finished) {
      q.requests.push_back(std::move(request));
      lock.unlock();
      q.ready.notify_one();
      state.cursor->position = ordinal + 1;
      if (block_out) *block_out = state.cursor->block;
      return;
    }
  }
  auto queue = std::make_shared<ScanQueue>();
  auto block = std::make_shared<PassBlock>();
  queue->requests.push_back(std::move(request));
  spawn_thread([queue, block, path = state.archive_path, compression = state.compression] {
    scan_cursor(queue, path, compression, block);
    std::lock_guard lock(queue->mutex);
    queue->finished = true;
    queue->requests.clear();
  });
  ScanCursorHandle handle;
  handle.queue = std::move(queue);
  handle.block = block;
  handle.position = ordinal + 1;
  state.cursor = std::move(handle);  // a replaced pass ends once its queue runs dry
  if (block_out) *block_out = std::move(block);
}

Wait await_stream(TarState& state, StreamEntry& stream, StreamMessage& out) {
  for (;;) {
    Wait w = stream.receiver.receive_for(STUCK_POLL, out);
    if (w != Wait::TimedOut) {
      if (w == Wait::Message) stream.received = true;
      return w;
    }
    if (!stream.block || stream.received) continue;
    std::uint64_t stuck_on = stream.block->waiting_tag.load();
    if (stuck_on == 0 || stuck_on == stream.tag) continue;
    // The pass waits for room on an earlier member's channel that nobody reads while this
    // request waits: ask for this member again, on a pass that can reach it.
    auto [sender, receiver] = make_chunk_channel();
    stream.receiver = std::move(receiver);
    stream.tag = state.next_tag++;
    request_scan(state, ScanRequest{std::move(sender), stream.key, stream.ordinal, stream.tag},
                 &stream.block);
  }
}

Reply tar_open_stream(TarState& state, const std::string& path) {
  auto entry = data_member(state, path);
  if (!entry) return entry.error();
  std::uint64_t id = state.next_stream_id++;
  state.streams.emplace(id, start_member_stream(state, **entry));
  return reply::StreamId{id};
}

Reply tar_read_stream(TarState& state, std::uint64_t id) {
  auto it = state.streams.find(id);
  if (it == state.streams.end())
    return error_reply(ErrorCode::Other, fmt::format("unknown stream {}", id));
  StreamMessage message;
  if (await_stream(state, it->second, message) == Wait::Closed) {
    state.streams.erase(it);
    return reply::Bytes{};
  }
  if (auto* failure = std::get_if<StreamFailure>(&message)) {
    state.streams.erase(it);
    return error_reply(ErrorCode::Other, std::move(failure->text));
  }
  return reply::Bytes{std::move(std::get<Bytes>(message))};
}

Reply tar_close_stream(TarState& state, std::uint64_t id) {
  state.streams.erase(id);
  return reply::Ok{};
}

Reply tar_download(TarState& state, const plugin_protocol::op::Download& op) {
  auto found = data_member(state, op.path);
  if (!found) return found.error();
  const TarIndexEntry& entry = **found;
  const std::uint64_t remaining = op.offset < entry.size ? entry.size - op.offset : 0;
  const std::uint64_t want = std::min(remaining, op.length);

  if (entry.data_offset) {
    int in = ::open(state.archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return error_reply(ErrorCode::Other, system_error_text(errno));
    auto out = open_for_write_at(op.local_path, op.offset, state.archive_path);
    if (!out) {
      ::close(in);
      return out.error();
    }
    auto failure = copy_region(in, *entry.data_offset + op.offset, want, *out);
    ::close(in);
    if (::close(*out) != 0 && !failure)
      failure = error_reply(ErrorCode::Other, system_error_text(errno));
    if (failure) return *failure;
    return reply::Ok{};
  }

  auto out = open_for_write_at(op.local_path, op.offset, state.archive_path);
  if (!out) return out.error();
  StreamEntry stream = start_member_stream(state, entry);
  std::uint64_t skip = op.offset, left = want;
  std::optional<Reply> failure;
  StreamMessage message;
  // At least one message is awaited, also when nothing is wanted.
  for (;;) {
    if (await_stream(state, stream, message) == Wait::Closed) break;
    if (auto* f = std::get_if<StreamFailure>(&message)) {
      failure = error_reply(ErrorCode::Other, std::move(f->text));
      break;
    }
    auto& chunk = std::get<Bytes>(message);
    std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(skip, chunk.size()));
    skip -= start;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() - start, left));
    if (n > 0 && !write_all(*out, chunk.data() + start, n)) {
      failure = error_reply(ErrorCode::Other, system_error_text(errno ? errno : EIO));
      break;
    }
    left -= n;
    if (stream.block) stream.block->give_back(std::move(chunk));
    if (left == 0) break;
  }
  if (::close(*out) != 0 && !failure)
    failure = error_reply(ErrorCode::Other, system_error_text(errno));
  if (failure) return *failure;
  return reply::Ok{};
}

}  // namespace tarwell
