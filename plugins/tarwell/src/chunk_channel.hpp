#pragma once
// The bounded channel between a data producer (a stream worker or a scan pass) and the serve
// loop. Unlike a plain blocking queue it can be waited on with a time-out and it tells the
// receiver when its producer is stuck on another full channel, so the serve loop can route
// around a pass that cannot go on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <plugin_protocol/runtime.hpp>

namespace tarwell {

using plugin_protocol::StreamFailure;
using plugin_protocol::StreamMessage;

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable readable, writable;
  std::deque<StreamMessage> queue;
  std::size_t capacity = plugin_protocol::STREAM_CHANNEL_CAPACITY;
  bool sender_closed = false;
  bool receiver_closed = false;
};
}  // namespace detail

// Marks which request a scan pass is stuck on: the tag of a request whose channel is full,
// 0 while the pass is not waiting. Also hands chunk buffers that the serve loop has written out
// back to the pass, so that a long run of downloads reuses a few buffers instead of touching
// fresh memory for every chunk.
struct PassBlock {
  std::atomic<std::uint64_t> waiting_tag{0};

  // A buffer for the next chunk: empty, or one handed back with its old bytes still in it, so
  // that growing it to a chunk's length again writes no zeros over memory about to be filled.
  plugin_protocol::Bytes take_spare();
  void give_back(plugin_protocol::Bytes&& chunk);

 private:
  static constexpr std::size_t MAX_SPARES = 8;
  std::mutex spare_mutex_;
  std::vector<plugin_protocol::Bytes> spares_;
};

class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {}
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&& other) noexcept;
  ~ChunkSender() { close(); }

  // Queues a message, waiting while the channel is full; while waiting, `block` (when given)
  // holds `tag`. False when the receiver is gone.
  bool send(StreamMessage message, PassBlock* block = nullptr, std::uint64_t tag = 0);
  bool fail(std::string text) { return send(StreamFailure{std::move(text)}); }
  void close();
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState> s_;
};

// What a wait on the channel yields.
enum class Wait { Message, Closed, TimedOut };

class ChunkReceiver {
 public:
  ChunkReceiver() = default;
  explicit ChunkReceiver(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {}
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
  ~ChunkReceiver() { close(); }

  // Waits up to `timeout` for a message; `out` receives it on Wait::Message.
  Wait receive_for(std::chrono::milliseconds timeout, StreamMessage& out);
  void close();

 private:
  std::shared_ptr<detail::ChannelState> s_;
};

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(
    std::size_t capacity = plugin_protocol::STREAM_CHANNEL_CAPACITY);

}  // namespace tarwell
