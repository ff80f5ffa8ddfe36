#pragma once
// The state of one tarwell process: the archive's index, its open streams and the running
// scan pass over a compressed archive.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <plugin_protocol/wire.hpp>

#include "chunk_channel.hpp"
#include "compression.hpp"

namespace tarwell {

using plugin_protocol::ErrorCode;
using plugin_protocol::Reply;

struct TarIndexEntry {
  std::optional<std::int64_t> mtime;
  std::optional<std::uint64_t> data_offset;  // uncompressed, non-sparse data only
  std::uint64_t size = 0;
  std::uint64_t ordinal = 0;
  std::uint32_t mode = 0;
  bool is_dir = false;
  // The member whose data this entry reads: itself, or for a hard link the target it links
  // to, by the target's position and key.
  std::uint64_t data_ordinal = 0;
  std::string data_key;
};

// A request for one member's data, handed to a scan pass.
struct ScanRequest {
  ChunkSender sender;
  std::string key;
  std::uint64_t ordinal = 0;
  std::uint64_t tag = 0;  // unique per request; what PassBlock reports
};

// Unbounded first-in-first-out queue of requests into one scan pass.
struct ScanQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ScanRequest> requests;
  bool closed = false;    // the serve loop dropped this pass
  bool finished = false;  // the pass's thread has ended
};

// The serve loop's end of the running pass.
struct ScanCursorHandle {
  std::shared_ptr<ScanQueue> queue;
  std::shared_ptr<PassBlock> block;
  std::uint64_t position = 0;  // one more than the ordinal of the last request handed over

  ScanCursorHandle() = default;
  ScanCursorHandle(ScanCursorHandle&&) noexcept = default;
  ScanCursorHandle& operator=(ScanCursorHandle&& other) noexcept;
  ~ScanCursorHandle();
  void close();
};

// One open read stream.
struct StreamEntry {
  ChunkReceiver receiver;
  // Set for streams served by a scan pass: what to ask again should that pass get stuck.
  std::shared_ptr<PassBlock> block;
  std::uint64_t tag = 0;
  std::string key;
  std::uint64_t ordinal = 0;
  bool received = false;  // at least one message arrived
};

struct TarState {
  std::optional<ScanCursorHandle> cursor;
  std::string archive_path;
  std::optional<std::string> open_error;
  std::map<std::string, TarIndexEntry> entries;
  std::set<std::string> folders{"/"};
  std::map<std::uint64_t, StreamEntry> streams;
  std::uint64_t next_stream_id = 1;
  std::uint64_t next_tag = 1;
  bool has_sparse = false;
  Compression compression = Compression::None;
};

// Index key of a member path: UTF-8 with invalid sequences replaced, then normalised.
std::string member_key(std::string_view raw_path);

// Opens and indexes the archive; never fails (failures land in open_error).
TarState tar_open_index(const std::string& archive_path, Compression compression);

// The stored opening error as a reply, if any.
std::optional<Reply> check_open(const TarState& state);

// The file member of index key `key`, or the NotFound or WrongType reply.
plimbar::expected<const TarIndexEntry*, Reply> file_record(const TarState& state,
                                                           const std::string& key);

Reply error_reply(ErrorCode code, std::string message);

// Starts a thread, or ends the process with a failure report when the system has none left.
void spawn_thread(std::function<void()> body);

// The data of a stream or download: the scan pass or the offset worker behind `entry`.
void request_scan(TarState& state, ScanRequest request, std::shared_ptr<PassBlock>* block_out);

// Waits for the next message of a stream. When the stream has received nothing and its pass
// is stuck on another request's full channel, the member is asked for again on a fresh pass.
Wait await_stream(TarState& state, StreamEntry& stream, StreamMessage& out);

}  // namespace tarwell
